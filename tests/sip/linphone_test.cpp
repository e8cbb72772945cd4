// The call control with the real linphonec, on loopback, with a second linphonec as the door station and
// kamailio as the SIP server.
#include "sip/LinphoneControl.h"
#include "sip/LinphoneSetup.h"
#include "sip/SipPortConflict.h"

#include "SipPeers.h"
#include "app/Support.h"
#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <mutex>

using sippeers::PortHolder;
using sippeers::ProcessAlive;
using sippeers::Registrar;
using sippeers::Station;
using testsupport::WaitFor;

namespace {

class RecordingPlayer : public WavePlayer
{
public:
    void play(const QString& path, bool loop) override
    {
        std::lock_guard l(m);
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
        return calls;
    }
    std::mutex m;
    QStringList calls;
};

// The program's side: a TLinphoneControl in a private data folder, with every line and event recorded.
struct Program
{
    testsupport::ScopedDataDirs dirs;
    std::unique_ptr<TLinphoneControl> control;
    QStringList log;
    int inits = 0, incoming = 0, beeps = 0;
    QList<QByteArray> accepted, errors, sipEvents;
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    std::shared_ptr<WavePlayer> previousPlayer;

    Program()
    {
        previousPlayer = SetWavePlayer(player);
        sippeers::WriteLoopbackFactoryConfig(LinphoneFactoryFile(dirs.dataDir()));
        TLinphoneControl::Options options;
        options.DataFolder = dirs.dataDir();
        options.StartDelayMs = 50;
        control = std::make_unique<TLinphoneControl>(options);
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
        control.reset();
        SetWavePlayer(previousPlayer);
    }
    bool Ready()
    {
        return WaitFor([this] { return inits > 0; }, 10000);
    }
    bool Logged(const QString& text, int ms = 10000)
    {
        return WaitFor([&] { return log.filter(text).size() > 0; }, ms);
    }
    QString AllLog() const { return log.join("\n"); }
};

QMessageBox* OpenQuestion()
{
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
        EXPECT_EQ(QFileInfo(home).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
        EXPECT_TRUE(QFileInfo::exists(home + "/.local/share/linphone/linphone.db"));
        const QByteArray environ = testsupport::ReadFile(QString("/proc/%1/environ").arg(pid));
        EXPECT_TRUE(environ.contains("HOME=" + QFile::encodeName(home) + '\0'));
        // The site's fixed settings are read: here they keep linphonec on 127.0.0.1.
        const QByteArray cmdline = testsupport::ReadFile(QString("/proc/%1/cmdline").arg(pid));
        EXPECT_TRUE(cmdline.contains(QByteArray("-b\0", 3) +
                                     QFile::encodeName(LinphoneFactoryFile(p.dirs.dataDir()))));
        EXPECT_TRUE(testsupport::ReadFile("/proc/net/udp").contains("0100007F:13C4"));
        // linphonec answers a command: UDP 5060 is its SIP port.
        p.control->PSendCommandToLinphone("ports");
        ASSERT_TRUE(p.Logged("sip port = 5060")) << p.AllLog().toStdString();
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

    p.control->SetNextAnswer(true);
    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return !p.accepted.isEmpty(); }, 10000)) << p.AllLog().toStdString();
    EXPECT_EQ(p.incoming, 1);
    EXPECT_TRUE(p.accepted.first().contains("sip:door1@127.0.0.1")) << p.accepted.first().constData();
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>answer\r\n"));
    EXPECT_TRUE(p.control->InCallInProcess());
    EXPECT_EQ(p.control->CallID_connected(), "1");
    ASSERT_TRUE(station.WaitFor("connected."));
    EXPECT_EQ(p.player->all(), QStringList({"play:ring.wav:1", "stop"}));

    station.Send("terminate");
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
    p.control->SetTimeBeforeCall(-9); // 1 s instead of 35 s

    bool sawQuestion = false;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] { sawQuestion = sawQuestion || OpenQuestion(); });
    probe.start(50);
    station.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(p.Logged(">>>terminate 1\r\n", 15000)) << p.AllLog().toStdString();
    EXPECT_TRUE(sawQuestion);
    EXPECT_EQ(p.beeps, 1);
    EXPECT_FALSE(p.control->RingTimer->isActive());
    EXPECT_EQ(p.control->RingTimer->interval(), 1000);
    EXPECT_TRUE(p.accepted.isEmpty());
    EXPECT_EQ(OpenQuestion(), nullptr);
}

