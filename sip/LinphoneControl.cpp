// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneControl.h"

#include "base/DataFolders.h"
#include "base/InstanceLock.h"
#include "base/StopFlag.h"
#include "base/Support.h"
#include "base/WorkerThreads.h"
#include "sip/LinphoneSetup.h"
#include "sip/UdpPortOwner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace {

// Calls its action once, at the first paint of the widget it filters, and then goes.
class TFirstPaint : public QObject
{
public:
    TFirstPaint(QObject* parent, std::function<void()> action) : QObject(parent), action_(std::move(action))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // action_ is emptied before it runs, so a later or nested paint cannot run it again.
        // deleteLater then removes the filter.
        if (event->type() == QEvent::Paint && action_) {
            std::exchange(action_, {})();
            deleteLater();
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
};
// Supervise runs at this tick: hang check, probe and the evaluator's Tick.
constexpr int kPollTickMs = 250;
// After the first look, a leftover is checked for about 200 ms more (20 × 10 ms) and then left.
constexpr int kLeftoverCheckMs = 10; // a leftover linphonec told to end is looked for again this often,
constexpr int kLeftoverChecks = 20;  // this many times
} // namespace

TLinphoneControl::TLinphoneControl(QObject* parent) : TLinphoneControl(Options(), parent) {}

TLinphoneControl::TLinphoneControl(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), logic_(*this)
{
    // The evaluator knows the port before the first start. Each start sets it again.
    logic_.SipPort = options_.Listen.Port;
    Beep = [] { QApplication::beep(); };
    try {
        dataFolder_ = options_.DataFolder.isEmpty() ? ProgramDataFolder() : options_.DataFolder;
        // An engine of this folder is a leftover only when no other running program holds the folder: a
        // live program's engine is never touched.
        if (TInstanceLock::HeldByAnotherProcess(dataFolder_))
            Log(QStringLiteral("Another running program holds the data folder: its linphonec is left alone"));
        else if (!FindLeftoverLinphonec(dataFolder_).isEmpty()) {
            Log(QStringLiteral("linphonec.exe found. try to kill it. "));
            TerminateLeftoverLinphonec(dataFolder_);
            WatchLeftoverEnd(kLeftoverChecks);
        }

        InitializationTimer = new QTimer(this);
        InitializationTimer->setInterval(options_.StartDelayMs);
        connect(InitializationTimer, &QTimer::timeout, this, &TLinphoneControl::LinphoneInitialization);
        InitializationTimer->start();

        RingTimer = new QTimer(this);
        // The ring timer is only set up here. The evaluator starts it through StartRingTimer.
        RingTimer->setInterval(TLinphoneEvaluator::RingIntervalMs(logic_.TimeBeforeCall));
        connect(RingTimer, &QTimer::timeout, this, &TLinphoneControl::OnRingTimer);

        // Single-shot, so each end of linphonec schedules exactly one new start, after the pause
        // from the supervisor.
        restartTimer_ = new QTimer(this);
        restartTimer_->setSingleShot(true);
        connect(restartTimer_, &QTimer::timeout, this, &TLinphoneControl::StartLinphoneThread);

        pollTimer_ = new QTimer(this);
        pollTimer_->setInterval(kPollTickMs);
        connect(pollTimer_, &QTimer::timeout, this, &TLinphoneControl::Supervise);
        pollTimer_->start();
    } catch (...) {
        // A failure part way through is only logged. Timers created before it stay in place.
        Log(QStringLiteral("ERROR set up: ") + CurrentExceptionText());
    }
}

TLinphoneControl::~TLinphoneControl()
{
    ShutDown();
}

void TLinphoneControl::ShutDown()
{
    // Set first, so that Supervise and StartLinphoneThread do nothing from now on, including a
    // restart timer that fires late.
    shuttingDown_ = true;
    if (RingTimer)
        RingTimer->stop();
    if (pollTimer_)
        pollTimer_->stop();
    // Program exit is no answer: the box goes, and nothing is answered or declined for it.
    CloseQuestion();
    ShutDownLinphone();
}

