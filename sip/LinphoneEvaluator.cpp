// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneEvaluator.h"

#include "sip/LinphoneLines.h"

#include <QElapsedTimer>

#include <algorithm>
#include <utility>

namespace {

const QByteArray kPasswordPlaceholder = "-";

} // namespace

using namespace linphonelines;

// Journal is declared before fx_ and clock_, so it copies clockMs before clock_ takes it over by
// move.
TLinphoneEvaluator::TLinphoneEvaluator(TLinphoneEffects& effects, std::function<qint64()> clockMs)
    : Journal(clockMs), fx_(effects), clock_(std::move(clockMs))
{
    // Without a clock from the caller, a started QElapsedTimer serves as the clock. The shared_ptr
    // lets every copy of the lambda read the same timer. Journal is rebuilt because it was
    // constructed with the empty function.
    if (!clock_) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        clock_ = [timer] { return timer->elapsed(); };
        Journal = TCallJournal(clock_);
    }
}

qint64 TLinphoneEvaluator::now() const
{
    return clock_();
}

// The backlog is discarded unevaluated, and CountBacklog then also clears backlogFull_.
// registerCommand_ is kept, so Restart and the next prompt can register again.
void TLinphoneEvaluator::EngineEnded()
{
    Journal.EngineEnded();
    if (questionOpen_) {
        fx_.StopRingTimer();
        fx_.StopWave();
        fx_.CloseQuestion();
        questionOpen_ = false;
        questionLine_.clear();
    }
    backlog_.clear();
    CountBacklog();
    notOurCalls_.clear();
    CallID_ringing.clear();
    CallID_connected.clear();
    InCallInProcess = false;
    OutCallInProcess = false;
    highestCallId_ = 0;
    dialFloorId_ = 0;
    answeredAtMs_ = -1;
    answeredId_.clear();
    if (SIPSucessfulyregistered)
        fx_.Log(
            QStringLiteral("Registration on %1 ends with linphonec.").arg(QString::fromLocal8Bit(identity_)));
    SIPSucessfulyregistered = false;
    phase_ = RegPhase::Idle;
}

// restarted_ is set if the old process ever reached its prompt, and stays set over repeated
// restarts before a prompt. Clearing initialized_ lets the next prompt count as the start of the
// new process.
void TLinphoneEvaluator::Restart()
{
    outBuffer_ = {};
    errBuffer_ = {};
    echoes_.clear();
    restarted_ = initialized_ || restarted_;
    initialized_ = false;
}

