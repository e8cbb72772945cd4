// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/Station.h"

#include <QJsonArray>

namespace doorsim {

namespace {

QString videoModeName(VideoChannel::Mode m)
{
    switch (m) {
    case VideoChannel::Mode::Silent:
        return "silent";
    case VideoChannel::Mode::Close:
        return "close";
    case VideoChannel::Mode::Error:
        return "error";
    case VideoChannel::Mode::Normal:
        break;
    }
    return "normal";
}

QString eventsModeName(EventChannel::Mode m)
{
    switch (m) {
    case EventChannel::Mode::Close:
        return "close";
    case EventChannel::Mode::Error:
        return "error";
    case EventChannel::Mode::Normal:
        break;
    }
    return "normal";
}

} // namespace

// The lambdas given to events_ and video_ read config_ and status_ each time a channel calls them,
// not once here, so a greeting or video label built later shows the call, door and relay state of
// that moment.
Station::Station(const StationConfig& config, QObject* parent)
    : QObject(parent), config_(config), events_([this] {
          StationSettings s;
          s.sensor1 = config_.sensor1;
          s.sensor2 = config_.sensor2;
          s.hostname = config_.hostname;
          s.sipAccount = config_.sipAccount;
          s.timeBeforeCall = config_.timeBeforeCall;
          return greetingBlock(s, status_);
      }),
      video_(QSize(config.width, config.height), config.fps, config.hostname,
             [this] { return callLetter(status_.call); })
{
    // Timer index 0 belongs to relay 1 and index 1 to relay 2; each timer is single-shot, so one
    // pulse switches its relay off exactly once.
    for (int i = 0; i < 2; ++i) {
        relayTimers_[i].setSingleShot(true);
        relayTimers_[i].setInterval(config_.relayPulseMs);
        connect(&relayTimers_[i], &QTimer::timeout, this, [this, i] { setRelay(i + 1, false); });
    }
    // With sipPort 0, phone_ stays null, and ring() and hangUp() then only report the call state.
    if (config_.sipPort == 0)
        return;
    SipPhone::Settings s;
    s.address = config_.sipAddress;
    s.port = config_.sipPort;
    s.account = config_.sipAccount;
    s.registrar = config_.sipRegistrar;
    s.password = config_.sipPassword;
    s.quiet = config_.quiet;
    phone_ = std::make_unique<SipPhone>(s);
    // The answer on either side is the call in progress; any end of the call is the end.
    connect(phone_.get(), &SipPhone::connected, this, [this] { setCall(CallState::Active); });
    // The guard keeps a second "" report from going out when the call state is already idle when
    // the telephone reports an end.
    connect(phone_.get(), &SipPhone::ended, this, [this] {
        if (status_.call != CallState::Idle)
            setCall(CallState::Idle);
    });
    phone_->start();
}

// Every state except Idle always publishes a block; Idle publishes one only while reportCallEnd_
// is set, but status_ and callChanged change either way.
void Station::setCall(CallState state)
{
    status_.call = state;
    if (state != CallState::Idle || reportCallEnd_)
        events_.publish(callEventBlock(state));
    Q_EMIT callChanged(state);
}

bool Station::ring()
{
    // Ringing is reported before dialling and stays reported when dial() refuses or there is no
    // phone; the return value alone tells the caller whether a call went out.
    setCall(CallState::Ringing);
    return phone_ && phone_->dial(config_.sipTarget);
}

void Station::hangUp()
{
    // When the phone has a call to end, the Idle report comes later through its ended signal; only
    // without such a call is it reported here.
    if (phone_ && phone_->hangUp())
        return;
    setCall(CallState::Idle);
}

void Station::setDoor(int door, bool open)
{
    // Door numbers 1 and 2 map to indexes 0 and 1.
    status_.doorOpen[door - 1] = open;
    events_.publish(doorEventBlock(door, open));
}

void Station::pulseRelay(int relay)
{
    // start() on a running single-shot timer restarts its interval, so a second pulse within the
    // first one keeps the relay on for a full pulse counted from the later call.
    ++relayPulses_[relay - 1];
    setRelay(relay, true);
    relayTimers_[relay - 1].start();
    Q_EMIT relayPulsed(relay);
}

void Station::setRelay(int relay, bool on)
{
    status_.relayOn[relay - 1] = on;
    events_.publish(relayEventBlock(relay, on));
}

// The result starts from the request log's own JSON and adds keys to it; "sip" reads
// {"state":"off"} when the station has no telephone.
QJsonObject Station::stateJson() const
{
    QJsonObject o = requests_.toJson();
    o.insert("hostname", QString::fromUtf8(config_.hostname));
    o.insert("call", QString::fromLatin1(callValue(status_.call)));
    o.insert("reports_call_end", reportCallEnd_);
    o.insert("doors_open", QJsonArray{status_.doorOpen[0], status_.doorOpen[1]});
    o.insert("relays_on", QJsonArray{status_.relayOn[0], status_.relayOn[1]});
    o.insert("relay_pulses", QJsonObject{{"relay1", relayPulses_[0]}, {"relay2", relayPulses_[1]}});
    o.insert("events", QJsonObject{{"mode", eventsModeName(events_.mode())},
                                   {"connections", events_.connectionCount()},
                                   {"held_requests", events_.heldRequests()},
                                   {"blocks_sent", qint64(events_.blocksSent())}});
    o.insert("video", QJsonObject{{"mode", videoModeName(video_.mode())},
                                  {"connections", video_.connectionCount()},
                                  {"streaming", video_.streamingCount()},
                                  {"frames_rendered", qint64(video_.framesRendered())},
                                  {"parts_sent", qint64(video_.partsSent())},
                                  {"parts_skipped", qint64(video_.partsSkipped())}});
    o.insert("sip", phone_ ? phone_->stateJson() : QJsonObject{{"state", "off"}});
    o.insert("refusal", refusal_);
    return o;
}

} // namespace doorsim
