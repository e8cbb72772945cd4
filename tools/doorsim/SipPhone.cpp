// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/SipPhone.h"

#include "tools/doorsim/SipOutput.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>
#include <QUdpSocket>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>

namespace doorsim {

namespace {

// Time for linphonec to come up, unless it is already registering.
constexpr int kStartLimitMs = 10000;
constexpr int kHangUpLimitMs = 5000; // after "terminate", the "ended" line normally follows within 0.1 s
// How often "status register" is sent while a registration is pending.
constexpr int kPollMs = 1000;

// Runs in the child between fork and exec: linphonec must not outlive the station, however it ends.
void dieWithParent()
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

QByteArray hostText(const QHostAddress& a)
{
    const QByteArray t = a.toString().toLatin1();
    // IPv6 addresses are bracketed for use in a SIP URI: ::1 becomes "[::1]".
    return a.protocol() == QAbstractSocket::IPv6Protocol ? "[" + t + "]" : t;
}

} // namespace

SipPhone::SipPhone(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), process_(this)
{
    // Acts only while an outgoing call is still ringing; incoming and connected calls are left
    // alone.
    noAnswerTimer_.setSingleShot(true);
    noAnswerTimer_.setInterval(kNoAnswerMs);
    connect(&noAnswerTimer_, &QTimer::timeout, this, [this] {
        if (state_ == State::Ringing && outgoing_) {
            note("nobody answered within " + QString::number(kNoAnswerMs / 1000) + " s, hanging up");
            hangUp();
        }
    });
    answerTimer_.setSingleShot(true);
    answerTimer_.setInterval(kAnswerDelayMs);
    connect(&answerTimer_, &QTimer::timeout, this, [this] {
        // An incoming call is answered after the delay only if it is still the pending one and
        // ringing; the pending id is cleared either way.
        if (pendingId_ != 0 && state_ == State::Ringing && !outgoing_)
            send("answer " + QByteArray::number(pendingId_));
        pendingId_ = 0;
    });
    registerPoll_.setInterval(kPollMs);
    connect(&registerPoll_, &QTimer::timeout, this, [this] {
        // Polls until the deadline, after which registration counts as failed.
        if (QDateTime::currentMSecsSinceEpoch() >= registerDeadline_)
            registrationAnswered(false);
        else
            send("status register");
    });
}

SipPhone::~SipPhone()
{
    // Disconnected first, so the process ending below does not run onFinished and fail during
    // destruction.
    disconnect(&process_, nullptr, this, nullptr);
    if (process_.state() == QProcess::NotRunning)
        return;
    // "quit" does not unregister: the registrar would keep sending calls to a dead contact for an hour.
    if (registered_) {
        process_.write("unregister\n");
        process_.waitForBytesWritten(500);
        // Gives linphonec time to send the unregistration before "quit".
        QThread::msleep(300);
    }
    process_.write("quit\n");
    process_.waitForBytesWritten(500);
    // A process that does not end within a second is killed.
    if (!process_.waitForFinished(1000)) {
        process_.kill();
        process_.waitForFinished(1000);
    }
}

QString SipPhone::stateName(State s)
{
    switch (s) {
    case State::Starting:
        return "starting";
    case State::Idle:
        return "idle";
    case State::Ringing:
        return "ringing";
    case State::Connected:
        return "connected";
    case State::Failed:
        break;
    }
    // Failed leaves the switch and gets "failed".
    return "failed";
}

QJsonObject SipPhone::stateJson() const
{
    // "last_end" is null until a call has ended, "direction" appears only during a call, and
    // "calls" is placed plus received.
    QJsonObject o{
        {"state", stateName(state_)},
        {"address", settings_.address.toString()},
        {"port", settings_.port},
        {"calls", placed_ + received_},
        {"placed", placed_},
        {"received", received_},
        {"connected_calls", connectedCalls_},
        {"last_end", lastEnd_.isNull() ? QJsonValue() : QJsonValue(QString::fromUtf8(lastEnd_))},
        {"peer", peer_.isEmpty() ? QJsonValue() : QJsonValue(QString::fromUtf8(peer_))},
        {"direction", state_ == State::Ringing || state_ == State::Connected
                          ? QJsonValue(outgoing_ ? "out" : "in")
                          : QJsonValue()},
        {"registrar",
         settings_.registrar.isEmpty() ? QJsonValue() : QJsonValue(QString::fromLatin1(settings_.registrar))},
        {"registered", registered_},
    };
    if (!failure_.isEmpty())
        o.insert("error", failure_);
    return o;
}

bool SipPhone::writeConfig(QString* rc, QString* factory) const
{
    // Fails when the temporary home is not usable or linphonec's data directory cannot be made
    // there.
    if (!home_.isValid() || !QDir(home_.path()).mkpath(".local/share/linphone"))
        return false;
    *rc = home_.path() + "/linphonerc";
    *factory = home_.path() + "/factory.rc";
    // Media ports apart from every other station's and from the program's (7078 and up).
    const int media = 40000 + (settings_.port % 2000) * 8;
    // TCP and TLS ports 0 leave only UDP for SIP.
    const QByteArray rcText = "[sip]\nsip_port=" + QByteArray::number(settings_.port) +
                              "\nsip_tcp_port=0\nsip_tls_port=0\n"
                              // Loopback-only machines: the network monitor flips to "down" after 5 s.
                              "register_only_when_network_is_up=0\nauto_net_state_mon=0\n"
                              "[rtp]\naudio_rtp_port=" +
                              QByteArray::number(media) +
                              "\nvideo_rtp_port=" + QByteArray::number(media + 2) +
                              "\ntext_rtp_port=" + QByteArray::number(media + 4) + "\n";
    const QByteArray host = hostText(settings_.address);
    const QByteArray bind = settings_.address.toString().toLatin1();
    // Without these linphonec announces the address of the default route.
    const QByteArray factoryText = "[sip]\nguess_hostname=0\ncontact=sip:" + settings_.account + "@" + host +
                                   "\nbind_address=" + bind + "\n[rtp]\nbind_address=" + bind + "\n";
    QFile a(*rc), b(*factory);
    // Short-circuits at the first failure; each file must be written in full.
    return a.open(QIODevice::WriteOnly) && a.write(rcText) == rcText.size() && b.open(QIODevice::WriteOnly) &&
           b.write(factoryText) == factoryText.size();
}

void SipPhone::start()
{
    // linphonec shares its port with any other socket that allows it (another linphonec on the same address
    // and port, say) and says nothing; a socket that insists on the port alone finds out.
    {
        QUdpSocket probe;
        // The probe lives in its own block, so the port is released again before linphonec binds
        // it.
        if (!probe.bind(settings_.address, settings_.port, QAbstractSocket::DontShareAddress)) {
            fail(QString("UDP port %1 cannot be opened: %2").arg(settings_.port).arg(probe.errorString()));
            return;
        }
    }
    QString rc, factory;
    if (!writeConfig(&rc, &factory)) {
        fail("cannot write linphonec's configuration in " + home_.path());
        return;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // linphonec reads and writes its files under the temporary home, not the user's.
    env.insert("HOME", home_.path());
    env.remove("XDG_DATA_HOME");
    env.remove("XDG_CONFIG_HOME");
    // The texts are matched literally.
    env.remove("LC_ALL");
    env.remove("LANGUAGE");
    // English texts are forced so the patterns of SipOutput match.
    env.insert("LC_MESSAGES", "C");
    process_.setProcessEnvironment(env);
    process_.setWorkingDirectory(home_.path());
    process_.setChildProcessModifier(dieWithParent);
    // stderr carries only sound-card complaints; a port that cannot be opened shows in "ports".
    process_.setStandardErrorFile(QProcess::nullDevice());
    connect(&process_, &QProcess::readyReadStandardOutput, this, &SipPhone::onOutput);
    connect(&process_, &QProcess::finished, this, &SipPhone::onFinished);
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            fail("cannot run " + settings_.program + ": " + process_.errorString());
    });
    // During registration this limit does not apply; the registration deadline takes over.
    QTimer::singleShot(kStartLimitMs, this, [this] {
        if (state_ == State::Starting && !registering_)
            fail("linphonec did not come up within " + QString::number(kStartLimitMs / 1000) + " s");
    });
    // -c names the configuration written above and -b the factory file.
    process_.start(settings_.program, {"-c", rc, "-b", factory});
}