// Example: "... assigned id 7" gives "7". Spaces after the words are skipped. With no digits after
// the last "assigned id", the result is empty.
QByteArray TLinphoneEvaluator::ExtractCallID(const QByteArray& s)
{
    const qsizetype p = s.lastIndexOf("assigned id");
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

int TLinphoneEvaluator::QueuedCalls() const
{
    int n = 0;
    for (const QList<QByteArray>& group : backlog_)
        for (const QByteArray& line : group)
            n += isIncomingCallLine(line);
    return n;
}

// Examples: 25 gives 35000, -5 is clamped to 0 and gives 10000, and 500 is clamped to 120 and
// gives 130000.
int TLinphoneEvaluator::RingIntervalMs(int timeBeforeCall)
{
    return std::clamp(timeBeforeCall, 0, kTimeBeforeCallMaxS) * 1000 + 10000;
}

// The Failed, Idle and Unregistering phases count as inactive unless the registered flag is still
// set.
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
    // The queue is searched by the trimmed text, so a line that differs from a sent command only
    // in surrounding spaces still matches.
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

TLinphoneEvaluator::Unit TLinphoneEvaluator::TakeUnit(LineBuffer& buffer, const QByteArray& piece)
{
    QByteArray& data = buffer.Data;
    // While dropping, everything up to the next LF belongs to the over-long line. The text after
    // it replaces the buffer rather than being appended.
    if (buffer.Dropping) {
        const qsizetype lf = piece.indexOf('\n');
        if (lf < 0)
            return {};
        buffer.Dropping = false;
        data = piece.mid(lf + 1);
    } else {
        data += piece;
    }
    Unit unit;
    // With no LF, lastLf is -1, so complete is empty and rest is the whole buffer. Example: "a\nb"
    // gives complete "a\n" and rest "b".
    const qsizetype lastLf = data.lastIndexOf('\n');
    const QByteArray complete = data.left(lastLf + 1);
    QByteArray rest = data.mid(lastLf + 1);
    if (!complete.isEmpty()) {
        QList<QByteArray> lines = complete.split('\n');
        // split leaves an empty element after the final LF.
        lines.removeLast();
        for (QByteArray line : lines) {
            if (line.endsWith('\r'))
                line.chop(1);
            line = stripPrompts(line, &unit.PromptSeen);
            QByteArray answer;
            // The answered prompt carries a command of ours that linphonec took as the password.
            // Its echo is consumed here so it stays out of the queue.
            if (isAnsweredPasswordPrompt(line, &answer)) {
                IsOwnEcho(answer);
                unit.PasswordRefused = true;
                continue;
            }
            if (IsOwnEcho(line) || line.trimmed().isEmpty())
                continue;
            unit.Lines.append(line);
        }
    }
    // An unfinished tail can still be a prompt, which counts without a line end.
    rest = stripPrompts(rest, &unit.PromptSeen);
    if (isPasswordPrompt(rest)) {
        unit.PasswordPrompt = true;
        rest.clear();
    }
    // Example: a 70000-byte tail with no LF exceeds 65536. It is cleared, and the rest of that
    // line is skipped up to its LF.
    if (rest.size() > kLineBudget) {
        fx_.Log(QStringLiteral("linphonec output without a line end, longer than %1 bytes: dropped")
                    .arg(kLineBudget));
        rest.clear();
        buffer.Dropping = true;
    }
    // Only the unfinished tail stays buffered for the next piece.
    data = rest;
    return unit;
}

void TLinphoneEvaluator::FeedStdout(const QByteArray& piece)
{
    // stdout and stderr keep separate buffers, so a half line on one stream never joins text from
    // the other.
    EvaluateStdout(TakeUnit(outBuffer_, piece));
}

void TLinphoneEvaluator::FeedStderr(const QByteArray& piece)
{
    EvaluateStderr(TakeUnit(errBuffer_, piece));
}

void TLinphoneEvaluator::DrainBacklog()
{
    // Each group is taken out before it is evaluated. If it opens a new question, the loop stops
    // and the remaining groups wait for that answer.
    while (!backlog_.isEmpty() && !questionOpen_) {
        const QList<QByteArray> group = backlog_.takeFirst();
        CountBacklog();
        EvaluateLines(group);
    }
    CountBacklog();
}

void TLinphoneEvaluator::CountBacklog()
{
    // The counts are recomputed from scratch after each removal. The budget flag is cleared only
    // once the backlog is empty.
    backlogLines_ = 0;
    backlogBytes_ = 0;
    for (const QList<QByteArray>& group : backlog_)
        for (const QByteArray& line : group) {
            ++backlogLines_;
            backlogBytes_ += line.size();
        }
    if (backlog_.isEmpty())
        backlogFull_ = false;
}

// Only the newest 64 ids are kept, and the oldest go first. An id may appear more than once.
void TLinphoneEvaluator::NoteNotOurCall(qint64 id)
{
    notOurCalls_.append(id);
    while (notOurCalls_.size() > kNotOurCallsKept)
        notOurCalls_.removeFirst();
}

void TLinphoneEvaluator::EvaluateStdout(const Unit& unit)
{
    // linphonec reads the next line as the password. It asks only for one that has been refused already, so
    // that one is never sent again; an empty line only makes linphonec 5.1 ask again, so a placeholder ends
    // the prompt (its one attempt fails, and linphonec does not ask a second time).
    if (unit.PasswordPrompt)
        SendRaw(kPasswordPlaceholder);
    // Both a prompt and a refused password are reported to the registration logic as password
    // trouble, with no lines.
    if (unit.PasswordPrompt || unit.PasswordRefused)
        EvaluateRegistration({}, {}, true);

    // The first prompt of a process marks it ready. After a restart, the stored register command
    // goes out again.
    if (unit.PromptSeen && !initialized_) {
        initialized_ = true;
        fx_.InitializationSuccesful();
        if (restarted_ && !registerCommand_.isEmpty()) {
            fx_.Log(QStringLiteral("linphonec started again: registering again"));
            SendCommand(registerCommand_);
        }
        // The flag is cleared even when no register command is stored, so a later prompt never
        // re-registers.
        restarted_ = false;
    }
    if (unit.Lines.isEmpty())
        return;
    if (questionOpen_)
        HoldWhileAsking(unit.Lines);
    else
        EvaluateLines(unit.Lines);
}

bool TLinphoneEvaluator::IsPortError(const QByteArray& line) const
{
    const QByteArray port = QByteArray::number(SipPort);
    // Example with SipPort 5060: the ": " after the number keeps a bind error for port 50600 from
    // matching the first form.
    return (line.contains("bind() failed for") && line.contains(" port " + port + ": ")) ||
           line.contains("Could not start UDP transport on port " + port);
}

void TLinphoneEvaluator::EvaluateStderr(const Unit& unit)
{
    QByteArray found;
    // All port errors of one unit go out in a single Error call with one log line.
    for (const QByteArray& line : unit.Lines)
        if (IsPortError(line))
            found += line + '\n';
    if (found.isEmpty())
        return;
    fx_.Error(found);
    fx_.Log(QStringLiteral("Error 99: \"Could not start UDP transport on port %1\" ").arg(SipPort));
}

// Lines that came while a question is open: the end of a ringing call acts now, the rest waits.
void TLinphoneEvaluator::HoldWhileAsking(const QList<QByteArray>& lines)
{
    QList<QByteArray> held;
    for (const QByteArray& line : lines) {
        // A call that waits behind the question rings from now on.
        if (isIncomingCallLine(line))
            Journal.Observe(line);
        // An end of the ringing call or of a queued call acts at once and is not held.
        if (EndsRingingCall(line))
            continue;
        // The running counts include lines held earlier in this same call. The log line appears
        // once until the backlog empties.
        if (backlogLines_ + 1 > kBacklogMaxLines || backlogBytes_ + line.size() > kBacklogMaxBytes) {
            if (!backlogFull_)
                fx_.Log(
                    QStringLiteral("output held behind the open question reached its budget (%1 lines, %2 "
                                   "bytes): later lines are dropped until the question is answered")
                        .arg(kBacklogMaxLines)
                        .arg(kBacklogMaxBytes));
            backlogFull_ = true;
            continue;
        }
        held.append(line);
        ++backlogLines_;
        backlogBytes_ += line.size();
    }
    if (!held.isEmpty())
        backlog_.append(held);
    // If an end line closed the question, the held lines are evaluated right away.
    DrainBacklog();
}

bool TLinphoneEvaluator::EndsRingingCall(const QByteArray& line)
{
    qint64 id = 0;
    // isCallEndLine also yields the id the end line names.
    const bool endLine = isCallEndLine(line, &id);
    // linphonec 3.x ends a call without naming it: while nothing else runs, it is the ringing one.
    const bool anonymousEnd = !endLine && line.contains("Call terminated") && !isCallLine(line) &&
                              !InCallInProcess && !OutCallInProcess;
    if (!endLine && !anonymousEnd)
        return false;
    if (endLine)
        Journal.Observe(line);
    // The SIP server cancels the call here when another workstation of the ring group answered it.
    const bool elsewhere =
        endLine && TCallJournal::OutcomeOfRingingEnd(line) == CallRecord::Outcome::AnsweredElsewhere;
    const QString endText = elsewhere ? QStringLiteral("incoming call %1 was answered at another workstation")
                                      : QStringLiteral("incoming call %1 ended before it was answered");
    // Only an end naming the ringing id, or an anonymous end, closes the open question.
    if (questionOpen_ && (anonymousEnd || QByteArray::number(id) == CallID_ringing)) {
        fx_.Log(endText.arg(QString::fromLocal8Bit(CallID_ringing)));
        CloseQuestionOfEndedCall();
        return true;
    }
    // An anonymous end with no open question for it is not matched against queued calls.
    if (!endLine)
        return false;
    // A queued incoming call that has already ended is removed, so its question never opens. Only
    // the first matching line goes.
    for (QList<QByteArray>& group : backlog_) {
        for (qsizetype i = 0; i < group.size(); ++i) {
            if (isIncomingCallLine(group[i]) && ExtractCallID(group[i]) == QByteArray::number(id)) {
                group.removeAt(i);
                CountBacklog();
                NoteNotOurCall(id);
                fx_.Log(endText.arg(id));
                return true;
            }
        }
    }
    return false;
}

void TLinphoneEvaluator::CloseQuestionOfEndedCall()
{
    fx_.StopRingTimer();
    fx_.StopWave();
    fx_.CloseQuestion();
    questionOpen_ = false;
    bool ok = false;
    // The id is remembered as not ours, so its later 5.1 end line leaves InCallInProcess and
    // OutCallInProcess alone.
    const qint64 id = CallID_ringing.toLongLong(&ok);
    if (ok)
        NoteNotOurCall(id);
    CallID_ringing.clear();
    questionLine_.clear();
}

void TLinphoneEvaluator::EvaluateLines(const QList<QByteArray>& lines)
{
    QByteArray text; // the lines evaluated here that are not about calls
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        // Every line reaches the journal, including lines about calls.
        Journal.Observe(line);
        const bool aboutCall = isCallLine(line);
        if (!aboutCall) {
            text += line + '\n';
            if (line.contains("Ready"))
                fx_.InitializationSuccesful();
            if (line.contains("Could not start UDP transport on port " + QByteArray::number(SipPort))) {
                fx_.Error(line + '\n');
                fx_.Log(
                    QStringLiteral("Error 99: \"Could not start UDP transport on port %1\" ").arg(SipPort));
            }
        }
        // Measured from "connected" when it comes (the answer may wait at the server a while).
        if (answeredAtMs_ >= 0 && line.startsWith("Call " + answeredId_ + " with ") &&
            line.endsWith(" connected."))
            answeredAtMs_ = now();
        qint64 endId = 0;
        // However TakenElsewhere judges it, the answered call's tracking ends with its end line.
        if (isCallEndLine(line, &endId) && answeredAtMs_ >= 0 && QByteArray::number(endId) == answeredId_) {
            // Two workstations answered at once: the caller keeps the other one's dialog and ends ours.
            if (TCallJournal::TakenElsewhere(line, now() - answeredAtMs_))
                fx_.Log(
                    QStringLiteral("incoming call %1 was answered at another workstation at the same moment")
                        .arg(endId));
            answeredAtMs_ = -1;
            answeredId_.clear();
        }
        // The plain 3.x "Call terminated" always clears both flags. A 5.1 end line clears them
        // only when EndsOurCall accepts it.
        if ((!aboutCall && line.contains("Call terminated")) || (isCallEndLine(line) && EndsOurCall(line))) {
            InCallInProcess = false;
            OutCallInProcess = false;
        }
        if (isIncomingCallLine(line)) {
            IncomingCallProcedure(line);
            // Once the question opens, the collected non-call text is evaluated. The later lines
            // of this group are held, and the return skips the final EvaluateGroupTexts.
            if (questionOpen_) {
                EvaluateGroupTexts(text);
                HoldWhileAsking(lines.mid(i + 1));
                return;
            }
        }
        if (line.startsWith("Establishing call id to")) {
            CallID_connected = ExtractCallID(line);
            NoteCallId(CallID_connected);
        }
    }
    EvaluateGroupTexts(text);
}

