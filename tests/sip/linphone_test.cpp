// SPDX-License-Identifier: GPL-3.0-or-later
// The call control with the real linphonec, on loopback, with a second linphonec as the door station and
// kamailio as the SIP server.
#include "sip/LinphoneControl.h"
#include "sip/LinphoneSetup.h"
#include "sip/SipPortConflict.h"

#include "SipPeers.h"
#include "base/Support.h"
#include "base/WorkerThreads.h"
#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <iostream>

#include <mutex>

using sippeers::PortHolder;
using sippeers::ProcessAlive;
using sippeers::Registrar;
using sippeers::Station;
using testsupport::WaitFor;

namespace {

// Records each play and stop as a string. Every access to calls goes through m, so all() can read
// the list while play or stop run on another thread.
class RecordingPlayer : public WavePlayer
{
public:
    void play(const QString& path, bool loop) override
    {
        std::lock_guard l(m);
        // Only the file name is kept, and a looping play shows its flag as 1, as in
        // "play:ring.wav:1".
        calls << QString("play:%1:%2").arg(QFileInfo(path).fileName()).arg(loop);
    }
    void stop() override
    {
        std::lock_guard l(m);
        calls << "stop";
    }
    QStringList all()
    {
        std::lock_guard l(m);
        // A copy is returned under the lock, so the caller's list cannot change afterwards.
        return calls;
    }
    std::mutex m;
    QStringList calls;
};

// The program's side: a TLinphoneControl in a private data folder, with every line and event recorded.
struct Program
{
    // Supplies the data folder the control and its factory file use.
    testsupport::ScopedDataDirs dirs;
    std::unique_ptr<TLinphoneControl> control;
    QStringList log;
    // Counts of OnInitializationSuccesful, OnIncomingCall and Beep, compared by the tests.
    int inits = 0, incoming = 0, beeps = 0;
    QList<QByteArray> accepted, errors, sipEvents;
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    // The player that was set before, put back in the destructor.
    std::shared_ptr<WavePlayer> previousPlayer;

