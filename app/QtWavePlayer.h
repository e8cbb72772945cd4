// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/Support.h"

#include <QObject>

class QSoundEffect;

// Plays skin sounds with Qt Multimedia on the GUI thread; calls from other threads are queued there.
class QtWavePlayer : public QObject, public WavePlayer
{
    Q_OBJECT
public:
    explicit QtWavePlayer(QObject* parent = nullptr);
    void play(const QString& path, bool loop) override;
    void stop() override;

private:
    QSoundEffect* effect_ = nullptr;
};
