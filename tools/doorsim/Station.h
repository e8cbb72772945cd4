#pragma once

#include "tools/doorsim/EventBlocks.h"
#include "tools/doorsim/EventChannel.h"
#include "tools/doorsim/RequestLog.h"
#include "tools/doorsim/StationConfig.h"
#include "tools/doorsim/VideoChannel.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <array>

namespace doorsim {

// The simulated device: call state, door sensors, lock relays, and the channels that report them.
class Station : public QObject
{
    Q_OBJECT
public:
    explicit Station(const StationConfig& config, QObject* parent = nullptr);

    EventChannel& events() { return events_; }
    VideoChannel& video() { return video_; }
    RequestLog& requests() { return requests_; }

    void setCall(CallState state);
    void setDoor(int door, bool open);
    // Switches relay 1 or 2 on at once and off after the configured pulse; a pulse while the relay is
    // on reports it on again and restarts the pulse.
    void pulseRelay(int relay);

    CallState call() const { return status_.call; }
    QJsonObject stateJson() const;

private:
    void setRelay(int relay, bool on);

    StationConfig config_;
    StationStatus status_;
    std::array<int, 2> relayPulses_{};
    std::array<QTimer, 2> relayTimers_;
    EventChannel events_;
    VideoChannel video_;
    RequestLog requests_;
};

} // namespace doorsim