    explicit Program(QObject* parent = nullptr)
    {
        // The recorder is installed before the control exists, so every ring sound goes to it.
        previousPlayer = SetWavePlayer(player);
        // The loopback factory settings are written before the control starts, so linphonec reads
        // them at start.
        sippeers::WriteLoopbackFactoryConfig(LinphoneFactoryFile(dirs.dataDir()));
        TLinphoneControl::Options options;
        options.DataFolder = dirs.dataDir();
        // A short start delay so that linphonec starts soon after construction.
        options.StartDelayMs = 50;
        control = std::make_unique<TLinphoneControl>(options, parent);
        control->LogEvent = [this](const QString& s) { log << s; };
        control->Beep = [this] { ++beeps; };
        QObject::connect(control.get(), &TLinphoneControl::OnInitializationSuccesful, [this] { ++inits; });
        QObject::connect(control.get(), &TLinphoneControl::OnIncomingCall, [this] { ++incoming; });
        QObject::connect(control.get(), &TLinphoneControl::OnIncomingCallAcepted,
                         [this](const QByteArray& s) { accepted << s; });
        QObject::connect(control.get(), &TLinphoneControl::OnError,
                         [this](const QByteArray& s) { errors << s; });
        QObject::connect(control.get(), &TLinphoneControl::OnSIPEvent,
                         [this](const QByteArray& s) { sipEvents << s; });
    }
    ~Program()
    {
        // Order matters. Destroying the control starts the worker that ends linphonec. JoinWorkers
        // waits for that group, within kStopBoundMs. The previous player is restored only after
        // that, once nothing can play to the recorder.
        control.reset();
        // linphonec is ended by a worker; the program's exit waits for it the same way.
        JoinWorkers(TLinphoneControl::kStopGroup, TLinphoneControl::kStopBoundMs);
        SetWavePlayer(previousPlayer);
    }
    bool Ready()
    {
        // Waits up to 10 s for the first initialisation signal.
        return WaitFor([this] { return inits > 0; }, 10000);
    }
    bool Logged(const QString& text, int ms = 10000)
    {
        // Polls until any log line contains text; the default wait is 10 s.
        return WaitFor([&] { return log.filter(text).size() > 0; }, ms);
    }
    QString AllLog() const { return log.join("\n"); }
};

QMessageBox* OpenQuestion()
{
    // Only a modal QMessageBox named "IncomingCallQuestion" counts; any other modal widget gives
    // nullptr.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return box && box->objectName() == "IncomingCallQuestion" ? box : nullptr;
}

TEST(LinphoneControl, StartsInAPrivateHomeAndQuits)
{
    qint64 pid = 0;
    QString home;
    {
        Program p;
        ASSERT_TRUE(p.Ready()) << p.AllLog().toStdString();
        EXPECT_EQ(p.inits, 1);
        pid = p.control->LinphonePid();
        ASSERT_GT(pid, 0);
        home = LinphoneHomeFolder(p.dirs.dataDir());
        // The home folder must not be readable by group or others, nor enterable by others.
        EXPECT_EQ(QFileInfo(home).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        EXPECT_TRUE(QFileInfo::exists(home + "/.local/share/linphone/linphone.db"));
        const QByteArray environ = testsupport::ReadFile(QString("/proc/%1/environ").arg(pid));
        // The trailing '\0' ends the environment entry, so a longer HOME that merely starts with
        // this path would not match.
        EXPECT_TRUE(environ.contains("HOME=" + QFile::encodeName(home) + '\0'));
        // The site's fixed settings are read: here they keep linphonec on 127.0.0.1.
        const QByteArray cmdline = testsupport::ReadFile(QString("/proc/%1/cmdline").arg(pid));
        // cmdline arguments are NUL-separated, so "-b" followed by NUL and the factory file path
        // means that file is passed with -b.
        EXPECT_TRUE(cmdline.contains(QByteArray("-b\0", 3) +
                                     QFile::encodeName(LinphoneFactoryFile(p.dirs.dataDir()))));
        // Checked in the kernel's UDP socket table.
        EXPECT_TRUE(testsupport::ReadFile("/proc/net/udp").contains("0100007F:13C4"));
        // linphonec answers a command: UDP 5060 is its SIP port.
        p.control->PSendCommandToLinphone("ports");
        ASSERT_TRUE(p.Logged("sip port = 5060")) << p.AllLog().toStdString();
        // The thread's start line comes first. Every command sent, even the empty one, is logged
        // with ">>>" and "\r\n".
        EXPECT_EQ(p.log.first(), "LINPHONE: Start linphone thread. ");
        EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>\r\n"));
        EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: starting linphonec "));
        EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>ports\r\n"));
    }
    // Destroyed: "quit" went out and linphonec ended.
    EXPECT_FALSE(ProcessAlive(pid));
}

TEST(LinphoneControl, PeerToPeerCallAnsweredThenStationHangsUp)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());

    // Yes is preset, so the question is answered without a click.
    p.control->SetNextAnswer(true);
    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return !p.accepted.isEmpty(); }, 10000)) << p.AllLog().toStdString();
    EXPECT_EQ(p.incoming, 1);
    EXPECT_TRUE(p.accepted.first().contains("sip:door1@127.0.0.1")) << p.accepted.first().constData();
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>answer 1\r\n"));
    EXPECT_TRUE(p.control->InCallInProcess());
    EXPECT_EQ(p.control->CallID_connected(), "1");
    ASSERT_TRUE(station.WaitFor("connected."));
    // One looping ring played, then stopped when the call was answered.
    EXPECT_EQ(p.player->all(), QStringList({"play:ring.wav:1", "stop"}));

    station.Send("terminate");
    // The station's hang-up clears the incoming flag; the outgoing flag stays clear too.
    ASSERT_TRUE(WaitFor([&] { return !p.control->InCallInProcess(); }, 10000)) << p.AllLog().toStdString();
    EXPECT_FALSE(p.control->OutCallInProcess());
    EXPECT_TRUE(p.Logged("ended (No error)."));
}

