// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "sip/CallJournal.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <functional>

// What the call-control logic makes happen. TLinphoneControl carries these out with the bridge, timers,
// sounds and the question box; tests record them.
class TLinphoneEffects
{
public:
    virtual ~TLinphoneEffects() = default;
    // One command line for linphonec (CR LF is added later); quiet lines (status polls, probes) stay out of
    // the log.
    virtual void SendLine(const QByteArray& line, bool quiet) = 0;
    virtual void AddSecret(const QByteArray& secret) = 0; // never to appear in the log
    virtual void Log(const QString& message) = 0;         // the control puts "LINPHONE: " in front
    virtual void InitializationSuccesful() = 0;
    virtual void Error(const QByteArray& s) = 0;
    virtual void IncomingCall() = 0;
    virtual void IncomingCallAcepted(const QByteArray& s) = 0;
    virtual void SIPEvent(const QByteArray& s) = 0;
    virtual void PlayWave(const QString& fileName, bool loop) = 0;
    virtual void StopWave() = 0;
    virtual void StartRingTimer(int intervalMs) = 0;
    virtual void StopRingTimer() = 0;
    // The incoming-call question for call id: shown without waiting; its answer comes back through
    // TLinphoneEvaluator::AnswerQuestion. CloseQuestion takes it away unanswered (its call has ended).
    virtual void OpenQuestion(const QByteArray& callId) = 0;
    virtual void CloseQuestion() = 0;
};

// The call-control logic of linphonec, without process or window: evaluates linphonec's output (the texts of
// linphonec 3.x and what linphonec 5.1 prints instead), keeps the call and registration state and decides
// which commands go out. Every command passes through SendCommand.
//
// Output is evaluated line by line, in the order it arrived (a line cut across two pieces waits for its
// end); prompts that stand without a line end count too. Texts about calls are recognised only in the
// engine's own line shapes, so a caller's display name cannot pose as one, and the call id is the one at the
// end of the line.
//
// While the incoming-call question is open, output is still read: the end of a ringing call (the caller
// gives up, linphonec's own time-out, an error for that id) takes effect at once and takes its question
// away; everything else waits and is evaluated in order once the question is answered. Each incoming call
// keeps its id; the questions come one after another, each answering its own call.
//
// linphonec 5.1 prints nothing about registration, so after "register" the logic asks "status register"
// until the account is registered or the attempt has failed, and keeps asking at a slow pace while an
// account is registered, so that a lost registration is noticed.
class TLinphoneEvaluator
{
public:
    static constexpr int kFirstPollMs = 1000;     // after "register": the 401 round trip comes first
    static constexpr int kFastPollMs = 1000;      // while an attempt runs
    static constexpr int kSlowPollMs = 60000;     // while registered, or after a failure
    static constexpr int kAttemptLimitMs = 35000; // linphonec itself gives up after about 32 s
    static constexpr int kUnregisterLimitMs = 10000;
    // Output without a line end that grows past this is dropped (with one log line).
    static constexpr qsizetype kLineBudget = 64 * 1024;
    // The output held while a question is open: lines past either budget are dropped (with one log line).
    static constexpr int kBacklogMaxLines = 1000;
    static constexpr qsizetype kBacklogMaxBytes = 256 * 1024;
    // A station's TIME_BEFORE_CALL counts within 0 .. this many seconds.
    static constexpr int kTimeBeforeCallMaxS = 120;
    // The newest calls that were not ours (declined, ended while ringing) that are remembered.
    static constexpr int kNotOurCallsKept = 64;

    // clockMs: a monotonic clock in milliseconds (tests drive their own).
    explicit TLinphoneEvaluator(TLinphoneEffects& effects, std::function<qint64()> clockMs = {});

    // Call and registration state, under the names the main window knows.
    bool OutCallInProcess = false;
    bool InCallInProcess = false;
    bool SIPSucessfulyregistered = false;
    QByteArray CallID_connected;
    QByteArray CallID_ringing;
    QByteArray vratnikIP; // at most 255 characters
    QByteArray SIPaddres; // at most 255 characters
    QString CallPrefix;
    int TimeBeforeCall = 25;
    // linphonec's SIP port (SipLocalPort): the port its bind errors name.
    int SipPort = 5060;
    // Every call's outcome once it is final (the history's source).
    TCallJournal Journal;

    // The linphonec process has gone: calls and their question are over, the registration with it.
    void EngineEnded();
    // A new linphonec process: its first prompt counts again, half-read lines are dropped. An account that
    // was registered (or being registered) is registered again once the new process is ready.
    void Restart();

    void FeedStdout(const QByteArray& piece);
    void FeedStderr(const QByteArray& piece);

