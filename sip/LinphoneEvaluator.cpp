#include "sip/LinphoneEvaluator.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>

namespace {

const QByteArray kPrompt = "linphonec> ";

const char* const kPortErrorText = "Could not start UDP transport on port 5060";

QByteArray stripPrompts(QByteArray line, bool* hadPrompt)
{
    while (line.startsWith(kPrompt)) {
        line.remove(0, kPrompt.size());
        *hadPrompt = true;
    }
    return line;
}

QByteArray leftTrimmed(const QByteArray& s)
{
    qsizetype i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.mid(i);
}

// "Password for <user> on <realm>: " stands without a line end while linphonec waits for the password.
bool isPasswordPrompt(const QByteArray& text)
{
    static const QRegularExpression re(QStringLiteral("^Password for .+ on .*: $"));
    return re.match(QString::fromLocal8Bit(text)).hasMatch();
}

// The prompt with whatever linphonec read as the password behind it: a command of ours went there.
bool isAnsweredPasswordPrompt(const QByteArray& line, QByteArray* answer)
{
    static const QRegularExpression re(QStringLiteral("^Password for .+ on .*?: (.*)$"));
    const QRegularExpressionMatch m = re.match(QString::fromLocal8Bit(line));
    if (!m.hasMatch())
        return false;
    *answer = m.captured(1).toLocal8Bit();
    return true;
}

// linphonec 5.1's end of a call: "Call <n> with <uri> ended (<reason>)." or "Call <n> with <uri> error.".
bool isCallEndLine(const QByteArray& line)
{
    static const QRegularExpression re(QStringLiteral("Call \\d+ with .+ (ended \\(.*\\)|error)\\.$"));
    return re.match(QString::fromLocal8Bit(line)).hasMatch();
}

bool isRegisterCommand(const QByteArray& command)
{
    const QByteArray c = leftTrimmed(command);
    return c == "register" || c.startsWith("register ");
}

} // namespace

TLinphoneEvaluator::TLinphoneEvaluator(TLinphoneEffects& effects, std::function<qint64()> clockMs)
    : fx_(effects), clock_(std::move(clockMs))
{
    if (!clock_) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        clock_ = [timer] { return timer->elapsed(); };
    }
}

qint64 TLinphoneEvaluator::now() const
{
    return clock_();
}

void TLinphoneEvaluator::Restart()
{
    outBuffer_.clear();
    errBuffer_.clear();
    echoes_.clear();
    initialized_ = false;
}

QByteArray TLinphoneEvaluator::ExtractCallID(const QByteArray& s)
{
    const qsizetype p = s.indexOf("assigned id");
    if (p < 0)
        return {};
    qsizetype i = p + qsizetype(sizeof("assigned id") - 1);
    while (i < s.size() && s[i] == ' ')
        ++i;
    const qsizetype start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i;
    return s.mid(start, i - start);
}

int TLinphoneEvaluator::RingIntervalMs(int timeBeforeCall)
{
    const qint64 ms = qint64(timeBeforeCall) * 1000 + 10000;
    return int(std::clamp<qint64>(ms, 1000, 24LL * 3600 * 1000));
}

bool TLinphoneEvaluator::RegistrationActive() const
{
    return SIPSucessfulyregistered || phase_ == RegPhase::Attempting || phase_ == RegPhase::Registered ||
           phase_ == RegPhase::Rechecking;
}

bool TLinphoneEvaluator::IsOwnEcho(const QByteArray& line)
{
    const QByteArray text = line.trimmed();
    if (text.isEmpty())
        return false;
    const auto it = std::find(echoes_.begin(), echoes_.end(), text);
    if (it == echoes_.end())
        return false;
    // Older commands whose echo never came (taken as a password, say) will not come any more.
    const bool isRegCommand = (*it == regCommandEcho_);
    echoes_.erase(echoes_.begin(), it + 1);
    if (isRegCommand)
        commandEchoed_ = true;
    return true;
}