void TLinphoneControl::Supervise()
{
    // engineDown_ keeps an ended engine from being counted again on each tick while it waits for
    // its restart.
    if (shuttingDown_ || !LinphoneThread || engineDown_)
        return;
    if (LinphoneThread->Finished()) {
        EngineEnded();
        return;
    }
    const qint64 now = TLinphoneThread::SteadyNowMs();
    // The latest output time is fed in before the hang test, so output since the last send clears
    // the unanswered mark.
    supervisor_.Output(LinphoneThread->LastOutputMs());
    if (supervisor_.Hung(now)) {
        Log(QStringLiteral("linphonec does not answer any more: ending it"));
        // After the kill, a later tick finds the bridge finished and goes through EngineEnded to
        // restart it.
        LinphoneThread->KillChild();
        return;
    }
    // The empty line is sent quietly as a probe. If it gets no output within kHangMs, Hung reports
    // it.
    if (supervisor_.ShouldProbe(now))
        SendLine(QByteArray(), true);
    logic_.Tick();
}

void TLinphoneControl::EngineEnded()
{
    engineDown_ = true;
    // For example, an engine that dies 10 s after its first start waits 1000 ms. Its log line then
    // shows whole seconds, so "1 s".
    const int delay = supervisor_.Ended(TLinphoneThread::SteadyNowMs());
    Log(QStringLiteral("linphonec has ended; starting it again in %1 s").arg(delay / 1000));
    logic_.EngineEnded();
    restartTimer_->start(delay);
}

void TLinphoneControl::WatchLeftoverEnd(int checksLeft)
{
    if (FindLeftoverLinphonec(dataFolder_).isEmpty()) {
        Log(QStringLiteral("linphonec.exe succesfuly killed."));
        return;
    }
    // When the checks run out, the leftover is no longer watched and nothing more is logged.
    if (checksLeft > 0)
        QTimer::singleShot(kLeftoverCheckMs, this, [this, checksLeft] { WatchLeftoverEnd(checksLeft - 1); });
}

void TLinphoneControl::ShutDownLinphone()
{
    if (restartTimer_)
        restartTimer_->stop();
    if (!LinphoneThread)
        return;
    // Moving the bridge out leaves LinphoneThread null for the rest of the control. The worker's
    // captures keep the bridge alive.
    const std::shared_ptr<TLinphoneThread> bridge = std::move(LinphoneThread);
    const bool running = !bridge->Finished();
    // Without the un-REGISTER the registrar keeps sending calls to a dead contact for an hour.
    const bool unregistered =
        running && logic_.RegistrationActive() && bridge->WriteToInputPipe("unregister");
    // With its callbacks cut, no later output from the bridge reaches the evaluator or this
    // object.
    bridge->CutCallbacks();
    if (!running)
        return;
    // The pause for the un-REGISTER and linphonec's end are waited for on a worker; the program's exit
    // joins it (kStopGroup) before it stops the rest.
    auto stop = std::make_shared<StopFlag>();
    // The second lambda is the stop action for when the program exits. It ends the pause early
    // through the flag and kills the child.
    StartWorkerThread(
        [bridge, stop, unregistered] {
            if (unregistered)
                stop->WaitFor(kUnregisterPauseMs);
            bridge->WriteToInputPipe("quit");
            // "quit" gets kQuitWaitMs, and then a kill gets as long again. Together with the
            // pause, this is the kStopBoundMs bound.
            if (!bridge->WaitForEnd(kQuitWaitMs)) {
                LogToFile(QStringLiteral("LINPHONE: linphonec.exe found. try to kill it. "));
                bridge->KillChild();
                if (bridge->WaitForEnd(kQuitWaitMs))
                    LogToFile(QStringLiteral("LINPHONE: linphonec.exe succesfuly killed."));
            }
        },
        [bridge, stop] {
            *stop = true;
            bridge->KillChild();
        },
        kStopGroup);
}

