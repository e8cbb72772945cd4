// SPDX-License-Identifier: GPL-3.0-or-later
// The door panel against the simulated station qel-doorsim on 127.0.0.1: reachability, the event
// channel and what its blocks do to the panel, lock requests, a restarted station, and "Server Error".
#include "panel/EchoProbe.h"
#include "panel/EventsThread.h"
#include "tests/common/TestSupport.h"
#include "tests/panel/PanelTestSupport.h"
#include "tests/panel/TestPanel.h"
#include "video/AVICollection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using paneltest::DoorSim;
using paneltest::LogRecorder;
using paneltest::ScopedWavePlayer;
using testsupport::WaitFor;

const QByteArray kToken = QByteArray("admin:s3cret").toBase64();

// A panel set up the way the main window does it, then restarted.
void configure(TestPanel& panel, const DoorSim& sim, const QString& token = {})
{
    panel.SetGuardEnable(true);
    panel.SetGuardIP("127.0.0.1");
    panel.SetGuardPort(sim.portText());
    panel.SetGuardPassword(token);
    panel.Station().Restart();
}

// Reachable, event channel connected, and the reaction has shown the lock buttons.
bool connected(const TestPanel& panel)
{
    return (panel.Station().DeviceState() & (2 | 4)) == (2 | 4) && !panel.Lock1Button->isHidden();
}

// The video client streams and the camera area shows a received picture.
bool streaming(const TestPanel& panel)
{
    return (panel.Station().DeviceState() & 8) && !panel.CameraButton->isHidden() &&
           panel.cameraPicture().isEmpty();
}

class PanelStation : public ::testing::Test
{
protected:
    LogRecorder log;
    ScopedWavePlayer sound;
};

TEST_F(PanelStation, ReachableStationGetsItsChannelAndItsSettingsReachThePanel)
{
    DoorSim sim({"--hostname", "Gate7", "--sip-account", "4711", "--time-before-call", "17"});
    ASSERT_TRUE(sim.ready()) << sim.errors().constData();
    TestPanel panel;
    configure(panel, sim);
    ASSERT_TRUE(log.waitFor("QEL1: PING: ping state to IP127.0.0.1 changed to :1", 4000));
    ASSERT_TRUE(WaitFor([&] { return connected(panel); }, 3000));
    ASSERT_TRUE(WaitFor([&] { return panel.GuardCaption() == "Gate7"; }, 2000));
    EXPECT_EQ(panel.GuardNameLabel->text(), " Gate7 ");
    EXPECT_EQ(panel.SIPNumber, "4711");
    EXPECT_EQ(panel.TimeBeforeCall, 17);
    // Station and call buttons follow reachability, locks the event channel, the snapshot button the video.
    ASSERT_TRUE(WaitFor([&] { return streaming(panel); }, 3000));
    EXPECT_EQ(panel.buttonsShown(), (QList<bool>{true, true, true, true, true}));
    EXPECT_EQ(panel.CameraImage->pixmap().size(), QSize(384, 288));
    EXPECT_TRUE(log.contains("QEL1: VIDEO: Video thread state changed to:1"));
    // The station's status block shows closed doors and relays off.
    EXPECT_EQ(panel.pictures(), (QStringList{"button_U01_male.png", "button_telefon_maly.png",
                                             "button_zamek1_maly.png", "button_zamek2_maly.png"}));
    const QStringList lines = log.lines();
    for (const char* l :
         {"QEL1: EVENTS: Start events thread.", "QEL1: EVENTS: Events thread state changed to:1",
          "QEL1: EVENTS: send question GET, Result= OK", "QEL1: EVENTS: some settings apply.",
          "QEL1: EVENTS: some event arrived."})
        EXPECT_TRUE(lines.contains(l)) << l;
}