TLinphoneEvaluator::Unit TLinphoneEvaluator::TakeUnit(QByteArray& buffer, const QByteArray& piece)
{
    buffer += piece;
    Unit unit;
    const qsizetype lastLf = buffer.lastIndexOf('\n');
    const QByteArray complete = buffer.left(lastLf + 1);
    QByteArray rest = buffer.mid(lastLf + 1);
    if (!complete.isEmpty()) {
        QList<QByteArray> lines = complete.split('\n');
        lines.removeLast();
        for (QByteArray line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
            line = stripPrompts(line, &unit.PromptSeen);
            QByteArray answer;
            if (isAnsweredPasswordPrompt(line, &answer)) {
                IsOwnEcho(answer);
                unit.PasswordRefused = true;
                continue;
            }
            if (IsOwnEcho(line) || line.trimmed().isEmpty())
                continue;
            unit.Lines.append(line);
            unit.Text += line + '\n';
        }
    }
    rest = stripPrompts(rest, &unit.PromptSeen);
    if (isPasswordPrompt(rest)) {
        unit.PasswordPrompt = true;
        rest.clear();
    }
    buffer = rest;
    return unit;
}

void TLinphoneEvaluator::FeedStdout(const QByteArray& piece)
{
    if (questionOpen_) {
        backlog_.append({true, piece});
        return;
    }
    EvaluateStdout(TakeUnit(outBuffer_, piece));
    DrainBacklog();
}

void TLinphoneEvaluator::FeedStderr(const QByteArray& piece)
{
    if (questionOpen_) {
        backlog_.append({false, piece});
        return;
    }
    EvaluateStderr(TakeUnit(errBuffer_, piece));
    DrainBacklog();
}

void TLinphoneEvaluator::DrainBacklog()
{
    while (!backlog_.isEmpty() && !questionOpen_) {
        const auto [isStdout, piece] = backlog_.takeFirst();
        if (isStdout)
            EvaluateStdout(TakeUnit(outBuffer_, piece));
        else
            EvaluateStderr(TakeUnit(errBuffer_, piece));
    }
}

void TLinphoneEvaluator::EvaluateStdout(const Unit& unit)
{
    // linphonec reads the next line as the password: that line must be the answer, before anything else.
    if (unit.PasswordPrompt)
        SendRaw(password_.isEmpty() ? QByteArray("-") : password_);

    bool initialized = unit.Text.contains("Ready");
    if (unit.PromptSeen && !initialized_) {
        initialized_ = true;
        initialized = true;
    }
    if (initialized)
        fx_.InitializationSuccesful();

    if (unit.Text.contains(kPortErrorText)) {
        fx_.Error(unit.Text);
        fx_.Log(QStringLiteral("Error 99: \"Could not start UDP transport on port 5060\" "));
    }

    bool callEnded = unit.Text.contains("Call terminated");
    for (const QByteArray& line : unit.Lines)
        callEnded = callEnded || (isCallEndLine(line) && EndsOurCall(line));
    if (callEnded) {
        InCallInProcess = false;
        OutCallInProcess = false;
    }

    for (const QByteArray& line : unit.Lines)
        if (line.contains("Receiving new incoming call from"))
            IncomingCallProcedure(line);

    EvaluateRegistration(unit);

    if (unit.Text.contains("unregistered")) {
        SIPSucessfulyregistered = false;
        if (phase_ == RegPhase::Unregistering)
            phase_ = RegPhase::Idle;
    }

    for (const QByteArray& line : unit.Lines)
        if (line.contains("Establishing call id to")) {
            CallID_connected = ExtractCallID(line);
            NoteCallId(CallID_connected);
        }

    for (const QByteArray& line : unit.Lines) {
        if (line.contains("Multiple calls in progress, please specify call id.") &&
            !pendingAnswerId_.isEmpty()) {
            SendCommand("answer " + pendingAnswerId_);
            pendingAnswerId_.clear();
        }
    }
}

void TLinphoneEvaluator::EvaluateStderr(const Unit& unit)
{
    QByteArray found;
    for (const QByteArray& line : unit.Lines)
        if ((line.contains("bind() failed for") && line.contains(" port 5060: ")) ||
            line.contains(kPortErrorText))
            found += line + '\n';
    if (found.isEmpty())
        return;
    fx_.Error(found);
    fx_.Log(QStringLiteral("Error 99: \"Could not start UDP transport on port 5060\" "));
}

void TLinphoneEvaluator::NoteCallId(const QByteArray& id)
{
    bool ok = false;
    const qint64 n = id.toLongLong(&ok);
    if (ok && n > highestCallId_)
        highestCallId_ = n;
}