TEST(LinphoneControl, DeclinedCall)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());

    // No is preset, so the call is declined with its id.
    p.control->SetNextAnswer(false);
    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(p.Logged(">>>terminate 1\r\n")) << p.AllLog().toStdString();
    ASSERT_TRUE(station.WaitFor("Call 1 with sip:101@127.0.0.1")) << station.AllOutput().constData();
    EXPECT_TRUE(p.accepted.isEmpty());
    EXPECT_FALSE(p.control->InCallInProcess());
    EXPECT_TRUE(p.control->CallID_ringing().isEmpty());
    EXPECT_EQ(p.player->all(), QStringList({"play:ring.wav:1", "stop"}));
}

TEST(LinphoneControl, RingTimerClosesTheQuestionAsNoWithABeep)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());
    // The probe polls every 50 ms, because the question may close before the wait below returns.
    p.control->SetTimeBeforeCall(0); // 10 s instead of 35 s (a station's time counts within 0 .. 120 s)

    bool sawQuestion = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { sawQuestion = sawQuestion || OpenQuestion(); });
    probe.start(50);
    station.Send("call sip:101@127.0.0.1");
    // Up to 25 s are allowed for the 10 s timer to fire and decline call 1.
    ASSERT_TRUE(p.Logged(">>>terminate 1\r\n", 25000)) << p.AllLog().toStdString();
    EXPECT_TRUE(sawQuestion);
    // The timer's No is signalled by exactly one beep.
    EXPECT_EQ(p.beeps, 1);
    EXPECT_FALSE(p.control->RingTimer->isActive());
    EXPECT_EQ(p.control->RingTimer->interval(), 10000);
    EXPECT_TRUE(p.accepted.isEmpty());
    EXPECT_EQ(OpenQuestion(), nullptr);
}

TEST(LinphoneControl, TwoStationsRingingAtOnceEachAnsweredByItsId)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station door1(5062, "door1"), door2(5064, "door2");
    ASSERT_TRUE(door1.Start());
    ASSERT_TRUE(door2.Start());

    door1.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([] { return OpenQuestion() != nullptr; }, 10000)) << p.AllLog().toStdString();
    // QPointer, because the box is deleted after its click and must read as null then.
    QPointer<QMessageBox> first = OpenQuestion();
    door2.Send("call sip:101@127.0.0.1");
    // The output is still read while the question is open: door2's call is known, its question waits.
    ASSERT_TRUE(
        WaitFor([&] { return p.control->QuestionOpen() && p.AllLog().contains("assigned id 2"); }, 10000))
        << p.AllLog().toStdString();
    // The second question has not been shown yet, so OnIncomingCall has fired only once.
    EXPECT_EQ(p.incoming, 1);
    EXPECT_EQ(OpenQuestion(), first.data());

    // Yes on the first answers call 1 by its id at once, while door2 still rings. The question takes
    // clicks once its first half second is over.
    ASSERT_TRUE(WaitFor([&] { return first && first->button(QMessageBox::Yes)->isEnabled(); }, 5000));
    first->button(QMessageBox::Yes)->click();
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>answer 1\r\n")) << p.AllLog().toStdString();
    // Waits for a box other than the first one: door2's question.
    ASSERT_TRUE(WaitFor([&] { return OpenQuestion() != nullptr && OpenQuestion() != first.data(); }, 5000));
    QPointer<QMessageBox> second = OpenQuestion();
    ASSERT_TRUE(door1.WaitFor("connected.")) << door1.AllOutput().constData();
    EXPECT_TRUE(second) << "door2's question is still open while door1 talks";
    EXPECT_EQ(p.incoming, 2);
    ASSERT_EQ(p.accepted.size(), 1);
    EXPECT_TRUE(p.accepted.first().contains("sip:door1@127.0.0.1"));
    // Answering by id keeps linphonec from reporting several calls.
    EXPECT_FALSE(p.log.filter("Multiple calls").size() > 0);

    // Yes on the second: the call with door1 ends, door2's call is taken.
    ASSERT_TRUE(WaitFor([&] { return second && second->button(QMessageBox::Yes)->isEnabled(); }, 5000));
    second->button(QMessageBox::Yes)->click();
    // door1's call is terminated before door2's is answered.
    EXPECT_TRUE(p.Logged(">>>terminate 1\r\n"));
    EXPECT_TRUE(p.Logged(">>>answer 2\r\n"));
    ASSERT_TRUE(door2.WaitFor("connected.")) << p.AllLog().toStdString();
    EXPECT_TRUE(door1.WaitFor("ended (No error)."));
    ASSERT_EQ(p.accepted.size(), 2);
    EXPECT_TRUE(p.accepted.last().contains("sip:door2@127.0.0.1"));
    EXPECT_EQ(p.control->CallID_connected(), "2");
    EXPECT_TRUE(p.control->InCallInProcess());
    door2.Send("terminate");
    ASSERT_TRUE(WaitFor([&] { return !p.control->InCallInProcess(); }, 10000)) << p.AllLog().toStdString();
    EXPECT_EQ(OpenQuestion(), nullptr);
}

