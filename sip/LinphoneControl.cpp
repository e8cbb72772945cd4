#include "sip/LinphoneControl.h"

#include "app/DataFolders.h"
#include "app/Support.h"
#include "sip/LinphoneSetup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace {
constexpr int kPollTickMs = 250;
constexpr int kUnregisterPauseMs = 300; // lets the un-REGISTER leave before "quit"
constexpr int kQuitWaitMs = 1000;       // linphonec ends within about 0.1 s after "quit", BYE included
} // namespace

TLinphoneControl::TLinphoneControl(QObject* parent) : TLinphoneControl(Options(), parent) {}

TLinphoneControl::TLinphoneControl(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), logic_(*this)
{
    Beep = [] { QApplication::beep(); };
    try {
        dataFolder_ = options_.DataFolder.isEmpty() ? ProgramDataFolder() : options_.DataFolder;
        if (!FindLeftoverLinphonec(dataFolder_).isEmpty()) {
            Log(QStringLiteral("linphonec.exe found. try to kill it. "));
            TerminateLeftoverLinphonec(dataFolder_);
            for (int i = 0; i < 20 && !FindLeftoverLinphonec(dataFolder_).isEmpty(); ++i)
                QThread::msleep(10);
            if (FindLeftoverLinphonec(dataFolder_).isEmpty())
                Log(QStringLiteral("linphonec.exe succesfuly killed."));
        }

        InitializationTimer = new QTimer(this);
        InitializationTimer->setInterval(options_.StartDelayMs);
        connect(InitializationTimer, &QTimer::timeout, this, &TLinphoneControl::LinphoneInitialization);
        InitializationTimer->start();

        RingTimer = new QTimer(this);
        RingTimer->setInterval(TLinphoneEvaluator::RingIntervalMs(logic_.TimeBeforeCall));
        connect(RingTimer, &QTimer::timeout, this, &TLinphoneControl::OnRingTimer);

        pollTimer_ = new QTimer(this);
        pollTimer_->setInterval(kPollTickMs);
        connect(pollTimer_, &QTimer::timeout, this, [this] {
            if (LinphoneThread && !LinphoneThread->Finished())
                logic_.Tick();
        });
        pollTimer_->start();
    } catch (...) {
    }
}

TLinphoneControl::~TLinphoneControl()
{
    if (RingTimer)
        RingTimer->stop();
    if (question_)
        question_->done(QMessageBox::No);
    ShutDownLinphone();
}

void TLinphoneControl::ShutDownLinphone()
{
    if (!LinphoneThread)
        return;
    const std::shared_ptr<TLinphoneThread> bridge = std::move(LinphoneThread);
    if (!bridge->Finished()) {
        // Without the un-REGISTER the registrar keeps sending calls to a dead contact for an hour.
        if (logic_.RegistrationActive() && bridge->WriteToInputPipe("unregister"))
            QThread::msleep(kUnregisterPauseMs);
        bridge->WriteToInputPipe("quit");
    }
    bridge->Detach();
    if (!bridge->WaitForEnd(kQuitWaitMs)) {
        Log(QStringLiteral("linphonec.exe found. try to kill it. "));
        bridge->KillChild();
        if (bridge->WaitForEnd(kQuitWaitMs))
            Log(QStringLiteral("linphonec.exe succesfuly killed."));
    }
}

void TLinphoneControl::Log(const QString& s)
{
    if (!LogEvent)
        return;
    const QString line = QStringLiteral("LINPHONE: ") + s;
    try {
        LogEvent(line);
    } catch (...) {
        QMessageBox::information(nullptr, QStringLiteral("Information"), line);
    }
}

void TLinphoneControl::LinphoneInitialization()
{
    InitializationTimer->stop();
    StartLinphoneThread();
}

void TLinphoneControl::StartLinphoneThread()
{
    if (LinphoneThread) {
        LinphoneThread->Detach();
        LinphoneThread->KillChild();
        LinphoneThread.reset();
    }
    try {
        Log(QStringLiteral("Start linphone thread. "));
        if (!PrepareLinphoneHome(dataFolder_))
            Log(QStringLiteral("cannot prepare the linphonec folder ") + LinphoneHomeFolder(dataFolder_));
        const QString program = options_.Program.isEmpty() ? FindLinphonecProgram() : options_.Program;
        LinphoneThread = TLinphoneThread::Create(LinphoneStartInfo(dataFolder_, program));
        for (const QByteArray& secret : secrets_)
            LinphoneThread->AddSecret(secret);
        LinphoneThread->OnResponseEvent = [this](TLinphoneThread*, const QByteArray& s) {
            LinhponeResponseEvalution(s);
        };
        LinphoneThread->OnErrorOutput = [this](TLinphoneThread*, const QByteArray& s) {
            LinphoneErrorOutput(s);
        };
        LinphoneThread->LogEvent = [this](const QString& s) { Log(s); };
        logic_.Restart();
        LinphoneThread->Start();
    } catch (...) {
        Log(QStringLiteral("error 69245: TForm1.StartLinphoneThread "));
    }
}

qint64 TLinphoneControl::LinphonePid() const
{
    if (!LinphoneThread || LinphoneThread->Finished())
        return 0;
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
    if (question_)
        question_->done(QMessageBox::No);
    if (Beep)
        Beep();
    RingTimer->stop();
}

void TLinphoneControl::SendLine(const QByteArray& line)
{
    if (LinphoneThread)
        LinphoneThread->WriteToInputPipe(line);
}

void TLinphoneControl::AddSecret(const QByteArray& secret)
{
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

bool TLinphoneControl::AskIncomingCall()
{
    if (!nextAnswers_.empty()) {
        const bool yes = nextAnswers_.front();
        nextAnswers_.pop_front();
        return yes;
    }
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), QuestionText,
                    QMessageBox::Yes | QMessageBox::No, qobject_cast<QWidget*>(parent()));
    box.setObjectName(QStringLiteral("IncomingCallQuestion"));
    box.setEscapeButton(QMessageBox::No);
    question_ = &box;
    const int result = box.exec();
    question_ = nullptr;
    return result == QMessageBox::Yes;
}
