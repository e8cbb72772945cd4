// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tools/doorsim/EventBlocks.h"
#include "tools/doorsim/EventChannel.h"
#include "tools/doorsim/RequestLog.h"
#include "tools/doorsim/SipPhone.h"
#include "tools/doorsim/StationConfig.h"
#include "tools/doorsim/VideoChannel.h"

#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <array>
#include <memory>

namespace doorsim {

// The simulated device: call state, door sensors, lock relays, the channels that report them, and, when
// configured, a telephone that places and takes real SIP calls.
class Station : public QObject
{
    Q_OBJECT
public:
    explicit Station(const StationConfig& config, QObject* parent = nullptr);

    EventChannel& events() { return events_; }
    VideoChannel& video() { return video_; }
    RequestLog& requests() { return requests_; }
    // Null without --sip-port.
    SipPhone* phone() { return phone_.get(); }

    // Only reports the call state; no telephone is involved.
    void setCall(CallState state);
    // A visitor presses the call button: the call rings (CALL "O") and, with a telephone, the station dials
    // its target. The answer reports "I", the end of the call "". True when a call was dialled.
    bool ring();
    // The visitor hangs up: a running telephone call is ended (its end reports ""); without one the
    // station reports "" at once.
    void hangUp();
    void setDoor(int door, bool open);
    // Switches relay 1 or 2 on at once and off after the configured pulse; a pulse while the relay is
    // on reports it on again and restarts the pulse.
    void pulseRelay(int relay);

    CallState call() const { return status_.call; }
    QJsonObject stateJson() const;

    // A station that refuses its event channel and video: 401, 404 or 500 answers every request of the two
    // paths (the connection is then closed); 0 serves them as usual.
    int refusal() const { return refusal_; }
    void setRefusal(int status) { refusal_ = status; }

    // A station whose event channel does not report the end of a call: the call's state still goes back to
    // "" (the state answer says so), but no block tells the program.
    bool reportsCallEnd() const { return reportCallEnd_; }
    void setReportsCallEnd(bool value) { reportCallEnd_ = value; }

Q_SIGNALS:
    void callChanged(CallState state);
    void relayPulsed(int relay);

private:
    void setRelay(int relay, bool on);

    StationConfig config_;
    StationStatus status_;
    std::array<int, 2> relayPulses_{};
    std::array<QTimer, 2> relayTimers_;
    EventChannel events_;
    VideoChannel video_;
    RequestLog requests_;
    std::unique_ptr<SipPhone> phone_;
    int refusal_ = 0;
    bool reportCallEnd_ = true;
};

} // namespace doorsim