// The visitor gives up while the operator is still asked: the question goes by itself, nothing is answered.
TEST(LinphoneControl, CallerCancelsWhileTheQuestionIsOpen)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());

    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([] { return OpenQuestion() != nullptr; }, 10000)) << p.AllLog().toStdString();
    QPointer<QMessageBox> box = OpenQuestion();
    station.Mark();
    station.Send("terminate");
    ASSERT_TRUE(station.WaitFor("ended")) << station.AllOutput().constData();
    // Timed from the moment the station reports the end.
    QElapsedTimer sinceEnd;
    sinceEnd.start();
    ASSERT_TRUE(WaitFor([&] { return !box || !box->isVisible(); }, 5000));
    const qint64 closedAfter = sinceEnd.elapsed();
    // The box must go within 1 s of the call's end.
    EXPECT_LT(closedAfter, 1000) << "the question stayed " << closedAfter << " ms after the call's end";
    EXPECT_FALSE(p.control->QuestionOpen());
    EXPECT_FALSE(p.control->RingTimer->isActive());
    EXPECT_EQ(p.player->all(), QStringList({"play:ring.wav:1", "stop"}));
    EXPECT_TRUE(p.Logged("ended (Not answered)."));
    // Nothing is answered or declined for it, also not later.
    WaitFor([] { return false; }, 500);
    for (const QString& line : p.log) {
        EXPECT_FALSE(line.contains(">>>answer")) << line.toStdString();
        EXPECT_FALSE(line.contains(">>>terminate")) << line.toStdString();
    }
    EXPECT_TRUE(p.accepted.isEmpty());
    EXPECT_FALSE(p.control->InCallInProcess());
    EXPECT_EQ(OpenQuestion(), nullptr);
}

