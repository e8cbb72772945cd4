// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tools/doorsim/EventBlocks.h"

#include <QObject>
#include <QTimer>

namespace doorsim {

class Station;

// Plays visitors. Without a telephone, about every minute: the call rings, is taken, lock 1 opens, the door
// opens and closes, the call ends. With a telephone the visitor really calls: the station rings its target
// and the operator decides. Four stations take turns by their slot (1-4), one visitor every 75 s among
// them; a call nobody answers ends after 30 s; once the operator opens lock 1 during the call the visitor
// walks through door 1; a visitor hangs up after a minute of talking.
class DemoScript : public QObject
{
    Q_OBJECT
public:
    DemoScript(Station& station, int slot, QObject* parent = nullptr);

    static constexpr int kCycleSeconds = 60;
    static constexpr int kSipSlotSeconds = 75;
    static constexpr int kSipCycleSeconds = 4 * kSipSlotSeconds;
    static constexpr int kFirstVisitorSeconds = 8;
    static constexpr int kTalkLimitSeconds = 60;

private:
    void step();
    void sipStep();
    void onCall(CallState state);
    void onRelay(int relay);

    Station& station_;
    int slot_;
    QTimer timer_;
    QTimer talkTimer_;
    int second_ = 0;
};

} // namespace doorsim