// Registration texts: linphonec 3.x may spread one over several lines of a piece.
void TLinphoneEvaluator::EvaluateGroupTexts(const QByteArray& text)
{
    if (text.isEmpty())
        return;
    // The text always ends in '\n', so the last split element is empty.
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast();
    EvaluateRegistration(lines, text, false);
    // Anywhere in the text, "unregistered" clears the flag. The phase returns to Idle only when an
    // unregister was under way.
    if (text.contains("unregistered")) {
        SIPSucessfulyregistered = false;
        if (phase_ == RegPhase::Unregistering)
            phase_ = RegPhase::Idle;
    }
}

void TLinphoneEvaluator::NoteCallId(const QByteArray& id)
{
    bool ok = false;
    // A non-numeric or empty id is ignored, and the highest id only ever rises.
    const qint64 n = id.toLongLong(&ok);
    if (ok && n > highestCallId_)
        highestCallId_ = n;
}

// A 5.1 end line ends our call when it names the call we hold, or, while the id of the call just dialled is
// not known yet, any call newer than those before the dial. Ends of other calls (one declined or ended
// while it rang, or a late end of the previous call) leave the flags alone.
bool TLinphoneEvaluator::EndsOurCall(const QByteArray& endLine) const
{
    qint64 n = 0;
    // A line that is not a 5.1 end line counts as ending our call.
    if (!isCallEndLine(endLine, &n))
        return true;
    if (notOurCalls_.contains(n))
        return false;
    // A non-numeric held id converts to 0.
    if (!CallID_connected.isEmpty())
        return n == CallID_connected.toLongLong();
    // Example: with dialFloorId_ 7, an end of call 5 returns false and an end of call 8 returns
    // true.
    return n > dialFloorId_;
}

