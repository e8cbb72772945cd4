// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "sip/EngineSupervisor.h"
#include "sip/LinphoneEvaluator.h"
#include "sip/LinphoneSetup.h"
#include "sip/LinphoneThread.h"
#include "sip/OutputLogFilter.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>

class QMessageBox;
class QTimer;

// The SIP call control: starts linphonec through the bridge 700 ms after creation, turns the operator's
// actions into command lines, evaluates linphonec's output on the GUI thread (TLinphoneEvaluator), asks the
// operator about incoming calls and reports through its signals. linphonec is supervised: when it ends or
// stops answering it is started again (TEngineSupervisor), and the account registered again. Lives on the
// GUI thread.
class TLinphoneControl : public QObject, private TLinphoneEffects
{
    Q_OBJECT
public:
    struct Options
    {
        QString DataFolder; // program data folder; empty: ProgramDataFolder()
        QString Program;    // linphonec to run; empty: beside the program, then PATH
        int StartDelayMs = 700;
        LinphoneListen Listen; // SipLocalAddress, SipLocalPort
    };

    static constexpr int kUnregisterPauseMs = 300; // lets the un-REGISTER leave before "quit"
    static constexpr int kQuitWaitMs = 1000; // linphonec ends within about 0.1 s after "quit", BYE included
    // The worker group that ends linphonec when the control goes, and the longest it takes.
    static constexpr const char* kStopGroup = "linphonec stop";
    static constexpr int kStopBoundMs = kUnregisterPauseMs + 2 * kQuitWaitMs;

    explicit TLinphoneControl(QObject* parent = nullptr);
    explicit TLinphoneControl(Options options, QObject* parent = nullptr);
    ~TLinphoneControl() override;

    // The main window's log; lines get "LINPHONE: " in front. Unset: lines are dropped.
    LogFn LogEvent;
    // Ends an unanswered incoming-call question (TimeBeforeCall x 1000 + 10000 ms).
    QTimer* RingTimer = nullptr;
    // The tone when the ring timer ends the question.
    std::function<void()> Beep;
    // The incoming-call question (not a lexicon item; replaceable by whoever translates it).
    QString QuestionText = QStringLiteral("Receive incoming Call ?");
    // The name of the station that calls, from the line announcing the call (empty: not known); the
    // question shows it.
    std::function<QString(const QByteArray& line)> CallerName;
    // The question has just been shown for the call its line announces, naming caller (may be empty).
    std::function<void(const QByteArray& line, const QString& caller)> QuestionShown;
    // The question's guard time has passed: it takes keys and clicks from now on.
    std::function<void(QMessageBox* question)> QuestionAnswerable;
    // The question has gone (answered, or closed with its call).
    std::function<void()> QuestionGone;
    // The question ignores keys and clicks this long after it is first drawn on the screen: a key meant for
    // another program, or a click already on its way, answers nothing.
    static constexpr int kQuestionGuardMs = 500;
    // Where linphonec is to listen, asked at each start; unset: Options::Listen.
    std::function<LinphoneListen()> ListenPlace;
    // Where the running (or last started) linphonec listens.
    LinphoneListen ListeningAt() const { return options_.Listen; }

    void Log(const QString& s) override;
    // Ends the control's work for good (also done when it is destroyed): the question closes unanswered,
    // and linphonec is ended by a worker of kStopGroup, which nobody waits for on this thread.
    void ShutDown();
    void AnwerCallButtonClick();
    // Dials vratnikIP (not registered) or CallPrefix + SIPaddres (registered); hangs up while a call runs.
    void CallButtonClick();
    void PSendCommandToLinphone(const QByteArray& s);
    void SetSendCommandToLinphone(const QByteArray& s) { PSendCommandToLinphone(s); }
    QByteArray SendCommandToLinphone() const { return {}; }
    // The ring timer's handler: closes the question as "No", beeps, stops the timer.
    void OnRingTimer();

    // Every call's outcome once it is final.
    TCallJournal& CallJournal() { return logic_.Journal; }

