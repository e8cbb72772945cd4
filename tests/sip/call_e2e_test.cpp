// SPDX-License-Identifier: GPL-3.0-or-later
// A typical call, end to end on one machine: the program's main window with its own linphonec, and a
// simulated door station (qel-doorsim) that reports its call through its event channel and places and takes
// real SIP calls with a linphonec of its own. Peer-to-peer, and through kamailio as SIP server.
#include "app/MainWindow.h"
#include "app/SipDesk.h"
#include "base/Settings.h"
#include "base/WorkerThreads.h"
#include "panel/GuardPanel.h"
#include "panel/ImageButton.h"
#include "sip/LinphoneControl.h"
#include "sip/SipPortConflict.h"

#include "SipPeers.h"
#include "tests/common/TestSupport.h"
#include "tests/panel/PanelTestSupport.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

#include <algorithm>
#include <memory>

using testsupport::WaitFor;

namespace {

// The station's loopback address; Station's readiness pattern spells the same address out
// literally, so both must change together.
const char* const kStationAddress = "127.0.0.2";
// Picture names of panel 1's phone button, compared as plain strings with PictureName(): idle, a
// question pending (as seen when the call was accepted), and a call under way as the station
// reports it.
const QString kIdlePhone = "button_telefon_maly.png";
const QString kIncomingPhone = "button_telefon_maly_zvoni_prichozi_hovor.png";
const QString kCallInProgressPhone = "button_telefon_maly_zvoni_odchozi_hovor.png";

// qel-doorsim on its own loopback address, so that its calls name only its own panel and the program can
// reach it at <address>:5060 the way it calls stations.
class Station
{
public:
    // Starts qel-doorsim with control port 0 and reads its standard output until it reports both
    // its control port and SIP readiness, or exits, for up to 20 s. ready_ is true only if the
    // process still runs after that wait. The fixed arguments come first and extraArgs are
    // appended, which is how each test picks the SIP port, registrar or target.
    explicit Station(const QStringList& extraArgs)
    {
        process_.setProgram(testsupport::BinDir() + "/qel-doorsim");
        process_.setArguments(QStringList{"--address", kStationAddress, "--port", "0", "--quiet",
                                          "--hostname", "Door1", "--sip-account", "102"} +
                              extraArgs);
        process_.start();
        QByteArray out;
        // The listening line carries the control port chosen for --port 0. Output is gathered in
        // out across polls because a line may arrive split over several reads.
        static const QRegularExpression listening("qel-doorsim listening on 127\\.0\\.0\\.2:(\\d+)\n");
        ready_ = WaitFor(
                     [&] {
                         out += process_.readAllStandardOutput();
                         const auto m = listening.match(QString::fromLatin1(out));
                         // port_ is taken as soon as the line appears, but the wait also needs the
                         // "sip ready" line. A process that exits ends the wait early, and the
                         // Running check afterwards turns that into ready_ == false.
                         if (m.hasMatch())
                             port_ = m.captured(1).toInt();
                         return (port_ > 0 && out.contains("qel-doorsim sip ready on ")) ||
                                process_.state() == QProcess::NotRunning;
                     },
                     20000) &&
                 process_.state() == QProcess::Running;
        // Kept so that a failed start can print what the simulator wrote.
        output_ = out;
    }
    // Asks for a normal exit first and kills only if the process has not finished within 5 s, so a
    // hung simulator cannot stall teardown for long.
    ~Station()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    QByteArray startOutput() const { return output_; }
    // Drains standard error, so a second call returns only what was written after the first.
    QByteArray errors() { return process_.readAllStandardError(); }

    // Sends target, a path with an optional query such as /sim/state, to the simulator's control
    // channel at kStationAddress:port_. The reply is returned as testsupport::SimControl gives it.
    QByteArray control(const QByteArray& target) const
    {
        return testsupport::SimControl(kStationAddress, port_, target);
    }
    // A reply that is not a JSON object yields an empty object, so sip() and sipState() then give
    // an empty object and an empty string rather than failing.
    QJsonObject state() const { return QJsonDocument::fromJson(control("/sim/state")).object(); }
    QJsonObject sip() const { return state().value("sip").toObject(); }
    QString sipState() const { return sip().value("state").toString(); }

private:
    QProcess process_;
    QByteArray output_;
    int port_ = 0;
    bool ready_ = false;
};

// What the program showed when it took a call: how often it was asked, and panel 1's phone picture at the
// moment the call was accepted (the station's "call in progress" report changes it a moment later).
struct CallRecord
{
    // Counts OnIncomingCall signals; the tests expect exactly one per station call, so a repeated
    // question shows up here.
    int incomingCalls = 0;
    int accepted = 0;
    QByteArray acceptedText; // the output line that announced the call
    // Read inside the accept handler, before the station's "in progress" report replaces the
    // picture.
    QString pictureWhenAccepted;
};

// Each test creates station before calling StartProgram, because StartProgram writes the station's
// control port into the settings.
class CallEndToEnd : public ::testing::Test
{
protected:
    // The window closes and is destroyed before the workers are stopped and joined, and the
    // station goes after that. The global settings are reset last, so the next test does not
    // inherit this test's station or identity.
    void TearDown() override
    {
        if (form) {
            form->close();
            form.reset();
        }
        StopAndJoinAllWorkers();
        station.reset();
        CurrentSettings() = QelSettings();
    }