    void SendCommand(const QByteArray& command);
    void CallButtonClick();
    // The operator's answer to the question for callId; answers for a question that is no longer open
    // (its call ended, or it was answered already) are ignored.
    void AnswerQuestion(const QByteArray& callId, bool yes);
    // The ring timer ran out: the open question's "No" counts as unanswered, not as declined.
    void RingTimedOut() { ringTimedOut_ = true; }
    // The operator takes the ringing call (or, with no question open, sends "answer").
    void AnwerCallButtonClick();

    // Registration polling; call a few times a second.
    void Tick();

    bool QuestionOpen() const { return questionOpen_; }
    // The line that announced the call the open question is about.
    QByteArray QuestionLine() const { return questionLine_; }
    // Questions waiting behind the open one.
    int QueuedCalls() const;
    // An account is registered or being registered (so "unregister" belongs before "quit").
    bool RegistrationActive() const;

    // The call id of a line "... assigned id <n>": the number of the last "assigned id" on the line, so that
    // a display name holding the words changes nothing. Empty when there is none.
    static QByteArray ExtractCallID(const QByteArray& s);
    // TimeBeforeCall x 1000 + 10000 ms, with TimeBeforeCall taken within 0 .. kTimeBeforeCallMaxS.
    static int RingIntervalMs(int timeBeforeCall);
    // Lines and bytes held behind the open question; the calls remembered as not ours.
    int BacklogLines() const { return backlogLines_; }
    qsizetype BacklogBytes() const { return backlogBytes_; }
    int NotOurCalls() const { return int(notOurCalls_.size()); }

private:
    enum class RegPhase
    {
        Idle,
        Attempting,
        Registered,
        Rechecking,
        Failed,
        Unregistering
    };
    struct Unit
    {
        QList<QByteArray> Lines; // complete lines, prompts taken off, our own echoes left out
        bool PromptSeen = false;
        bool PasswordPrompt = false;  // linphonec waits for a password now
        bool PasswordRefused = false; // a line of ours was taken as the password
    };
    struct LineBuffer
    {
        QByteArray Data;
        bool Dropping = false; // the rest of an over-long line is dropped up to its end
    };

    qint64 now() const;
    Unit TakeUnit(LineBuffer& buffer, const QByteArray& piece);
    bool IsOwnEcho(const QByteArray& line);
    void EvaluateStdout(const Unit& unit);
    void EvaluateStderr(const Unit& unit);
    bool IsPortError(const QByteArray& line) const;
    // Evaluates lines in order until a question opens; the rest waits in the backlog.
    void EvaluateLines(const QList<QByteArray>& lines);
    void EvaluateGroupTexts(const QByteArray& text);
    void HoldWhileAsking(const QList<QByteArray>& lines);
    bool EndsRingingCall(const QByteArray& line);
    void IncomingCallProcedure(const QByteArray& line);
    void CloseQuestionOfEndedCall();
    void EvaluateRegistration(const QList<QByteArray>& lines, const QByteArray& text, bool passwordTrouble);
    void RegistrationSucceeded(const QByteArray& identity);
    void RegistrationFailed(const QByteArray& reason, RegPhase next);
    void DrainBacklog();
    void SendRaw(const QByteArray& wire, bool quiet = false);

    TLinphoneEffects& fx_;
    std::function<qint64()> clock_;

    LineBuffer outBuffer_, errBuffer_;
    bool initialized_ = false;
    bool restarted_ = false; // a new process after one that ended: register again when it is ready
    bool questionOpen_ = false;
    bool ringTimedOut_ = false;
    QByteArray questionLine_;          // the line that announced the call asked about
    QList<QList<QByteArray>> backlog_; // groups of lines that came while a question was open
    QList<qint64> notOurCalls_;        // incoming calls declined or ended while ringing
    int backlogLines_ = 0;
    qsizetype backlogBytes_ = 0;
    bool backlogFull_ = false; // the budget was reached; told once until the backlog is empty again
    void CountBacklog();
    void NoteNotOurCall(qint64 id);
    std::deque<QByteArray> echoes_; // commands sent whose echo has not come back yet
    // linphonec numbers calls upwards. The highest id seen, and the highest one before our last dial: an
    // end line of an older call must not end the call being dialled whose id is not known yet.
    qint64 highestCallId_ = 0;
    // The incoming call the operator answered last and when it was answered, then connected (-1: none): its
    // end with "No error" right after that means another workstation took it at the same moment.
    QByteArray answeredId_;
    qint64 answeredAtMs_ = -1;
    qint64 dialFloorId_ = 0;
    void NoteCallId(const QByteArray& id);
    bool EndsOurCall(const QByteArray& endLine) const;

    RegPhase phase_ = RegPhase::Idle;
    qint64 deadline_ = 0;
    qint64 nextPoll_ = 0;
    bool commandEchoed_ = false; // the echo of the last register/unregister came back
    QByteArray regCommandEcho_;
    QByteArray identity_;
    QByteArray registerCommand_; // the last "register" command, while the account is wanted
};
