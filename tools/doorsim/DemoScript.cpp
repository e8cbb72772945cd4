// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/DemoScript.h"

#include "tools/doorsim/Station.h"

namespace doorsim {

// The timer ticks once a second in both modes. With a telephone, the tick drives the SIP schedule
// and a talk timer hangs up the call; without one, step plays a fixed call cycle.
DemoScript::DemoScript(Station& station, int slot, QObject* parent)
    : QObject(parent), station_(station), slot_(slot)
{
    timer_.setInterval(1000);
    if (station_.phone()) {
        connect(&timer_, &QTimer::timeout, this, &DemoScript::sipStep);
        talkTimer_.setSingleShot(true);
        talkTimer_.setInterval(kTalkLimitSeconds * 1000);
        // The talk timer ends a call through Station::hangUp, and onCall starts it when a call
        // becomes active and stops it when the call goes idle.
        connect(&talkTimer_, &QTimer::timeout, &station_, &Station::hangUp);
        connect(&station_, &Station::callChanged, this, &DemoScript::onCall);
        connect(&station_, &Station::relayPulsed, this, &DemoScript::onRelay);
    } else {
        connect(&timer_, &QTimer::timeout, this, &DemoScript::step);
    }
    timer_.start();
}

void DemoScript::step()
{
    // The first visitor comes a few seconds after start, so a freshly started program sees one soon.
    switch (second_) {
    case 5:
        station_.setCall(CallState::Ringing);
        break;
    case 12:
        station_.setCall(CallState::Active);
        break;
    case 18:
        station_.pulseRelay(1);
        break;
    case 20:
        station_.setDoor(1, true);
        break;
    case 26:
        station_.setDoor(1, false);
        break;
    case 30:
        station_.setCall(CallState::Idle);
        break;
    default:
        break;
    }
    // The counter wraps at kCycleSeconds, so the whole sequence repeats on every cycle.
    second_ = (second_ + 1) % kCycleSeconds;
}

void DemoScript::sipStep()
{
    // Each slot rings at its own second within the cycle: slot 1 at kFirstVisitorSeconds, slot 3
    // two kSipSlotSeconds later.
    const int visitorAt = kFirstVisitorSeconds + (slot_ - 1) * kSipSlotSeconds;
    // A station that is busy (the operator called it, or it is still starting) lets this visitor go.
    if (second_ == visitorAt && station_.phone()->state() == SipPhone::State::Idle &&
        station_.call() == CallState::Idle)
        station_.ring();
    second_ = (second_ + 1) % kSipCycleSeconds;
}

void DemoScript::onCall(CallState state)
{
    if (state == CallState::Active)
        talkTimer_.start();
    else if (state == CallState::Idle)
        talkTimer_.stop();
}

void DemoScript::onRelay(int relay)
{
    // Only a pulse of relay 1 during an active call opens the door.
    if (relay != 1 || station_.call() != CallState::Active)
        return;
    // Both delays count from the pulse, so door 1 reports open after 2 s and closed 5 s after
    // that.
    QTimer::singleShot(2000, this, [this] { station_.setDoor(1, true); });
    QTimer::singleShot(7000, this, [this] { station_.setDoor(1, false); });
}

} // namespace doorsim