// The question closed from outside (rejected, deleted, its window going away) counts as no answer: the call
// is declined once, nothing is answered for it later, nothing is freed twice.
TEST(LinphoneControl, QuestionClosedFromOutside)
{
    // The window becomes the control's parent, and so the question box's parent.
    auto* window = new QWidget;
    Program p(window);
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());

    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([] { return OpenQuestion() != nullptr; }, 10000)) << p.AllLog().toStdString();
    QPointer<QMessageBox> box = OpenQuestion();
    EXPECT_EQ(box->parent(), window);
    // Rejecting counts as No: "terminate 1" is logged at once.
    box->reject();
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>terminate 1\r\n")) << p.AllLog().toStdString();
    EXPECT_FALSE(p.control->QuestionOpen());
    // Runs the pending deferred deletions, so the box's deletion has taken effect by the next
    // line.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(box.isNull()) << "the box is deleted";
    ASSERT_TRUE(station.WaitFor("Call 1 with sip:101@127.0.0.1")) << station.AllOutput().constData();

    // The next call's box is deleted outright, as its parent would when it goes.
    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([] { return OpenQuestion() != nullptr; }, 10000)) << p.AllLog().toStdString();
    // A box deleted outright also declines its call.
    delete OpenQuestion();
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>terminate 2\r\n")) << p.AllLog().toStdString();
    EXPECT_FALSE(p.control->QuestionOpen());
    ASSERT_TRUE(station.WaitFor("Call 2 with sip:101@127.0.0.1")) << station.AllOutput().constData();

    // A third call's question is open when the window goes, with the control in it.
    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([] { return OpenQuestion() != nullptr; }, 10000)) << p.AllLog().toStdString();
    const qint64 pid = p.control->LinphonePid();
    // The window deletes its child control. Releasing keeps the unique_ptr from deleting it a
    // second time, and the Program destructor then resets an empty pointer.
    p.control.release(); // owned by the window from here on
    delete window;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Waits for the stop worker before the process check.
    JoinWorkers(TLinphoneControl::kStopGroup, TLinphoneControl::kStopBoundMs);
    EXPECT_EQ(OpenQuestion(), nullptr);
    EXPECT_FALSE(ProcessAlive(pid)) << "linphonec was stopped with the control";
    EXPECT_TRUE(p.accepted.isEmpty());
    EXPECT_TRUE(p.log.filter(">>>answer").isEmpty());
}

// linphonec ends an unanswered incoming call by itself (after 30 s with a linphonec as the caller, about 21 s
// with others), before the question's 35 s: the shorter one holds.
TEST(LinphoneControl, EnginesOwnTimeOutClosesTheQuestion)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());
    // The default ring timer is 35 s.
    EXPECT_EQ(p.control->RingTimer->interval(), 35000);

    QElapsedTimer ringing;
    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([] { return OpenQuestion() != nullptr; }, 10000)) << p.AllLog().toStdString();
    ringing.start();
    // The question must go before 34 s, so the ring timer cannot be what closed it.
    ASSERT_TRUE(WaitFor([] { return OpenQuestion() == nullptr; }, 34000)) << p.AllLog().toStdString();
    const qint64 asked = ringing.elapsed();
    EXPECT_LT(asked, 34000);
    // Either end form of linphonec is accepted for call 1.
    EXPECT_TRUE(QRegularExpression("Call 1 with sip:door1@127\\.0\\.0\\.1 (error|ended \\(.*\\))\\.")
                    .match(p.AllLog())
                    .hasMatch())
        << p.AllLog().toStdString();
    EXPECT_TRUE(p.Logged("incoming call 1 ended before it was answered"));
    EXPECT_EQ(p.beeps, 0) << "the ring timer did not fire";
    EXPECT_FALSE(p.control->RingTimer->isActive());
    // The engine ended the call, so the program sent neither a decline nor an answer.
    EXPECT_TRUE(p.log.filter(">>>terminate").isEmpty());
    EXPECT_TRUE(p.log.filter(">>>answer").isEmpty());
    std::cout << "linphonec ended the unanswered call after " << asked << " ms\n";
}