    // Call and registration state.
    bool OutCallInProcess() const { return logic_.OutCallInProcess; }
    bool InCallInProcess() const { return logic_.InCallInProcess; }
    bool SIPSucessfulyregistered() const { return logic_.SIPSucessfulyregistered; }
    QByteArray CallID_connected() const { return logic_.CallID_connected; }
    QByteArray CallID_ringing() const { return logic_.CallID_ringing; }
    QByteArray vratnikIP() const { return logic_.vratnikIP; }
    void SetVratnikIP(const QByteArray& address) { logic_.vratnikIP = address.left(255); }
    QByteArray SIPaddres() const { return logic_.SIPaddres; }
    void SetSIPaddres(const QByteArray& number) { logic_.SIPaddres = number.left(255); }
    QString CallPrefix() const { return logic_.CallPrefix; }
    void SetCallPrefix(const QString& prefix) { logic_.CallPrefix = prefix; }
    int TimeBeforeCall() const { return logic_.TimeBeforeCall; }
    void SetTimeBeforeCall(int seconds) { logic_.TimeBeforeCall = seconds; }

    // The running linphonec's process id, 0 when none runs.
    qint64 LinphonePid() const;
    QString DataFolder() const { return dataFolder_; }
    bool QuestionOpen() const { return logic_.QuestionOpen(); }
    // The open incoming-call question box (object name "IncomingCallQuestion"), null when none is shown.
    QMessageBox* Question() const { return question_; }
    // The operator asked for the question (the desktop notification's click): it comes to the front and
    // takes the keyboard.
    void BringQuestionToFront();
    // How often linphonec was started (the first start included).
    int EngineStarts() const { return supervisor_.Starts(); }
    // Test seam: the next incoming-call questions are answered with these, in order, without a box.
    void SetNextAnswer(bool yes) { nextAnswers_.push_back(yes); }

Q_SIGNALS:
    void OnInitializationSuccesful();
    void OnIncomingCall();
    void OnIncomingCallAcepted(const QByteArray& S);
    void OnError(const QByteArray& S);
    void OnSIPEvent(const QByteArray& S);

private:
    void LinphoneInitialization();
    void StartLinphoneThread();
    void LinhponeResponseEvalution(const QByteArray& s);
    void LinphoneErrorOutput(const QByteArray& s);
    // Ends linphonec without waiting: un-REGISTER, and "quit" after the pause on a worker.
    void ShutDownLinphone();
    void WatchLeftoverEnd(int checksLeft);
    void Supervise();
    void EngineEnded();
    void AnswerFromBox(QMessageBox* box, bool yes);

    // TLinphoneEffects
    void SendLine(const QByteArray& line, bool quiet) override;
    void AddSecret(const QByteArray& secret) override;
    void InitializationSuccesful() override;
    void Error(const QByteArray& s) override;
    void IncomingCall() override;
    void IncomingCallAcepted(const QByteArray& s) override;
    void SIPEvent(const QByteArray& s) override;
    void PlayWave(const QString& fileName, bool loop) override;
    void StopWave() override;
    void StartRingTimer(int intervalMs) override;
    void StopRingTimer() override;
    void OpenQuestion(const QByteArray& callId) override;
    void CloseQuestion() override;

    Options options_;
    QString dataFolder_;
    TLinphoneEvaluator logic_;
    std::shared_ptr<TLinphoneThread> LinphoneThread;
    QTimer* InitializationTimer = nullptr;
    QTimer* pollTimer_ = nullptr;
    QTimer* restartTimer_ = nullptr;
    TEngineSupervisor supervisor_;
    std::shared_ptr<TOutputLogFilter> logFilter_;
    bool engineDown_ = false; // linphonec has ended and is to be started again
    bool shuttingDown_ = false;
    QList<QByteArray> secrets_;
    std::deque<bool> nextAnswers_;
    QMessageBox* question_ = nullptr; // owned through deleteLater; cleared before it goes
    QByteArray questionId_;
};