// A 5.1 end line ends our call when it names the call we hold, or, while the id of the call just dialled is
// not known yet, any call newer than those before the dial. Ends of other calls (one declined while
// another goes on, or a late end of the previous call) leave the flags alone.
bool TLinphoneEvaluator::EndsOurCall(const QByteArray& endLine) const
{
    static const QRegularExpression re(QStringLiteral("Call (\\d+) with "));
    const QRegularExpressionMatch m = re.match(QString::fromLocal8Bit(endLine));
    if (!m.hasMatch())
        return true;
    const qint64 n = m.captured(1).toLongLong();
    if (!CallID_connected.isEmpty())
        return n == CallID_connected.toLongLong();
    return n > dialFloorId_;
}

void TLinphoneEvaluator::IncomingCallProcedure(const QByteArray& line)
{
    fx_.IncomingCall();
    fx_.PlayWave(QStringLiteral("ring.wav"), true);
    CallID_ringing = ExtractCallID(line);
    NoteCallId(CallID_ringing);
    fx_.StartRingTimer(RingIntervalMs(TimeBeforeCall));

    bool yes = false;
    questionOpen_ = true;
    try {
        yes = fx_.AskIncomingCall();
    } catch (...) {
        yes = false;
    }
    questionOpen_ = false;

    fx_.StopRingTimer();
    if (yes) {
        if (InCallInProcess || OutCallInProcess) {
            SendCommand("terminate " + CallID_connected);
            InCallInProcess = false;
            OutCallInProcess = false;
        }
        fx_.IncomingCallAcepted(line);
        InCallInProcess = true;
        pendingAnswerId_ = CallID_ringing;
        AnwerCallButtonClick();
        CallID_connected = CallID_ringing;
        CallID_ringing.clear();
    } else {
        fx_.StopWave();
        SendCommand("terminate " + CallID_ringing);
        CallID_ringing.clear();
        // Declining a second ringing call leaves the call in progress as it is.
    }
}

void TLinphoneEvaluator::EvaluateRegistration(const Unit& unit)
{
    const qint64 t = now();
    if (unit.Text.contains("Registration on")) {
        if (unit.Text.contains("successful")) {
            SIPSucessfulyregistered = true;
            if (phase_ != RegPhase::Idle && phase_ != RegPhase::Unregistering) {
                phase_ = RegPhase::Registered;
                nextPoll_ = t + kSlowPollMs;
            }
        }
        fx_.SIPEvent(unit.Text);
    }

    if ((unit.PasswordPrompt || unit.PasswordRefused) &&
        (phase_ == RegPhase::Attempting || phase_ == RegPhase::Registered || phase_ == RegPhase::Rechecking))
        RegistrationFailed("password refused", RegPhase::Failed);

    for (const QByteArray& line : unit.Lines) {
        if (const qsizetype at = line.indexOf("registered, identity="); at >= 0) {
            if (phase_ == RegPhase::Idle || phase_ == RegPhase::Unregistering ||
                (phase_ == RegPhase::Attempting && !commandEchoed_))
                continue;
            QByteArray id = line.mid(at + qsizetype(sizeof("registered, identity=") - 1));
            id = id.left(id.indexOf(' '));
            RegistrationSucceeded(identity_.isEmpty() ? id : identity_);
        } else if (line.endsWith("registered=-1")) {
            if (phase_ == RegPhase::Registered) {
                // A refresh in progress looks the same: only a lasting -1 counts as lost.
                phase_ = RegPhase::Rechecking;
                deadline_ = t + kAttemptLimitMs;
                nextPoll_ = t + kFastPollMs;
            }
        } else if (line.endsWith("registered=0")) {
            switch (phase_) {
            case RegPhase::Attempting:
                if (commandEchoed_)
                    RegistrationFailed("not registering", RegPhase::Idle);
                break;
            case RegPhase::Unregistering:
                if (!commandEchoed_)
                    break;
                [[fallthrough]];
            case RegPhase::Registered:
            case RegPhase::Rechecking:
            case RegPhase::Failed:
                SIPSucessfulyregistered = false;
                phase_ = RegPhase::Idle;
                break;
            case RegPhase::Idle:
                break;
            }
        }
    }
}

void TLinphoneEvaluator::RegistrationSucceeded(const QByteArray& identity)
{
    phase_ = RegPhase::Registered;
    nextPoll_ = now() + kSlowPollMs;
    if (SIPSucessfulyregistered)
        return;
    SIPSucessfulyregistered = true;
    const QByteArray text = "Registration on " + identity + " successful.";
    fx_.Log(QString::fromLocal8Bit(text));
    fx_.SIPEvent(text);
}