// linphonec killed while idle and during a call: it is started again, registers again, and calls work.
TEST(LinphoneControl, KilledEngineIsStartedAgainAndRegistersAgain)
{
    Registrar registrar;
    ASSERT_TRUE(registrar.Start());
    Station station(5062, "102");
    ASSERT_TRUE(station.Start());
    // The station registers as 102 with the registrar, so it can call 101 through it.
    station.Send(" register sip:102@127.0.0.1:5070 127.0.0.1:5070 secret");
    QString dataDir;
    {
        Program p;
        dataDir = p.dirs.dataDir();
        ASSERT_TRUE(p.Ready());
        p.control->PSendCommandToLinphone("register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret");
        ASSERT_TRUE(WaitFor([&] { return p.control->SIPSucessfulyregistered(); }, 10000))
            << p.AllLog().toStdString();

        // Kills linphonec with SIGKILL and waits for exactly one new start with a live pid. Both
        // call flags must then be clear, and registration must come back within 10 s.
        auto killAndWaitForTheNext = [&](const char* when) {
            const qint64 pid = p.control->LinphonePid();
            ASSERT_GT(pid, 0);
            const int starts = p.control->EngineStarts();
            ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
            QElapsedTimer t;
            t.start();
            ASSERT_TRUE(WaitFor(
                [&] { return p.control->EngineStarts() == starts + 1 && p.control->LinphonePid() > 0; },
                5000))
                << when << "\n"
                << p.AllLog().toStdString();
            std::cout << "killed " << when << ": started again after " << t.elapsed() << " ms";
            EXPECT_FALSE(ProcessAlive(pid));
            EXPECT_FALSE(p.control->InCallInProcess());
            EXPECT_FALSE(p.control->OutCallInProcess());
            ASSERT_TRUE(WaitFor([&] { return p.control->SIPSucessfulyregistered(); }, 10000))
                << when << "\n"
                << p.AllLog().toStdString();
            std::cout << ", registered again after " << t.elapsed() << " ms\n";
        };
        // accepted is the total number of accepted calls expected so far, since the counter runs
        // over the whole test.
        auto callFromTheStationWorks = [&](int accepted) {
            p.control->SetNextAnswer(true);
            station.Mark();
            station.Send("call sip:101@127.0.0.1:5070");
            ASSERT_TRUE(WaitFor([&] { return p.accepted.size() == accepted; }, 10000))
                << p.AllLog().toStdString();
            ASSERT_TRUE(station.WaitFor("connected.")) << station.Output().constData();
            EXPECT_TRUE(p.control->InCallInProcess());
        };

        killAndWaitForTheNext("while idle");
        // The first restart waits 1 s.
        EXPECT_TRUE(p.log.filter("linphonec has ended; starting it again in 1 s").size() == 1);
        ASSERT_NO_FATAL_FAILURE(callFromTheStationWorks(1));

        killAndWaitForTheNext("during a call");
        // The second restart waits 2 s.
        EXPECT_TRUE(p.log.filter("linphonec has ended; starting it again in 2 s").size() == 1);
        station.Send("terminate"); // the station's side of the call that died with linphonec
        ASSERT_TRUE(station.WaitFor("ended")) << station.Output().constData();
        ASSERT_NO_FATAL_FAILURE(callFromTheStationWorks(2));
        // The new process numbers its calls from 1 again.
        EXPECT_EQ(p.control->CallID_connected(), "1") << "the new process numbers its calls from 1";
        station.Send("terminate");
        ASSERT_TRUE(WaitFor([&] { return !p.control->InCallInProcess(); }, 10000));
        // Three starts: the first and one after each kill.
        EXPECT_EQ(p.control->EngineStarts(), 3);
    }
    // At exit the restarted linphonec was stopped and waited for.
    EXPECT_TRUE(FindLeftoverLinphonec(dataDir).isEmpty());
}