void SipPhone::send(const QByteArray& command)
{
    // Commands are dropped while linphonec is not running.
    if (process_.state() == QProcess::Running)
        process_.write(command + "\n");
}

void SipPhone::note(const QString& text) const
{
    // quiet hides notes only; failures are printed by fail regardless.
    if (!settings_.quiet)
        std::fprintf(stderr, "qel-doorsim: sip %s:%u: %s\n", qPrintable(settings_.address.toString()),
                     unsigned(settings_.port), qPrintable(text));
}

void SipPhone::fail(const QString& why)
{
    // Only the first failure counts; later ones, such as the process ending after a failure, are
    // ignored.
    if (state_ == State::Failed)
        return;
    // A call in progress ends first, so listeners see ended before failed.
    if (callId_ != 0 || state_ == State::Ringing || state_ == State::Connected)
        callOver(callId_, "linphonec ended");
    failure_ = why;
    setState(State::Failed);
    registerPoll_.stop();
    std::fprintf(stderr, "qel-doorsim: SIP %s:%u: %s\n", qPrintable(settings_.address.toString()),
                 unsigned(settings_.port), qPrintable(why));
    Q_EMIT failed(why);
}

void SipPhone::setState(State s)
{
    // Repeated states are neither stored nor noted.
    if (state_ == s)
        return;
    state_ = s;
    note(stateName(s));
}