    // serverMode: the program registers 101 at the registrar on 127.0.0.1:5070 and dials station numbers.
    void StartProgram(bool serverMode)
    {
        // The loopback factory configuration is written into the data folder before TForm2 is
        // created further down.
        ASSERT_TRUE(sippeers::WriteLoopbackFactoryConfig(dirs.dataDir() + "/linphonec-factory.rc"));
        QelSettings s;
        // Only station 1 is configured; its video port is set to the simulator's control port.
        // Stations 2 to 4 are cleared and disabled, so no other panel takes part.
        s.station[0].ip = kStationAddress;
        s.station[0].videoPort = QString::number(station->port());
        for (int i = 1; i < 4; ++i) {
            s.station[size_t(i)].ip.clear();
            s.station[size_t(i)].enabled = false;
        }
        // phoneConnection is 1 for the server mode and 0 for peer-to-peer.
        s.phoneConnection = serverMode ? 1 : 0;
        s.myIdentity = "101";
        s.myPassword = "secret";
        s.sipServerAdress = s.sipProxyAdress = "127.0.0.1:5070";
        s.jpgDirectory = s.aviDirectory = dirs.documentsDir();
        // Saved and loaded back, so the run uses the settings as the file round trip yields them;
        // the assert catches a station address lost on the way.
        ASSERT_TRUE(SaveSettings(SettingsFilePath(), s, "EN"));
        CurrentSettings() = LoadSettings(SettingsFilePath());
        ASSERT_EQ(CurrentSettings().station[0].ip, kStationAddress);

        form = std::make_unique<TForm2>(nullptr, true);
        ASSERT_NE(form->Sip->LinphoneControl1, nullptr);
        // The station's linphonec on 127.0.0.2:5060 counts as a holder of UDP 5060; no box in a test.
        form->Sip->PortConflict->ShowMessage = [this](const QString& text) { portConflictMessages << text; };
        TLinphoneControl* control = form->Sip->LinphoneControl1;
        QObject::connect(control, &TLinphoneControl::OnIncomingCall, [this] { ++calls.incomingCalls; });
        // Connected after the window's own handler, so the panel has reacted already.
        QObject::connect(control, &TLinphoneControl::OnIncomingCallAcepted, [this](const QByteArray& s) {
            ++calls.accepted;
            calls.acceptedText = s;
            calls.pictureWhenAccepted = form->GuardPanels[0]->IncomingCallButton->PictureName();
        });
        form->show();
        // The waits below need linphonec's initialisation line in the log view within 15 s.
        form->InitializeTimerTimer();

        ASSERT_TRUE(WaitFor([&] { return LogView().contains("linphone initialization successful."); }, 15000))
            << LogView().toStdString();
        // The panel follows the station's events once it has its settings.
        ASSERT_TRUE(WaitFor(
            [&] {
                // The panel's SIP number must become the 102 that Station passes as --sip-account;
                // an incoming call from sip:102 is matched to panel 1 by that number.
                return (form->GuardPanels[0]->Station().DeviceState() & 2) &&
                       form->GuardPanels[0]->SIPNumber == "102";
            },
            15000));
        if (serverMode) {
            // In server mode nothing proceeds until the control reports a successful registration.
            ASSERT_TRUE(WaitFor([&] { return control->SIPSucessfulyregistered(); }, 15000))
                << LogView().toStdString();
        }
    }