TEST(LinphoneControl, PeerToPeerCallToAStation)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());

    // Not registered, so the click dials "sip:QELPanel@" plus this address.
    p.control->SetVratnikIP("127.0.0.1:5062");
    p.control->CallButtonClick();
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>call sip:QELPanel@127.0.0.1:5062\r\n"));
    EXPECT_TRUE(p.control->OutCallInProcess());
    ASSERT_TRUE(station.WaitFor("Receiving new incoming call from")) << station.AllOutput().constData();
    // The call's id comes from the engine's "assigned id" line.
    ASSERT_TRUE(WaitFor([&] { return !p.control->CallID_connected().isEmpty(); }, 5000));
    station.Send("answer");
    ASSERT_TRUE(p.Logged("connected."));
    // The call button again hangs up.
    p.control->CallButtonClick();
    EXPECT_FALSE(p.control->OutCallInProcess());
    // The hang-up is a bare "terminate", without an id.
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>terminate\r\n"));
    EXPECT_TRUE(station.WaitFor("ended (No error)."));
}

TEST(LinphoneControl, RegistrationAndCallThroughTheServer)
{
    Registrar registrar;
    ASSERT_TRUE(registrar.Start());
    Station station(5062, "102");
    ASSERT_TRUE(station.Start());
    station.Send(" register sip:102@127.0.0.1:5070 127.0.0.1:5070 secret");

    const QByteArray password = "secret";
    {
        Program p;
        ASSERT_TRUE(p.Ready());
        p.control->PSendCommandToLinphone("register sip:101@127.0.0.1:5070 127.0.0.1:5070 " + password);
        ASSERT_TRUE(WaitFor([&] { return p.control->SIPSucessfulyregistered(); }, 10000))
            << p.AllLog().toStdString();
        ASSERT_EQ(p.sipEvents.size(), 1);
        // Exactly one SIP event, with the engine's success text.
        EXPECT_EQ(p.sipEvents.first(), "Registration on sip:101@127.0.0.1:5070 successful.");

        // Registered: "call " + prefix + number, through the server.
        p.control->SetCallPrefix("");
        p.control->SetSIPaddres("102");
        p.control->CallButtonClick();
        EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>call 102\r\n"));
        ASSERT_TRUE(station.WaitFor("Receiving new incoming call from"))
            << registrar.Log().right(2000).constData();
        station.Send("answer");
        ASSERT_TRUE(p.Logged("connected."));
        station.Send("terminate");
        ASSERT_TRUE(WaitFor([&] { return !p.control->OutCallInProcess(); }, 10000));

        // The password never reaches the log or linphonec's history file.
        for (const QString& line : p.log)
            EXPECT_FALSE(line.contains(password)) << line.toStdString();
        EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>> register sip:101@127.0.0.1:5070 "
                                   "127.0.0.1:5070 ********\r\n"));
        const QString home = LinphoneHomeFolder(p.dirs.dataDir());
        EXPECT_FALSE(testsupport::ReadFile(home + "/.linphonec_history").contains(password));
        // The config file is not readable by group or others.
        EXPECT_EQ(QFileInfo(LinphoneConfigFile(p.dirs.dataDir())).permissions() &
                      (QFile::ReadGroup | QFile::ReadOther),
                  0);

        // "unregister": the flag follows.
        p.control->PSendCommandToLinphone("unregister");
        ASSERT_TRUE(WaitFor([&] { return !p.control->SIPSucessfulyregistered(); }, 10000));
        p.control->PSendCommandToLinphone("register sip:101@127.0.0.1:5070 127.0.0.1:5070 " + password);
        ASSERT_TRUE(WaitFor([&] { return p.control->SIPSucessfulyregistered(); }, 10000));
    }
    // The program ended while registered: it unregistered first.
    EXPECT_TRUE(
        WaitFor([&] { return registrar.Log().count("SAVED sip:101@127.0.0.1 expires=0") >= 2; }, 5000))
        << registrar.Log().constData();
}