TEST_F(PanelStation, FirstEventRequestBytesWithAndWithoutCredential)
{
    struct Case
    {
        QStringList simArgs;
        QString token;
        QByteArray request;
    };
    const Case cases[] = {
        {{}, {}, "GET /events.txt HTTP/1.1\r\n\r\n"},
        {{"--user", "admin", "--password", "s3cret"},
         kToken,
         "GET /events.txt HTTP/1.1\r\nAuthorization: Basic " + kToken + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        DoorSim sim(c.simArgs);
        ASSERT_TRUE(sim.ready());
        TestPanel panel;
        configure(panel, sim, c.token);
        ASSERT_TRUE(WaitFor([&] { return connected(panel); }, 5000)) << c.token.toStdString();
        EXPECT_EQ(sim.lastRequest("/events.txt"), c.request);
        // The token reaches the station, never the log.
        for (const QString& l : log.lines())
            EXPECT_FALSE(!c.token.isEmpty() && l.contains(c.token)) << l.toStdString();
        log.clear();
    }
}

TEST_F(PanelStation, DoorRelayAndCallEventsSwitchThePictures)
{
    DoorSim sim({"--relay-pulse-ms", "600"});
    ASSERT_TRUE(sim.ready());
    TestPanel panel;
    int popUps = 0, popDowns = 0;
    panel.OnPopUpActive = [&](TGuardPanel*) { ++popUps; };
    panel.OnPopUpDeActive = [&](TGuardPanel*) { ++popDowns; };
    configure(panel, sim);
    ASSERT_TRUE(WaitFor([&] { return connected(panel) && panel.doors().sensor1Enabled; }, 5000));
    auto lock1 = [&] { return panel.Lock1Button->PictureName(); };

    sim.control("/sim/door?n=1&open=1");
    ASSERT_TRUE(WaitFor([&] { return lock1() == "button_dvere1_otevrene_pasivni.png"; }, 2000));
    EXPECT_TRUE(panel.doors().door1Open);
    // Relay 1 while door 1 is open: the block arrives and changes nothing.
    sound.player().clear();
    const int before = log.count("QEL1: EVENTS: some event arrived.");
    sim.control("/sim/relay?n=1");
    ASSERT_TRUE(WaitFor([&] { return log.count("QEL1: EVENTS: some event arrived.") >= before + 2; }, 3000));
    EXPECT_EQ(lock1(), "button_dvere1_otevrene_pasivni.png");
    EXPECT_TRUE(sound.player().calls().isEmpty());

    sim.control("/sim/door?n=1&open=0");
    ASSERT_TRUE(WaitFor([&] { return lock1() == "button_zamek1_maly.png"; }, 2000));
    sim.control("/sim/relay?n=1");
    ASSERT_TRUE(WaitFor([&] { return lock1() == "button_zamek1_maly_otevreny.png"; }, 2000));
    EXPECT_EQ(sound.player().calls(), QStringList{"play dialtone.wav"});
    ASSERT_TRUE(WaitFor([&] { return lock1() == "button_zamek1_maly.png"; }, 3000)); // the pulse ends

    sim.control("/sim/call?state=O");
    ASSERT_TRUE(
        WaitFor([&] { return panel.VratnikButton->PictureName() == "button_U01_male_zvoni.png"; }, 2000));
    EXPECT_EQ(popUps, 1);
    sim.control("/sim/call?state=I");
    ASSERT_TRUE(WaitFor(
        [&] {
            return panel.IncomingCallButton->PictureName() == "button_telefon_maly_zvoni_odchozi_hovor.png";
        },
        2000));
    sim.control("/sim/call?state=");
    ASSERT_TRUE(
        WaitFor([&] { return panel.IncomingCallButton->PictureName() == "button_telefon_maly.png"; }, 2000));
    EXPECT_EQ(panel.VratnikButton->PictureName(), "button_U01_male.png");
    EXPECT_GE(popDowns, 1);
}

TEST_F(PanelStation, LockClickSendsTheRequestAndTheRelayEventComesBack)
{
    for (bool withCredential : {false, true}) {
        DoorSim sim(withCredential ? QStringList{"--user", "admin", "--password", "s3cret"} : QStringList{});
        ASSERT_TRUE(sim.ready());
        TestPanel panel;
        configure(panel, sim, withCredential ? QString::fromLatin1(kToken) : QString());
        ASSERT_TRUE(WaitFor([&] { return connected(panel); }, 5000));
        for (int lock : {1, 2}) {
            ImageButton* button = lock == 1 ? panel.Lock1Button : panel.Lock2Button;
            const QString open = QString("button_zamek%1_maly_otevreny.png").arg(lock);
            QElapsedTimer t;
            t.start();
            QTest::mouseClick(button, Qt::LeftButton);
            ASSERT_TRUE(WaitFor([&] { return button->PictureName() == open; }, 1000)) << lock;
            const QString target = QString("/cgi-bin/remctrl.sh?id=relay%1").arg(lock);
            const QByteArray request = "GET " + target.toLatin1() + " HTTP/1.1\r\n" +
                                       (withCredential ? "Authorization: Basic " + kToken + "\r\n" : "") +
                                       "\r\n";
            EXPECT_EQ(sim.lastRequest(target), request);
            EXPECT_TRUE(log.contains(QString("QEL1: LOCK%1: try to unlock. IP:127.0.0.1").arg(lock)));
        }
    }
}

TEST_F(PanelStation, RestartedStationIsFoundAgain)
{
    auto sim = std::make_unique<DoorSim>(QStringList{"--hostname", "First"});
    ASSERT_TRUE(sim->ready());
    const int port = sim->port();
    TestPanel panel;
    configure(panel, *sim);
    ASSERT_TRUE(WaitFor([&] { return connected(panel) && panel.GuardCaption() == "First"; }, 5000));

    sim->stop();
    // The channel ends on the station's close; its "0" hides the lock buttons.
    ASSERT_TRUE(log.waitFor("QEL1: EVENTS: Events thread state changed to:0", 3000));
    ASSERT_TRUE(WaitFor([&] { return panel.Lock1Button->isHidden(); }, 1000));
    WaitFor([] { return false; }, 6000);
    // While the station is away the channel is tried again now and then (each failed attempt counted, its
    // failure logged once), not in a tight loop.
    const int retries = panel.eventsFailures();
    EXPECT_GE(retries, 1);
    EXPECT_LE(retries, 3);
    EXPECT_EQ(log.count("QEL1: EVENTS: ERROR Can not connect TCPClient to 127.0.0.1"), 1);

    sim = std::make_unique<DoorSim>(QStringList{"--hostname", "Second"}, port);
    ASSERT_TRUE(sim->ready());
    ASSERT_TRUE(WaitFor([&] { return connected(panel) && panel.GuardCaption() == "Second"; },
                        TStationSupervisor::kServiceRetryMs + 3000));
    ASSERT_TRUE(WaitFor([&] { return streaming(panel); }, TStationSupervisor::kServiceRetryMs + 3000));
}

TEST_F(PanelStation, ServerErrorEndsTheChannelAndOrderlyCloseStartsANewOne)
{
    DoorSim sim;
    ASSERT_TRUE(sim.ready());
    TestPanel panel;
    configure(panel, sim);
    ASSERT_TRUE(WaitFor([&] { return connected(panel); }, 5000));

    // The station closes the channel: the worker ends with "0" and the reaction opens a new one.
    log.clear();
    sim.control("/sim/events?mode=close");
    ASSERT_TRUE(log.waitFor("QEL1: EVENTS: Events thread state changed to:0", 3000));
    sim.control("/sim/events?mode=normal");
    ASSERT_TRUE(WaitFor([&] { return connected(panel); }, TStationSupervisor::kServiceRetryMs + 3000));
    EXPECT_GE(log.count("QEL1: EVENTS: Start events thread."), 1);

    // "Server Error": the block is still handled, then the channel ends.
    log.clear();
    sim.control("/sim/events?mode=error");
    sim.control("/sim/door?n=2&open=1"); // an event, so the station answers the waiting request
    ASSERT_TRUE(log.waitFor("QEL1: EVENTS: Events thread state changed to:0", 3000));
    const QStringList lines = log.lines();
    const auto errorBlock = std::find_if(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith("QEL1: EVENTS: HTTP/1.1 500") && l.contains("Server Error");
    });
    ASSERT_NE(errorBlock, lines.end()) << lines.join("\n").toStdString();
    // The worker logs from its own thread, the block is logged where it is handled: both are there.
    EXPECT_TRUE(lines.contains("QEL1: EVENTS: Terminate thread."));
    sim.control("/sim/events?mode=normal");
    ASSERT_TRUE(WaitFor([&] { return connected(panel); }, TStationSupervisor::kServiceRetryMs + 3000));
}