void TLinphoneControl::Log(const QString& s)
{
    // Without a log target, lines are dropped and the filter never runs.
    if (!LogEvent)
        return;
    const QString line = QStringLiteral("LINPHONE: ") + s;
    try {
        LogEvent(line);
    } catch (...) {
        // The window's log failed: the line goes straight to the file, with why (no box: this runs
        // wherever linphonec's output is read).
        LogToFile(line + QStringLiteral(" (log: ") + CurrentExceptionText() + QLatin1Char(')'));
    }
}

void TLinphoneControl::LinphoneInitialization()
{
    InitializationTimer->stop();
    StartLinphoneThread();
}

void TLinphoneControl::StartLinphoneThread()
{
    if (shuttingDown_)
        return;
    engineDown_ = false;
    // Any earlier bridge is cut off and killed before a new one is made, so two linphonec never
    // feed the evaluator.
    if (LinphoneThread) {
        LinphoneThread->CutCallbacks();
        LinphoneThread->KillChild();
        LinphoneThread.reset();
    }
    try {
        Log(QStringLiteral("Start linphone thread. "));
        if (ListenPlace) {
            options_.Listen = ListenPlace();
            // Ports outside 1 to 65535 from ListenPlace fall back to 5060.
            if (options_.Listen.Port < 1 || options_.Listen.Port > 65535)
                options_.Listen.Port = 5060;
        }
        options_.Listen.Address = options_.Listen.Address.trimmed();
        // An address that UdpProcAddress cannot turn into a numeric form is cleared, and linphonec
        // then listens on every address.
        if (!options_.Listen.Address.isEmpty() && UdpProcAddress(options_.Listen.Address).isEmpty()) {
            Log(QStringLiteral("SipLocalAddress \"%1\" is no numeric IP address: linphonec listens on every "
                               "address")
                    .arg(options_.Listen.Address));
            options_.Listen.Address.clear();
        }
        logic_.SipPort = options_.Listen.Port;
        if (!options_.Listen.Address.trimmed().isEmpty() || options_.Listen.Port != 5060)
            Log(QStringLiteral("linphonec listens on %1 port %2")
                    .arg(options_.Listen.Address.trimmed().isEmpty() ? QStringLiteral("every address")
                                                                     : options_.Listen.Address.trimmed())
                    .arg(options_.Listen.Port));
        // A failure to prepare the folder is logged, but the start still goes ahead.
        if (QString error; !PrepareLinphoneHome(dataFolder_, options_.Listen, &error))
            Log(QStringLiteral("cannot prepare the linphonec folder ") + LinphoneHomeFolder(dataFolder_) +
                QStringLiteral(": ") + error);
        const QString program = options_.Program.isEmpty() ? FindLinphonecProgram() : options_.Program;
        LinphoneThread = TLinphoneThread::Create(LinphoneStartInfo(dataFolder_, program));
        // Every secret given so far is handed to each new bridge, so its logging hides them from
        // the first line.
        for (const QByteArray& secret : secrets_)
            LinphoneThread->AddSecret(secret);
        LinphoneThread->OnResponseEvent = [this](TLinphoneThread*, const QByteArray& s) {
            LinhponeResponseEvalution(s);
        };
        LinphoneThread->OnErrorOutput = [this](TLinphoneThread*, const QByteArray& s) {
            LinphoneErrorOutput(s);
        };
        LinphoneThread->LogEvent = [this](const QString& s) { Log(s); };
        // Each start gets a fresh filter. The lambda holds it by shared_ptr.
        logFilter_ = std::make_shared<TOutputLogFilter>();
        LinphoneThread->OutputLogFilter = [filter = logFilter_](const QByteArray& s) {
            return filter->Filter(s);
        };
        // The evaluator and supervisor are reset before Start, so the first output meets fresh
        // state.
        logic_.Restart();
        supervisor_.Started(TLinphoneThread::SteadyNowMs());
        LinphoneThread->Start();
    } catch (...) {
        Log(QStringLiteral("error 69245: TForm1.StartLinphoneThread ") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

qint64 TLinphoneControl::LinphonePid() const
{
    if (!LinphoneThread || LinphoneThread->Finished())
        return 0;
    // A negative child id is reported as 0.
    return qMax<qint64>(0, LinphoneThread->ChildPid());
}

void TLinphoneControl::LinhponeResponseEvalution(const QByteArray& s)
{
    logic_.FeedStdout(s);
}

void TLinphoneControl::LinphoneErrorOutput(const QByteArray& s)
{
    logic_.FeedStderr(s);
}

void TLinphoneControl::AnwerCallButtonClick()
{
    // With a box open, the answer goes through the box's finished handler, like a click on Yes.
    if (question_)
        question_->done(QMessageBox::Yes);
    else
        logic_.AnwerCallButtonClick();
}

void TLinphoneControl::CallButtonClick()
{
    logic_.CallButtonClick();
}

void TLinphoneControl::PSendCommandToLinphone(const QByteArray& s)
{
    logic_.SendCommand(s);
}

void TLinphoneControl::OnRingTimer()
{
    // The evaluator learns of the time-out before the question is closed as No. The final stop
    // makes the timer fire only once per start.
    logic_.RingTimedOut();
    if (question_)
        question_->done(QMessageBox::No);
    else if (logic_.QuestionOpen())
        logic_.AnswerQuestion(logic_.CallID_ringing, false);
    if (Beep)
        Beep();
    RingTimer->stop();
}

void TLinphoneControl::SendLine(const QByteArray& line, bool quiet)
{
    if (!LinphoneThread)
        return;
    // Only a line that was written marks a send, so a failed write cannot start the hang clock.
    if (LinphoneThread->WriteToInputPipe(line, quiet))
        supervisor_.Sent(TLinphoneThread::SteadyNowMs());
}

void TLinphoneControl::AddSecret(const QByteArray& secret)
{
    // The list holds each secret once. The running bridge is still given it.
    if (!secrets_.contains(secret))
        secrets_.append(secret);
    if (LinphoneThread)
        LinphoneThread->AddSecret(secret);
}

void TLinphoneControl::InitializationSuccesful()
{
    Q_EMIT OnInitializationSuccesful();
}

void TLinphoneControl::Error(const QByteArray& s)
{
    Q_EMIT OnError(s);
}

void TLinphoneControl::IncomingCall()
{
    Q_EMIT OnIncomingCall();
}

void TLinphoneControl::IncomingCallAcepted(const QByteArray& s)
{
    Q_EMIT OnIncomingCallAcepted(s);
}

void TLinphoneControl::SIPEvent(const QByteArray& s)
{
    Q_EMIT OnSIPEvent(s);
}

void TLinphoneControl::PlayWave(const QString& fileName, bool loop)
{
    ::PlayWave(fileName, loop);
}

void TLinphoneControl::StopWave()
{
    ::StopWave();
}

void TLinphoneControl::StartRingTimer(int intervalMs)
{
    RingTimer->setInterval(intervalMs);
    RingTimer->start();
}

void TLinphoneControl::StopRingTimer()
{
    RingTimer->stop();
}

void TLinphoneControl::OpenQuestion(const QByteArray& callId)
{
    // Any earlier question is closed unanswered before the new one.
    CloseQuestion();
    questionId_ = callId;
    if (!nextAnswers_.empty()) {
        const bool yes = nextAnswers_.front();
        nextAnswers_.pop_front();
        // A queued test answer is given on the next pass of the event loop, so the evaluator
        // finishes opening the question first.
        QTimer::singleShot(0, this, [this, callId, yes] { logic_.AnswerQuestion(callId, yes); });
        return;
    }
    // Not run modally in a loop of its own: linphonec's output goes on being read while the operator decides.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Information"), QuestionText,
                                QMessageBox::Yes | QMessageBox::No, qobject_cast<QWidget*>(parent()));
    box->setObjectName(QStringLiteral("IncomingCallQuestion"));
    // With CallerName unset or giving an empty name, the box shows no caller and nothing is
    // logged.
    const QString caller = CallerName ? CallerName(logic_.QuestionLine()) : QString();
    if (!caller.isEmpty()) {
        box->setInformativeText(caller);
        Log(QStringLiteral("incoming call %1 from \"%2\"").arg(QString::fromLocal8Bit(callId), caller));
    }
    box->setEscapeButton(QMessageBox::No);
    box->setWindowModality(Qt::ApplicationModal);
    question_ = box;
    // Closed from outside (rejected, or its window going away) it counts as no answer: "No".
    connect(box, &QDialog::finished, this, [this, box](int result) {
        if (question_ != box)
            return;
        disconnect(box, nullptr, this, nullptr);
        box->deleteLater();
        AnswerFromBox(box,
                      result == QMessageBox::Yes || box->clickedButton() == box->button(QMessageBox::Yes));
    });
    // A box destroyed without finishing counts as No. AnswerFromBox ignores it once finished has
    // already answered.
    connect(box, &QObject::destroyed, this, [this, box] { AnswerFromBox(box, false); });
    // On top, but the keyboard stays where the operator is typing: the question is shown without being
    // activated and, until kQuestionGuardMs has passed, refuses the keyboard focus (window managers give
    // focus to new windows unless they refuse it) and its buttons take no key or click. Afterwards a click
    // into it or the desktop notification gives it the keyboard.
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    const QList<QAbstractButton*> buttons = box->buttons();
    // The buttons stay disabled until the guard time has passed.
    for (QAbstractButton* b : buttons)
        b->setEnabled(false);
    // The guard time runs from the first time the question is drawn on the screen, not from the request to
    // show it: on a busy desktop the window may appear a good while later.
    auto* firstPaint = new TFirstPaint(box, [this, box] {
        // The box is the timer's context, so a box deleted during the guard time cancels it.
        QTimer::singleShot(kQuestionGuardMs, box, [this, box] {
            if (QWindow* window = box->windowHandle())
                window->setFlag(Qt::WindowDoesNotAcceptFocus, false);
            for (QAbstractButton* b : box->buttons())
                b->setEnabled(true);
            if (QAbstractButton* yes = box->button(QMessageBox::Yes))
                yes->setFocus();
            if (QuestionAnswerable && question_ == box)
                QuestionAnswerable(box);
        });
    });
    box->installEventFilter(firstPaint);
    // The filter installed above catches the first paint that this show produces.
    box->show();
    if (QuestionShown)
        QuestionShown(logic_.QuestionLine(), caller);
}

void TLinphoneControl::BringQuestionToFront()
{
    if (!question_)
        return;
    question_->show();
    question_->raise();
    question_->activateWindow();
}

void TLinphoneControl::AnswerFromBox(QMessageBox* box, bool yes)
{
    // The pointer is cleared before QuestionGone and AnswerQuestion, so a question opened from
    // them is not taken for this one.
    if (question_ != box)
        return;
    question_ = nullptr;
    if (QuestionGone)
        QuestionGone();
    // The id is copied, because AnswerQuestion may open a new question and overwrite questionId_.
    const QByteArray id = questionId_;
    logic_.AnswerQuestion(id, yes);
}

void TLinphoneControl::CloseQuestion()
{
    // The pointer is cleared and the box disconnected, so its later finished or destroyed signals
    // answer nothing.
    QMessageBox* box = std::exchange(question_, nullptr);
    if (!box)
        return;
    disconnect(box, nullptr, this, nullptr);
    box->hide();
    box->deleteLater();
    if (QuestionGone)
        QuestionGone();
}