    QString LogView() const { return form->LogMemo->toPlainText(); }
    // A line of the log view that ends in text (commands are logged as ">>>" + the command line).
    bool LogHasLineEndingIn(const QString& text) const
    {
        // Splits on either CR or LF, so a CRLF ending leaves an empty line between them, which
        // never ends in a non-empty text.
        const QStringList lines = LogView().split(QRegularExpression("[\\r\\n]"));
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.endsWith(text); });
    }
    // The program's linphonec has printed the end of call id.
    bool ProgramReportedEnd(int id) const
    {
        return QRegularExpression(QString("Call %1 with \\S+ (ended \\(.*\\)|error)\\.").arg(id))
            .match(LogView())
            .hasMatch();
    }
    QString PhonePicture() const { return form->GuardPanels[0]->IncomingCallButton->PictureName(); }
    bool ProgramIdle() const
    {
        return !form->Sip->LinphoneControl1->InCallInProcess() &&
               !form->Sip->LinphoneControl1->OutCallInProcess();
    }
    // The call counter makes this specific: StationIdleAfter(1) stays false until the first call
    // has been counted, so an idle state from before that call is not taken for its end.
    bool StationIdleAfter(int calls) const
    {
        const QJsonObject sip = station->sip();
        return sip.value("state").toString() == "idle" && sip.value("calls").toInt() == calls;
    }

    // Declared first, so the data folders are destroyed after form and station.
    testsupport::ScopedDataDirs dirs;
    // Records the sound player's calls; the first test checks them for the ring sound.
    paneltest::ScopedWavePlayer sound;
    std::unique_ptr<Station> station;
    std::unique_ptr<TForm2> form;
    CallRecord calls;
    QStringList portConflictMessages;
};

