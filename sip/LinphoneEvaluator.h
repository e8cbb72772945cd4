#pragma once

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
    virtual void
    SendLine(const QByteArray& line) = 0; // one command line for linphonec (CR LF is added later)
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
    // The modal incoming-call question; true for Yes. May run a nested event loop.
    virtual bool AskIncomingCall() = 0;
};

// The call-control logic of linphonec, without process or window: evaluates linphonec's output (the texts of
// linphonec 3.x and what linphonec 5.1 prints instead), keeps the call and registration state and decides
// which commands go out. Every command passes through SendCommand.
//
// Output is evaluated in units: the complete lines a piece of output brings (a line cut across two pieces
// waits for its end), plus the prompts that stand without a line end. Within a unit the texts take effect in
// a fixed order: initialisation, port error, call ended, incoming calls, registration, "unregistered",
// outgoing call id.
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

    // A new linphonec process: its first prompt counts again, half-read lines are dropped.
    void Restart();

    void FeedStdout(const QByteArray& piece);
    void FeedStderr(const QByteArray& piece);

    void SendCommand(const QByteArray& command);
    void CallButtonClick();
    void AnwerCallButtonClick();

    // Registration polling; call a few times a second.
    void Tick();

    bool QuestionOpen() const { return questionOpen_; }
    // An account is registered or being registered (so "unregister" belongs before "quit").
    bool RegistrationActive() const;

    // The whole number behind "assigned id", empty when there is none.
    static QByteArray ExtractCallID(const QByteArray& s);
    // TimeBeforeCall x 1000 + 10000 ms, at least one second.
    static int RingIntervalMs(int timeBeforeCall);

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
        QByteArray Text;         // the same lines joined, each with its LF
        bool PromptSeen = false;
        bool PasswordPrompt = false;  // linphonec waits for a password now
        bool PasswordRefused = false; // a line of ours was taken as the password
    };

    qint64 now() const;
    Unit TakeUnit(QByteArray& buffer, const QByteArray& piece);
    bool IsOwnEcho(const QByteArray& line);
    void EvaluateStdout(const Unit& unit);
    void EvaluateStderr(const Unit& unit);
    void IncomingCallProcedure(const QByteArray& line);
    void EvaluateRegistration(const Unit& unit);
    void RegistrationSucceeded(const QByteArray& identity);
    void RegistrationFailed(const QByteArray& reason, RegPhase next);
    void DrainBacklog();
    void SendRaw(const QByteArray& wire);

    TLinphoneEffects& fx_;
    std::function<qint64()> clock_;

    QByteArray outBuffer_, errBuffer_;
    bool initialized_ = false;
    bool questionOpen_ = false;
    QList<QPair<bool, QByteArray>> backlog_; // (stdout?, piece) that came while the question was open
    std::deque<QByteArray> echoes_;          // commands sent whose echo has not come back yet
    QByteArray pendingAnswerId_;             // the call "answer" meant, in case linphonec wants an id
    // linphonec numbers calls upwards. The highest id seen, and the highest one before our last dial: an
    // end line of an older call must not end the call being dialled whose id is not known yet.
    qint64 highestCallId_ = 0;
    qint64 dialFloorId_ = 0;
    void NoteCallId(const QByteArray& id);
    bool EndsOurCall(const QByteArray& endLine) const;

    RegPhase phase_ = RegPhase::Idle;
    qint64 deadline_ = 0;
    qint64 nextPoll_ = 0;
    bool commandEchoed_ = false; // the echo of the last register/unregister came back
    QByteArray regCommandEcho_;
    QByteArray identity_;
    QByteArray password_;
};