TEST_F(PanelStation, LateReportOfAReplacedChannelIsIgnored)
{
    DoorSim sim;
    ASSERT_TRUE(sim.ready());
    TestPanel panel;
    configure(panel, sim);
    ASSERT_TRUE(WaitFor([&] { return connected(panel); }, 5000));
    log.clear();
    // A new channel replaces the connected one; the old one's final "0" comes after the new one's "1".
    const std::shared_ptr<TEventsThread> old = panel.eventsThread();
    panel.StartEventsThread();
    ASSERT_TRUE(log.waitFor("QEL1: EVENTS: Events thread state changed to:1", 2000));
    // The old channel has made its final report by the time it counts as finished.
    ASSERT_TRUE(WaitFor([&] { return old->Finished(); }, 2000));
    WaitFor([] { return false; }, 300);
    EXPECT_FALSE(log.contains("QEL1: EVENTS: Events thread state changed to:0"));
    EXPECT_TRUE(connected(panel));
    EXPECT_EQ(sim.state().value("events").toObject().value("connections").toInt(), 1);
}

TEST_F(PanelStation, VideoFrameSnapshotsKeepTheStationsJpegAndCallsAreRecorded)
{
    DoorSim sim({"--width", "320", "--height", "240"});
    ASSERT_TRUE(sim.ready());
    QTemporaryDir folder;
    TestPanel panel;
    panel.SetJPGDirectory(folder.path());
    panel.SetAVIEnable(true);
    int handedOver = 0;
    QString recordedName;
    panel.AVIReady = [&](TGuardPanel* sender, const TAVICollection& c, const QString& name) {
        EXPECT_EQ(sender, &panel);
        handedOver = c.Count;
        recordedName = name;
    };
    configure(panel, sim);
    ASSERT_TRUE(WaitFor([&] { return connected(panel) && streaming(panel); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return panel.GuardCaption() == "DoorSim"; }, 2000));

    // By hand: the frame's own JPEG bytes, at the station's size, not the scaled picture on screen.
    sound.player().clear();
    panel.Station().TakeSnapshot(true);
    const QStringList files = QDir(folder.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QByteArray bytes = testsupport::ReadFile(folder.filePath(files[0]));
    EXPECT_TRUE(bytes.startsWith("\xFF\xD8") && bytes.endsWith("\xFF\xD9"));
    QImageReader reader(folder.filePath(files[0]));
    EXPECT_EQ(reader.format(), "jpeg");
    EXPECT_EQ(reader.size(), QSize(320, 240));
    EXPECT_EQ(sound.player().calls(), QStringList{"play camera1.wav"});

    // A call in progress starts the recording, its end hands the frames over.
    sim.control("/sim/call?state=I");
    ASSERT_TRUE(log.waitFor("QEL1: AVI: record started", 2000));
    WaitFor([] { return false; }, 800);
    sim.control("/sim/call?state=");
    ASSERT_TRUE(WaitFor([&] { return handedOver > 0; }, 2000));
    EXPECT_TRUE(log.contains(QString("QEL1: AVI: record stopped with %1 snapshots").arg(handedOver)));
    EXPECT_EQ(recordedName, " DoorSim ");
    EXPECT_LE(handedOver, 100);
}

TEST_F(PanelStation, BringVideoOffEndsTheClientAndOnBringsItBack)
{
    DoorSim sim;
    ASSERT_TRUE(sim.ready());
    TestPanel panel;
    configure(panel, sim);
    ASSERT_TRUE(WaitFor([&] { return connected(panel) && streaming(panel); }, 5000));
    panel.SetBringVideo(false);
    EXPECT_TRUE(log.contains("QEL1: bring video changed to 0"));
    ASSERT_TRUE(WaitFor([&] { return panel.CameraButton->isHidden(); }, 1000));
    EXPECT_EQ(panel.cameraPicture(), "camera_not present.png");
    ASSERT_TRUE(WaitFor(
        [&] { return sim.state().value("video").toObject().value("connections").toInt() == 0; }, 4000));
    // No new client while the panel does not want video, not even after the retry time.
    WaitFor([] { return false; }, TStationSupervisor::kServiceRetryMs + 500);
    EXPECT_EQ(sim.state().value("video").toObject().value("connections").toInt(), 0);
    EXPECT_TRUE(connected(panel));
    panel.SetBringVideo(true);
    ASSERT_TRUE(WaitFor([&] { return streaming(panel); }, 3000));
}

// A station that answers no echo: only the reachability worker runs and the state word stays 0.
class SilentEcho : public EchoProbe
{
public:
    explicit SilentEcho(std::atomic<bool>& answers) : answers_(answers) {}
    bool Echo(int, const std::atomic<bool>*) override { return answers_.load(); }
    Method method() const override { return Method::IcmpRaw; }

private:
    std::atomic<bool>& answers_;
};

TEST_F(PanelStation, StationThatDoesNotAnswerEchoGetsNoChannelUntilItDoes)
{
    std::atomic<bool> answers{false};
    const EchoProbeFactory previous = SetEchoProbeFactory(
        [&](const QString&, const QString&, QString*) { return std::make_unique<SilentEcho>(answers); });
    DoorSim sim;
    ASSERT_TRUE(sim.ready());
    {
        TestPanel panel;
        WaitFor([] { return false; }, 300); // the first tick finds the panel not yet enabled
        configure(panel, sim);
        WaitFor([] { return false; }, 2000);
        EXPECT_EQ(panel.Station().DeviceState(), 0);
        EXPECT_FALSE(log.contains("QEL1: EVENTS: Start events thread."));
        EXPECT_EQ(sim.requestCount("/events.txt"), 0);
        // Enabled after its first tick: the buttons stay until the word first changes.
        EXPECT_EQ(panel.buttonsShown(), (QList<bool>{true, true, true, true, true}));
        answers = true;
        ASSERT_TRUE(WaitFor([&] { return connected(panel); }, 7000));
    }
    SetEchoProbeFactory(previous);
}

} // namespace