void SipPhone::onOutput()
{
    buffer_ += process_.readAllStandardOutput();
    qsizetype lf;
    // Complete lines are handled one by one; an unterminated rest stays buffered for the next
    // read.
    while ((lf = buffer_.indexOf('\n')) >= 0) {
        const QByteArray line = buffer_.left(lf);
        buffer_.remove(0, lf + 1);
        if (line.contains("linphonec> "))
            promptSeen_ = true;
        onLine(line);
    }
    if (buffer_.contains("linphonec> "))
        promptSeen_ = true;
    // A waiting password prompt is answered with "-", and a pending registration counts as failed.
    if (isPasswordPrompt(buffer_)) {
        // linphonec reads the next line as the password; a wrong one is not asked for again.
        buffer_.clear();
        send("-");
        if (registering_)
            registrationAnswered(false);
    }
    // After the first prompt "ports" is sent exactly once, to learn which SIP port linphonec
    // really opened.
    if (promptSeen_ && !portChecked_ && state_ == State::Starting && !registering_) {
        portChecked_ = true;
        send("ports");
    }
}

void SipPhone::onLine(const QByteArray& raw)
{
    const SipLine l = parseSipLine(raw);
    switch (l.kind) {
    case SipLine::Kind::SipPort:
        // Port answers count only during start-up.
        if (state_ != State::Starting || registering_)
            break;
        if (l.id != settings_.port) {
            fail(QString("UDP port %1 cannot be opened (linphonec reports sip port = %2)")
                     .arg(settings_.port)
                     .arg(l.id));
            break;
        }
        // Without a registrar the phone is ready as soon as the port is confirmed.
        if (settings_.registrar.isEmpty()) {
            setState(State::Idle);
            Q_EMIT ready();
            break;
        }
        registering_ = true;
        // Registration succeeds when a Registered line arrives, or fails at this deadline through
        // the poll.
        registerDeadline_ = QDateTime::currentMSecsSinceEpoch() + kRegisterLimitMs;
        // The leading blank keeps the password out of linphonec's history file.
        send(" register sip:" + settings_.account + "@" + settings_.registrar + " " + settings_.registrar +
             " " + settings_.password);
        registerPoll_.start();
        break;
    case SipLine::Kind::Registered:
        if (registering_)
            registrationAnswered(true);
        break;
    case SipLine::Kind::Dialling:
        // linphonec's id is taken only for an outgoing call that has none yet.
        if (state_ == State::Ringing && outgoing_ && callId_ == 0) {
            callId_ = l.id;
            peer_ = l.uri;
        }
        break;
    case SipLine::Kind::Incoming:
        // Any state other than Idle, Starting and Failed included, declines the new call at once.
        if (state_ != State::Idle) {
            note("declining a second call from " + QString::fromUtf8(l.uri));
            send("terminate " + QByteArray::number(l.id));
            break;
        }
        // pendingId_ marks the call for the delayed automatic answer.
        callId_ = pendingId_ = l.id;
        outgoing_ = false;
        peer_ = l.uri;
        ++received_;
        setState(State::Ringing);
        Q_EMIT ringing(false);
        answerTimer_.start();
        break;
    case SipLine::Kind::Connected:
        // Only the current call connects, and only from ringing.
        if (l.id != callId_ || state_ != State::Ringing)
            break;
        noAnswerTimer_.stop();
        ++connectedCalls_;
        setState(State::Connected);
        Q_EMIT connected(outgoing_);
        break;
    case SipLine::Kind::Ended:
        // Ended and error lines of declined calls carry other ids and are ignored.
        if (l.id == callId_ && callId_ != 0)
            callOver(l.id, l.reason);
        break;
    case SipLine::Kind::Failed:
        if (l.id == callId_ && callId_ != 0)
            callOver(l.id, "error");
        break;
    case SipLine::Kind::DialRefused:
        // A dial refused before linphonec assigned an id ends the call with id 0.
        if (state_ == State::Ringing && outgoing_ && callId_ == 0)
            callOver(0, "refused");
        break;
    case SipLine::Kind::NotRegistered:
    case SipLine::Kind::Other:
        break;
    }
}