TEST(LinphoneControl, WrongPassword)
{
    Registrar registrar;
    ASSERT_TRUE(registrar.Start());
    Program p;
    ASSERT_TRUE(p.Ready());
    p.control->PSendCommandToLinphone("register sip:101@127.0.0.1:5070 127.0.0.1:5070 Wr0ngPw7");
    // Waits for the registration's failure event.
    ASSERT_TRUE(WaitFor([&] { return !p.sipEvents.isEmpty(); }, 10000)) << p.AllLog().toStdString();
    EXPECT_TRUE(p.sipEvents.first().contains("failed")) << p.sipEvents.first().constData();
    EXPECT_FALSE(p.control->SIPSucessfulyregistered());
    // The prompt was answered: linphonec still takes commands.
    p.control->PSendCommandToLinphone("ports");
    EXPECT_TRUE(p.Logged("sip port = 5060")) << p.AllLog().toStdString();
    for (const QString& line : p.log)
        EXPECT_FALSE(line.contains("Wr0ngPw7")) << line.toStdString();
    // The failure is reported once.
    EXPECT_EQ(p.sipEvents.size(), 1);
}

TEST(LinphoneControl, PortTakenByAnotherProgram)
{
    // A helper process holds UDP 5060 before linphonec starts.
    PortHolder holder(5060);
    ASSERT_TRUE(holder.Start());
    Program p;
    TSipPortConflict conflict;
    QStringList fileLines, messages;
    conflict.LogFile = [&](const QString& s) { fileLines << s; };
    conflict.ShowMessage = [&](const QString& s) { messages << s; };
    // A short retry interval keeps the test quick.
    conflict.RetryIntervalMs = 200;
    // The conflict check is given linphonec's own pid, so it can tell our process apart from other
    // port owners.
    conflict.OwnPid = [&] { return p.control->LinphonePid(); };
    QObject::connect(p.control.get(), &TLinphoneControl::OnError, [&](const QByteArray& s) {
        // Only port error texts start the collision check.
        if (IsSipPortErrorText(s))
            conflict.CheckSIPPortCollision(false);
    });
    ASSERT_TRUE(p.Ready());
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }, 10000)) << p.AllLog().toStdString();
    ASSERT_FALSE(p.errors.isEmpty());
    EXPECT_TRUE(p.errors.first().contains("bind() failed for")) << p.errors.first().constData();
    EXPECT_TRUE(p.log.contains("LINPHONE: Error 99: \"Could not start UDP transport on port 5060\" "));
    const QString name = ExeNameOfProcess(holder.Pid());
    // The helper's executable name starts with python3; the log line and the message both name it.
    ASSERT_TRUE(name.startsWith("python3")) << name.toStdString();
    EXPECT_EQ(fileLines, QStringList({"LINPHONE: Error 99: \"Could not start UDP transport on port 5060\", "
                                      "Blocking program is: " +
                                      name}));
    EXPECT_EQ(messages.first(), "Could not start UDP transport on port 5060 (Voice). Blocking program is: " +
                                    name + " Please stop this program.");
}

TEST(LinphoneControl, OwnLinphonecOnThePortIsNoConflict)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    TSipPortConflict conflict;
    QStringList messages;
    conflict.ShowMessage = [&](const QString& s) { messages << s; };
    conflict.LogFile = [](const QString&) {};
    conflict.OwnPid = [&] { return p.control->LinphonePid(); };
    bool own = false;
    // Only our own linphonec holds the port: no blocking program is named, and own is set.
    EXPECT_TRUE(conflict.FindPortOwner(&own).isEmpty());
    EXPECT_TRUE(own);
    // A station's telephone on another loopback address holds 5060 there: no conflict with ours on 127.0.0.1.
    PortHolder station(5060, "127.0.0.2");
    ASSERT_TRUE(station.Start());
    EXPECT_TRUE(conflict.FindPortOwner(&own).isEmpty());
    // A full check reports no collision and shows no message.
    conflict.CheckSIPPortCollision(true);
    EXPECT_FALSE(conflict.PortCollisionReported());
    EXPECT_TRUE(messages.isEmpty());
}

} // namespace