void TLinphoneEvaluator::RegistrationFailed(const QByteArray& reason, RegPhase next)
{
    SIPSucessfulyregistered = false;
    const bool news = phase_ != RegPhase::Failed;
    phase_ = next;
    nextPoll_ = now() + kSlowPollMs;
    if (!news)
        return;
    const QByteArray text = "Registration on " + identity_ + " failed: " + reason + ".";
    fx_.Log(QString::fromLocal8Bit(text));
    fx_.SIPEvent(text);
}

void TLinphoneEvaluator::Tick()
{
    if (questionOpen_)
        return;
    const qint64 t = now();
    switch (phase_) {
    case RegPhase::Attempting:
        if (t >= deadline_)
            RegistrationFailed("not registered after 35 s", RegPhase::Failed);
        break;
    case RegPhase::Rechecking:
        if (t >= deadline_)
            RegistrationFailed("registration lost", RegPhase::Failed);
        break;
    case RegPhase::Unregistering:
        if (t >= deadline_) {
            SIPSucessfulyregistered = false;
            phase_ = RegPhase::Idle;
        }
        break;
    default:
        break;
    }
    if (phase_ == RegPhase::Idle || t < nextPoll_)
        return;
    const bool fast =
        phase_ == RegPhase::Attempting || phase_ == RegPhase::Rechecking || phase_ == RegPhase::Unregistering;
    nextPoll_ = t + (fast ? kFastPollMs : kSlowPollMs);
    SendRaw("status register");
}

void TLinphoneEvaluator::SendCommand(const QByteArray& command)
{
    QByteArray wire = command;
    const qint64 t = now();
    if (isRegisterCommand(command)) {
        // "register <identity> <proxy> <password>": the password is all behind the third blank.
        const QByteArray body = leftTrimmed(command);
        const qsizetype b1 = body.indexOf(' ');
        const qsizetype b2 = b1 < 0 ? -1 : body.indexOf(' ', b1 + 1);
        const qsizetype b3 = b2 < 0 ? -1 : body.indexOf(' ', b2 + 1);
        identity_ = b1 < 0 ? QByteArray() : body.mid(b1 + 1, b2 < 0 ? -1 : b2 - b1 - 1);
        password_ = b3 < 0 ? QByteArray() : body.mid(b3 + 1);
        if (!password_.isEmpty())
            fx_.AddSecret(password_);
        // A command line that starts with a blank stays out of linphonec's history file.
        wire = ' ' + body;
        phase_ = RegPhase::Attempting;
        deadline_ = t + kAttemptLimitMs;
        nextPoll_ = t + kFirstPollMs;
        commandEchoed_ = false;
        regCommandEcho_ = wire.trimmed();
    } else if (command.trimmed() == "unregister") {
        phase_ = RegPhase::Unregistering;
        deadline_ = t + kUnregisterLimitMs;
        nextPoll_ = t + kFirstPollMs;
        commandEchoed_ = false;
        regCommandEcho_ = "unregister";
    }
    SendRaw(wire);
}

void TLinphoneEvaluator::SendRaw(const QByteArray& wire)
{
    const QByteArray echo = wire.trimmed();
    if (!echo.isEmpty()) {
        echoes_.push_back(echo);
        while (echoes_.size() > 32)
            echoes_.pop_front();
    }
    fx_.SendLine(wire);
}

void TLinphoneEvaluator::CallButtonClick()
{
    try {
        fx_.StopWave();
        if (InCallInProcess) {
            SendCommand("terminate");
            InCallInProcess = false;
        } else if (OutCallInProcess) {
            SendCommand("terminate");
            OutCallInProcess = false;
        } else {
            if (SIPSucessfulyregistered)
                SendCommand("call " + (CallPrefix + QString::fromLocal8Bit(SIPaddres)).toLocal8Bit());
            else
                SendCommand("call sip:QELPanel@" + vratnikIP);
            OutCallInProcess = true;
            CallID_connected.clear();
            dialFloorId_ = highestCallId_;
        }
    } catch (...) {
        fx_.Log(QStringLiteral("error 2714: .CallButtonClick "));
    }
}

void TLinphoneEvaluator::AnwerCallButtonClick()
{
    fx_.StopWave();
    SendCommand("answer");
}