void SipPhone::registrationAnswered(bool ok)
{
    // Both outcomes lead to Idle and ready; only registered_ differs.
    if (!registering_)
        return;
    registering_ = false;
    registerPoll_.stop();
    registered_ = ok;
    if (ok)
        note("registered at " + QString::fromLatin1(settings_.registrar));
    else
        std::fprintf(stderr, "qel-doorsim: SIP registration of %s at %s failed\n",
                     settings_.account.constData(), settings_.registrar.constData());
    setState(State::Idle);
    Q_EMIT ready();
}

bool SipPhone::dial(const QByteArray& uri)
{
    // Dialling is allowed only from Idle; the id arrives later with the Dialling line.
    if (state_ != State::Idle)
        return false;
    outgoing_ = true;
    callId_ = 0;
    peer_ = uri;
    ++placed_;
    setState(State::Ringing);
    send("call " + uri);
    noAnswerTimer_.start();
    Q_EMIT ringing(true);
    return true;
}

bool SipPhone::hangUp()
{
    if (state_ != State::Ringing && state_ != State::Connected)
        return false;
    pendingId_ = 0;
    answerTimer_.stop();
    // Without an id yet, a plain "terminate" is sent.
    send(callId_ != 0 ? "terminate " + QByteArray::number(callId_) : QByteArray("terminate"));
    const int id = callId_;
    // Should linphonec never report the end, the station does not stay in the call.
    QTimer::singleShot(kHangUpLimitMs, this, [this, id] {
        // The id check keeps this timer from ending a later call.
        if (callId_ == id && (state_ == State::Ringing || state_ == State::Connected))
            callOver(id, "hung up");
    });
    return true;
}

void SipPhone::callOver(int, const QByteArray& reason)
{
    noAnswerTimer_.stop();
    answerTimer_.stop();
    callId_ = pendingId_ = 0;
    // A null reason is stored as "" so that "last_end" shows an ended call, not null.
    lastEnd_ = reason.isNull() ? QByteArray("") : reason;
    note("call ended (" + QString::fromUtf8(reason) + ")");
    // A failed phone stays Failed after the call ends.
    if (state_ != State::Failed)
        setState(State::Idle);
    Q_EMIT ended(reason);
}

void SipPhone::onFinished()
{
    // Any exit of linphonec, even after "quit", goes through fail.
    fail("linphonec ended");
}

} // namespace doorsim
