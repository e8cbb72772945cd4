// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "panel/CameraView.h"
#include "panel/GuardPanel.h"
#include "panel/ImageButton.h"

#include <QLabel>

// The picture file each button shows: station, call, lock 1, lock 2.
inline QStringList ButtonPictures(const TGuardPanel& p)
{
    return {p.VratnikButton->PictureName(), p.IncomingCallButton->PictureName(), p.Lock1Button->PictureName(),
            p.Lock2Button->PictureName()};
}

// Which of the five buttons are shown (station, snapshot, call, lock 1, lock 2), without asking whether the
// panel itself is on screen.
inline QList<bool> ButtonsShown(const TGuardPanel& p)
{
    return {!p.VratnikButton->isHidden(), !p.CameraButton->isHidden(), !p.IncomingCallButton->isHidden(),
            !p.Lock1Button->isHidden(), !p.Lock2Button->isHidden()};
}

// The panel with its station's workers and door state at hand.
class TestPanel : public TGuardPanel
{
public:
    const doorstate::Doors& doors() const { return Station().Doors(); }
    void StartEventsThread() { Station().StartEventsThread(); }
    std::shared_ptr<TEventsThread> eventsThread() const { return Station().EventsWorker(); }
    int eventsFailures() const { return Station().EventsFailures(); }

    QStringList pictures() const { return ButtonPictures(*this); }
    QList<bool> buttonsShown() const { return ButtonsShown(*this); }
    QString cameraPicture() const { return CameraImage->PictureName(); }
};
