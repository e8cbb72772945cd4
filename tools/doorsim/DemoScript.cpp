#include "tools/doorsim/DemoScript.h"

#include "tools/doorsim/Station.h"

namespace doorsim {

DemoScript::DemoScript(Station& station, QObject* parent) : QObject(parent), station_(station)
{
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &DemoScript::step);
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
    second_ = (second_ + 1) % kCycleSeconds;
}

} // namespace doorsim