TEST_F(CallEndToEnd, StationRingsOperatorAnswersThenHangsUpWithThePanelsCallButton)
{
    station = std::make_unique<Station>(QStringList{"--sip-port", "5060"});
    ASSERT_TRUE(station->ready()) << station->startOutput().toStdString() << station->errors().toStdString();
    ASSERT_NO_FATAL_FAILURE(StartProgram(false));
    form->MinimizeImageClick();
    ASSERT_TRUE(WaitFor([&] { return form->Tray->HiddenInTray(); }, 3000));

    // Set before the station dials, so the answer is already chosen when the question arrives.
    form->Sip->LinphoneControl1->SetNextAnswer(true);
    EXPECT_EQ(station->control("/sim/call?state=O"), R"({"dialled":true,"ok":true})");

    ASSERT_TRUE(WaitFor([&] { return station->sipState() == "connected"; }, 15000))
        << LogView().toStdString();
    EXPECT_EQ(calls.incomingCalls, 1) << "the question was asked once";
    EXPECT_EQ(calls.accepted, 1);
    EXPECT_EQ(calls.pictureWhenAccepted, kIncomingPhone);
    EXPECT_FALSE(form->Tray->HiddenInTray()) << "an incoming call brings the window up";
    EXPECT_FALSE(form->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(
        calls.acceptedText.contains("Receiving new incoming call from sip:102@127.0.0.2, assigned id 1"))
        << calls.acceptedText.toStdString();
    EXPECT_TRUE(LogHasLineEndingIn("LINPHONE_THREAD: >>>answer 1")) << LogView().toStdString();
    EXPECT_TRUE(form->Sip->LinphoneControl1->InCallInProcess());
    EXPECT_EQ(station->sip().value("direction").toString(), "out");
    // The ring must have been played and stopped afterwards: indexOf starting from the play's
    // index finds only a "stop" that came after it. A stop that came earlier does not count.
    const QStringList sounds = sound.player().calls();
    EXPECT_TRUE(sounds.indexOf("play ring.wav") >= 0 &&
                sounds.indexOf("stop", sounds.indexOf("play ring.wav")) > 0)
        << sounds.join(", ").toStdString();
    // The station reports the call in progress through its event channel.
    EXPECT_TRUE(WaitFor([&] { return PhonePicture() == kCallInProgressPhone; }, 5000))
        << PhonePicture().toStdString();
    EXPECT_EQ(form->GuardPanels[0]->VratnikButton->PictureName(), "button_U01_male_zvoni.png");

    // The same button that starts calls also ends the running one; here terminate goes out without
    // an id.
    form->GuardPanels[0]->CallButtonClick();
    EXPECT_TRUE(LogHasLineEndingIn("LINPHONE_THREAD: >>>terminate")) << LogView().toStdString();
    ASSERT_TRUE(WaitFor([&] { return StationIdleAfter(1); }, 10000))
        << QJsonDocument(station->sip()).toJson().toStdString();
    // "No error" as the station's last end reason marks a normal hang-up, as opposed to "Call
    // declined" in the next test.
    EXPECT_EQ(station->sip().value("last_end").toString(), "No error");
    EXPECT_TRUE(WaitFor([&] { return ProgramIdle(); }, 5000));
    EXPECT_TRUE(WaitFor([&] { return PhonePicture() == kIdlePhone; }, 5000)) << PhonePicture().toStdString();
    EXPECT_EQ(form->GuardPanels[0]->VratnikButton->PictureName(), "button_U01_male.png");
    EXPECT_EQ(station->state().value("call").toString(), "");
}

TEST_F(CallEndToEnd, OperatorDeclinesAndTheStationSeesTheCallEnd)
{
    station = std::make_unique<Station>(QStringList{"--sip-port", "5060"});
    ASSERT_TRUE(station->ready()) << station->startOutput().toStdString();
    ASSERT_NO_FATAL_FAILURE(StartProgram(false));

    // A false answer makes the program decline: it sends "terminate 1" and never "answer".
    form->Sip->LinphoneControl1->SetNextAnswer(false);
    station->control("/sim/call?state=O");
    ASSERT_TRUE(WaitFor([&] { return calls.incomingCalls == 1; }, 15000)) << LogView().toStdString();
    // StationIdleAfter(1) shows that the call was counted and ended, not merely that it never
    // started.
    ASSERT_TRUE(WaitFor([&] { return StationIdleAfter(1); }, 10000));
    const QJsonObject sip = station->sip();
    EXPECT_EQ(sip.value("last_end").toString(), "Call declined");
    EXPECT_EQ(sip.value("connected_calls").toInt(), 0);
    EXPECT_EQ(calls.accepted, 0);
    EXPECT_TRUE(LogHasLineEndingIn("LINPHONE_THREAD: >>>terminate 1")) << LogView().toStdString();
    EXPECT_FALSE(LogView().contains(">>>answer"));
    EXPECT_TRUE(ProgramIdle());
    // The door picture returns only through the station's report of the call's end, so it is
    // awaited rather than checked at once.
    EXPECT_TRUE(WaitFor(
        [&] { return form->GuardPanels[0]->VratnikButton->PictureName() == "button_U01_male.png"; }, 5000))
        << "the station reported the end of the call";
    EXPECT_EQ(PhonePicture(), kIdlePhone);
}

TEST_F(CallEndToEnd, OperatorCallsTheStationWhichAnswersByItselfAndLaterHangsUp)
{
    station = std::make_unique<Station>(QStringList{"--sip-port", "5060"});
    ASSERT_TRUE(station->ready()) << station->startOutput().toStdString();
    ASSERT_NO_FATAL_FAILURE(StartProgram(false));

    form->GuardPanels[0]->CallButtonClick();
    // In peer-to-peer mode the program calls sip:QELPanel at the station's address; in server mode
    // it dials the number 102 instead.
    EXPECT_TRUE(LogHasLineEndingIn("LINPHONE_THREAD: >>>call sip:QELPanel@127.0.0.2"))
        << LogView().toStdString();
    EXPECT_TRUE(form->Sip->LinphoneControl1->OutCallInProcess());
    ASSERT_TRUE(WaitFor([&] { return station->sipState() == "connected"; }, 15000))
        << LogView().toStdString();
    EXPECT_EQ(station->sip().value("direction").toString(), "in");
    EXPECT_EQ(station->sip().value("received").toInt(), 1);
    EXPECT_TRUE(WaitFor([&] { return PhonePicture() == kCallInProgressPhone; }, 5000))
        << PhonePicture().toStdString();
    EXPECT_EQ(calls.incomingCalls, 0) << "the operator was not asked about the own call";

    // The hang-up comes from the station, and the program learns of it only from linphonec's end
    // line, hence the wait on ProgramIdle.
    EXPECT_EQ(station->control("/sim/hangup"), R"({"hung_up":true,"ok":true})");
    ASSERT_TRUE(WaitFor([&] { return ProgramIdle(); }, 10000))
        << "linphonec reports the end, the call is over";
    EXPECT_TRUE(StationIdleAfter(1));
    EXPECT_TRUE(WaitFor([&] { return PhonePicture() == kIdlePhone; }, 5000)) << PhonePicture().toStdString();
    EXPECT_TRUE(QRegularExpression("Call \\d+ with sip:QELPanel@127\\.0\\.0\\.2 ended \\(No error\\)\\.")
                    .match(LogView())
                    .hasMatch())
        << LogView().toStdString();
}

TEST_F(CallEndToEnd, ThroughASipServerBothWaysWithThePanelFoundByItsNumber)
{
    // The registrar must be running before the station starts, because the assert below expects
    // the station to be registered as soon as it is ready.
    sippeers::Registrar registrar;
    ASSERT_TRUE(registrar.Start());
    // The station's telephone uses 5062 here and addresses its calls to 101 through the registrar.
    station = std::make_unique<Station>(QStringList{"--sip-port", "5062", "--sip-registrar", "127.0.0.1:5070",
                                                    "--sip-password", "secret", "--sip-target",
                                                    "sip:101@127.0.0.1:5070"});
    ASSERT_TRUE(station->ready()) << station->startOutput().toStdString();
    ASSERT_TRUE(station->sip().value("registered").toBool()) << registrar.Log().toStdString();
    ASSERT_NO_FATAL_FAILURE(StartProgram(true));
    EXPECT_TRUE(form->Sip->SipMode);

    form->Sip->LinphoneControl1->SetNextAnswer(true);
    station->control("/sim/call?state=O");
    ASSERT_TRUE(WaitFor([&] { return station->sipState() == "connected"; }, 15000))
        << LogView().toStdString();
    // The call comes from sip:102@<registrar's domain>: the panel is found by the station's SIP number.
    EXPECT_TRUE(calls.acceptedText.contains("sip:102@127.0.0.1")) << calls.acceptedText.toStdString();
    EXPECT_EQ(calls.pictureWhenAccepted, kIncomingPhone);
    // The operator ends the first call from the panel's button.
    form->GuardPanels[0]->CallButtonClick();
    // Any end line clears the call flags, also one that comes late for the previous call: wait for it.
    ASSERT_TRUE(
        WaitFor([&] { return StationIdleAfter(1) && ProgramIdle() && ProgramReportedEnd(1); }, 10000));

    form->GuardPanels[0]->CallButtonClick();
    // In server mode the program dials the panel's number rather than an address.
    EXPECT_TRUE(LogHasLineEndingIn("LINPHONE_THREAD: >>>call 102")) << LogView().toStdString();
    ASSERT_TRUE(WaitFor([&] { return station->sipState() == "connected"; }, 15000))
        << LogView().toStdString() << registrar.Log().toStdString();
    EXPECT_EQ(station->sip().value("direction").toString(), "in");
    form->GuardPanels[0]->CallButtonClick();
    // Two counted calls, one in each direction, and both sides idle.
    ASSERT_TRUE(WaitFor([&] { return StationIdleAfter(2) && ProgramIdle(); }, 10000))
        << QJsonDocument(station->sip()).toJson().toStdString() << ProgramIdle() << "\n"
        << LogView().toStdString() << registrar.Log().toStdString();
    // Only the station's call raised the question; the program's own call did not.
    EXPECT_EQ(calls.incomingCalls, 1);
}

// The station's telephone never talks to anything but loopback: foreign addresses are refused at start.
TEST(DoorsimTelephoneOptions, ForeignAddressesAndUnusableValuesAreRefused)
{
    struct Case
    {
        QStringList args;
        QString complaint;
    };
    // Each case starts the simulator with one unusable value. It must exit by itself with code 2
    // and name the offending option on standard error.
    const Case cases[] = {
        {{"--sip-port", "5062", "--sip-target", "sip:qelpanel@192.168.1.5"}, "--sip-target"},
        {{"--sip-port", "5062", "--sip-target", "sip:qelpanel@10.0.0.1:5060"}, "--sip-target"},
        {{"--sip-port", "5062", "--sip-target", "sips:qelpanel@127.0.0.1"}, "--sip-target"},
        {{"--sip-port", "5062", "--sip-target", "sip:a b@127.0.0.1"}, "--sip-target"},
        {{"--sip-port", "5062", "--sip-address", "192.0.2.1"}, "--sip-address"},
        {{"--sip-port", "5062", "--sip-registrar", "172.16.0.1:5070"}, "--sip-registrar"},
        {{"--sip-port", "5062", "--sip-registrar", "127.0.0.1"}, "--sip-registrar"},
        {{"--sip-port", "5062", "--sip-account", "door one"}, "--sip-account"},
        {{"--sip-port", "70000"}, "--sip-port"},
        {{"--demo-slot", "5"}, "--demo-slot"},
    };
    for (const Case& c : cases) {
        QProcess p;
        // Control port 0 as in Station; c.args carries the value under test.
        p.start(testsupport::BinDir() + "/qel-doorsim", QStringList{"--port", "0"} + c.args);
        // A start that does not end within 10 s means the value was accepted and the simulator
        // kept running.
        ASSERT_TRUE(p.waitForFinished(10000)) << c.args.join(' ').toStdString();
        EXPECT_EQ(p.exitCode(), 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().contains(c.complaint.toUtf8()))
            << c.args.join(' ').toStdString();
    }
}

} // namespace