void TLinphoneEvaluator::IncomingCallProcedure(const QByteArray& line)
{
    fx_.IncomingCall();
    fx_.PlayWave(QStringLiteral("ring.wav"), true);
    CallID_ringing = ExtractCallID(line);
    NoteCallId(CallID_ringing);
    // Example: TimeBeforeCall 25 gives a 35000 ms ring timer.
    fx_.StartRingTimer(RingIntervalMs(TimeBeforeCall));
    questionOpen_ = true;
    // A time-out left over from an earlier question must not make this one's "No" count as
    // unanswered.
    ringTimedOut_ = false;
    questionLine_ = line;
    fx_.OpenQuestion(CallID_ringing);
}

void TLinphoneEvaluator::AnswerQuestion(const QByteArray& callId, bool yes)
{
    // Answers for another id, or with no question open, are ignored.
    if (!questionOpen_ || callId != CallID_ringing)
        return;
    questionOpen_ = false;
    const QByteArray line = std::exchange(questionLine_, QByteArray());
    // The time-out flag is consumed, so it applies to this answer only.
    const bool timedOut = std::exchange(ringTimedOut_, false);
    fx_.StopRingTimer();
    if (yes)
        Journal.Answered(CallID_ringing);
    else
        Journal.Declined(CallID_ringing, timedOut);
    if (yes) {
        // A call in progress is hung up, by its connected id, before the new one is taken.
        if (InCallInProcess || OutCallInProcess) {
            SendCommand("terminate " + CallID_connected);
            InCallInProcess = false;
            OutCallInProcess = false;
        }
        fx_.IncomingCallAcepted(line);
        InCallInProcess = true;
        fx_.StopWave();
        // By its id: while another call rings too, linphonec refuses a plain "answer".
        SendCommand(CallID_ringing.isEmpty() ? QByteArray("answer") : "answer " + CallID_ringing);
        CallID_connected = CallID_ringing;
        answeredId_ = CallID_ringing;
        // The timing starts at the answer and is moved to the "connected" line when that line
        // comes.
        answeredAtMs_ = now();
        CallID_ringing.clear();
    } else {
        fx_.StopWave();
        // Declining hangs up only the ringing call, by its id.
        SendCommand("terminate " + CallID_ringing);
        bool ok = false;
        const qint64 n = CallID_ringing.toLongLong(&ok);
        if (ok)
            NoteNotOurCall(n);
        CallID_ringing.clear();
        // Declining a second ringing call leaves the call in progress as it is.
    }
    // Lines held behind the question are evaluated now, until another question opens.
    DrainBacklog();
}