TEST(LinphoneControl, TwoStationsRingingAtOnceAndNoOutputWhileTheQuestionIsOpen)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station door1(5062, "door1"), door2(5064, "door2");
    ASSERT_TRUE(door1.Start());
    ASSERT_TRUE(door2.Start());

    // The question for door1 opens and stays open while door2 calls too. The question runs a nested event
    // loop, so the steps inside it are driven by a timer.
    bool done = false;
    int linesAtQuestion = 0, linesBeforeYes = 0, incomingBeforeYes = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        QMessageBox* box = OpenQuestion();
        if (done || !box)
            return;
        done = true;
        probe.stop();
        linesAtQuestion = p.log.size();
        door2.Send("call sip:101@127.0.0.1");
        EXPECT_TRUE(door2.WaitFor("ringing."));
        WaitFor([] { return false; }, 1000);
        linesBeforeYes = p.log.size();
        incomingBeforeYes = p.incoming;
        // Yes for door1, then No for door2: linphonec needs door1's id to answer, since two calls ring.
        p.control->SetNextAnswer(false);
        box->button(QMessageBox::Yes)->click();
    });
    probe.start(50);
    door1.Send("call sip:101@127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return done; }, 15000)) << p.AllLog().toStdString();
    // linphonec had printed door2's call, but nothing was handed on while the question was open.
    EXPECT_EQ(linesBeforeYes, linesAtQuestion) << p.log.mid(linesAtQuestion).join("\n").toStdString();
    EXPECT_EQ(incomingBeforeYes, 1);

    ASSERT_TRUE(door1.WaitFor("connected.")) << p.AllLog().toStdString();
    EXPECT_TRUE(p.Logged(">>>terminate 2\r\n"));
    EXPECT_TRUE(p.Logged(">>>answer 1\r\n"));
    EXPECT_EQ(p.incoming, 2);
    ASSERT_EQ(p.accepted.size(), 1);
    EXPECT_TRUE(p.accepted.first().contains("sip:door1@127.0.0.1"));
    EXPECT_TRUE(door2.WaitFor("Call 1 with sip:101@127.0.0.1"));
    EXPECT_EQ(p.control->CallID_connected(), "1");

    door1.Send("terminate");
    ASSERT_TRUE(WaitFor([&] { return !p.control->InCallInProcess(); }, 10000));
}

TEST(LinphoneControl, PeerToPeerCallToAStation)
{
    Program p;
    ASSERT_TRUE(p.Ready());
    Station station(5062, "door1");
    ASSERT_TRUE(station.Start());

    p.control->SetVratnikIP("127.0.0.1:5062");
    p.control->CallButtonClick();
    EXPECT_TRUE(p.log.contains("LINPHONE: LINPHONE_THREAD: >>>call sip:QELPanel@127.0.0.1:5062\r\n"));
    EXPECT_TRUE(p.control->OutCallInProcess());
    ASSERT_TRUE(station.WaitFor("Receiving new incoming call from")) << station.AllOutput().constData();
    ASSERT_TRUE(WaitFor([&] { return !p.control->CallID_connected().isEmpty(); }, 5000));
    station.Send("answer");
    ASSERT_TRUE(p.Logged("connected."));
    // The call button again hangs up.
    p.control->CallButtonClick();
    EXPECT_FALSE(p.control->OutCallInProcess());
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
    ASSERT_TRUE(WaitFor([&] { return !p.sipEvents.isEmpty(); }, 10000)) << p.AllLog().toStdString();
    EXPECT_TRUE(p.sipEvents.first().contains("failed")) << p.sipEvents.first().constData();
    EXPECT_FALSE(p.control->SIPSucessfulyregistered());
    // The prompt was answered: linphonec still takes commands.
    p.control->PSendCommandToLinphone("ports");
    EXPECT_TRUE(p.Logged("sip port = 5060")) << p.AllLog().toStdString();
    for (const QString& line : p.log)
        EXPECT_FALSE(line.contains("Wr0ngPw7")) << line.toStdString();
    EXPECT_EQ(p.sipEvents.size(), 1);
}

TEST(LinphoneControl, PortTakenByAnotherProgram)
{
    PortHolder holder(5060);
    ASSERT_TRUE(holder.Start());
    Program p;
    TSipPortConflict conflict;
    QStringList fileLines, messages;
    conflict.LogFile = [&](const QString& s) { fileLines << s; };
    conflict.ShowMessage = [&](const QString& s) { messages << s; };
    conflict.RetryIntervalMs = 200;
    conflict.OwnPid = [&] { return p.control->LinphonePid(); };
    QObject::connect(p.control.get(), &TLinphoneControl::OnError, [&](const QByteArray& s) {
        if (IsSipPortErrorText(s))
            conflict.CheckSIPPortCollision(false);
    });
    ASSERT_TRUE(p.Ready());
    ASSERT_TRUE(WaitFor([&] { return !messages.isEmpty(); }, 10000)) << p.AllLog().toStdString();
    ASSERT_FALSE(p.errors.isEmpty());
    EXPECT_TRUE(p.errors.first().contains("bind() failed for")) << p.errors.first().constData();
    EXPECT_TRUE(p.log.contains("LINPHONE: Error 99: \"Could not start UDP transport on port 5060\" "));
    const QString name = ExeNameOfProcess(holder.Pid());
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
    EXPECT_TRUE(conflict.FindPortOwner(&own).isEmpty());
    EXPECT_TRUE(own);
    conflict.CheckSIPPortCollision(true);
    EXPECT_FALSE(conflict.PortCollisionReported());
    EXPECT_TRUE(messages.isEmpty());
}

} // namespace
