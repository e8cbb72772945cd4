// SPDX-License-Identifier: GPL-3.0-or-later
// The door panel's reactions on the GUI thread: event blocks, settings, the state word and its reaction,
// snapshots and lock requests.
#include "base/SafeFile.h"
#include "base/WorkerThreads.h"
#include "panel/ImageButton.h"
#include "tests/common/TestSupport.h"
#include "tests/panel/ButtonPictures.h"
#include "tests/panel/PanelTestSupport.h"
#include "tests/panel/TestPanel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

namespace {

using paneltest::LogRecorder;
using paneltest::ScopedWavePlayer;
using testsupport::WaitFor;

using namespace buttonpictures;

// Builds a section header line followed by one key="value" line per pair, each ended by CRLF. For
// example, block("[event]", {{"MESSAGE", "1S1"}}) gives [event]\r\nMESSAGE="1S1"\r\n. Values are
// inserted without escaping.
QByteArray block(const QByteArray& section, std::initializer_list<std::pair<const char*, const char*>> values)
{
    QByteArray b = section + "\r\n";
    for (const auto& [k, v] : values)
        b += QByteArray(k) + "=\"" + v + "\"\r\n";
    return b;
}
// Enables both door sensors. The first step of EventsBlocksSwitchPicturesSoundsAndFlags shows that
// a door report before this block does not change the pictures.
const QByteArray kSensorsOn = block("[setting]", {{"SENSOR1_ENABLE", "1"}, {"SENSOR2_ENABLE", "1"}});
QByteArray message(const char* m)
{
    return block("[event]", {{"MESSAGE", m}});
}
QByteArray call(const char* v)
{
    return block("[event]", {{"EVENT", "CALL"}, {"CALL", v}});
}

// Log lines of the panel without the block echo lines ("QEL1: EVENTS: [event]...").
QStringList reactions(const LogRecorder& log)
{
    // The block echo lines are those starting with "QEL1: EVENTS: [" or "QEL1: EVENTS: HTTP".
    // Dropping them leaves only the panel's own reaction lines, in the order they were logged.
    QStringList out;
    for (const QString& l : log.lines())
        if (!l.startsWith("QEL1: EVENTS: [") && !l.startsWith("QEL1: EVENTS: HTTP"))
            out << l;
    return out;
}

// Members are built in declaration order. The recorder and the wave player therefore exist before
// the panel and are destroyed after it, so they catch its log lines and sounds over its whole
// life.
class PanelTest : public ::testing::Test
{
protected:
    LogRecorder log;
    ScopedWavePlayer sound;
    TestPanel panel;
};

// EventsMessage is called directly. The checks run right after it returns, so the reaction to each
// block is complete by then.
TEST_F(PanelTest, EventBlocksSwitchPicturesSoundsAndFlags)
{
    struct Step
    {
        const char* what;
        QByteArray block;
        QStringList pictures; // station, call, lock 1, lock 2 after the block
        QStringList sounds;
    };
    // One station's history, in order: each step starts where the previous one ended.
    const std::vector<Step> steps = {
        {"door reports count only once the sensor is enabled",
         message("1D1"),
         {kIdle, kCallIdle, kLock1, kLock2},
         {}},
        {"enabling the sensors shows the open doors",
         kSensorsOn,
         {kIdle, kCallIdle, kDoor1Open, kDoor2Open},
         {}},
        {"relay 2 on before any door report shows the relay",
         message("2S1"),
         {kIdle, kCallIdle, kDoor1Open, kLock2Open},
         {"play dialtone.wav"}},
        {"door 2 open", message("2D1"), {kIdle, kCallIdle, kDoor1Open, kDoor2Open}, {}},
        {"door 1 closed", message("1D0"), {kIdle, kCallIdle, kLock1, kDoor2Open}, {}},
        {"relay 1 on plays the dial tone",
         message("1S1"),
         {kIdle, kCallIdle, kLock1Open, kDoor2Open},
         {"play dialtone.wav"}},
        {"relay 2 on while door 2 is open changes nothing",
         message("2S1"),
         {kIdle, kCallIdle, kLock1Open, kDoor2Open},
         {}},
        {"relay 1 off", message("1S0"), {kIdle, kCallIdle, kLock1, kDoor2Open}, {}},
        {"door 1 open", message("1D1"), {kIdle, kCallIdle, kDoor1Open, kDoor2Open}, {}},
        {"relay 1 on while door 1 is open changes nothing",
         message("1S1"),
         {kIdle, kCallIdle, kDoor1Open, kDoor2Open},
         {}},
        {"door 2 closed, then relay 2 on in the same block",
         message("2D0") + message("2S1"),
         {kIdle, kCallIdle, kDoor1Open, kLock2Open},
         {"play dialtone.wav"}},
        {"relay 2 off", message("2S0"), {kIdle, kCallIdle, kDoor1Open, kLock2}, {}},
        {"a ringing call", call("O"), {kRinging, kCallIdle, kDoor1Open, kLock2}, {}},
        {"the call in progress stops any sound",
         call("I"),
         {kRinging, kCallOut, kDoor1Open, kLock2},
         {"stop"}},
        {"the call ends", call(""), {kIdle, kCallIdle, kDoor1Open, kLock2}, {"stop"}},
        {"an unknown value changes nothing",
         message("1X1") + call("Z"),
         {kIdle, kCallIdle, kDoor1Open, kLock2},
         {}},
    };
    int popUps = 0, popDowns = 0;
    panel.OnPopUpActive = [&](TGuardPanel* p) {
        EXPECT_EQ(p, &panel);
        ++popUps;
    };
    panel.OnPopUpDeActive = [&](TGuardPanel*) { ++popDowns; };
    // The player's calls are cleared before every step, so each step's expected sounds come only
    // from its own block.
    for (const Step& s : steps) {
        sound.player().clear();
        panel.Station().EventsMessage(s.block);
        EXPECT_EQ(panel.pictures(), s.pictures) << s.what;
        EXPECT_EQ(sound.player().calls(), s.sounds) << s.what;
    }
    // Only the ringing call "O" raises the pop-up, and only the call's end lowers it. Each happens
    // once over the whole history.
    EXPECT_EQ(popUps, 1);
    EXPECT_EQ(popDowns, 1);
    EXPECT_TRUE(panel.doors().sensor1Enabled);
    EXPECT_TRUE(panel.doors().sensor2Enabled);
    EXPECT_TRUE(panel.doors().door1Open);
    EXPECT_FALSE(panel.doors().door2Open);
    EXPECT_EQ(log.count("QEL1: PopUpActive"), 1);
    EXPECT_EQ(log.count("QEL1: PopUpDeActive"), 1);
    // Every block is echoed to the log once, as "QEL1: EVENTS: " followed by the block's text.
    EXPECT_EQ(log.count("QEL1: EVENTS: " + QString::fromLatin1(call("O"))), 1);
}

TEST_F(PanelTest, BlockSectionsRunTheirParsersInOrder)
{
    // The settings section comes before the event section, and the expected log keeps that order.
    const QByteArray settingsAndEvent = block("[setting]", {{"NET_HOSTNAME", "Gate"}}) + message("1S1");
    panel.Station().EventsMessage(settingsAndEvent);
    EXPECT_EQ(reactions(log),
              (QStringList{"QEL1: EVENTS: some settings apply.", "QEL1: EVENTS: some event arrived."}));
    log.clear();
    // An event block that also holds an event-status section is handled twice.
    panel.Station().EventsMessage(message("1S0") + block("[evstat]", {{"MESSAGE", "2S0"}}));
    EXPECT_EQ(reactions(log),
              (QStringList{"QEL1: EVENTS: some event arrived.", "QEL1: EVENTS: some event arrived."}));
    log.clear();
    // A block without a known section is only logged.
    panel.Station().EventsMessage("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // A block with no known section produces only its echo line, so the plain log is checked here,
    // not the reactions.
    EXPECT_EQ(log.lines(), QStringList{"QEL1: EVENTS: HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
}

// The host name is the station's own text: markup in it is shown as typed, and the caption is as wide as
// the typed text (read as markup, "<b>Gate</b>" would shrink to a bold "Gate" and lose its letters).
TEST_F(PanelTest, CaptionShowsMarkupAsTyped)
{
    panel.Station().EventsMessage(block("[setting]", {{"NET_HOSTNAME", "<b>Gate</b>&lt;"}}));
    EXPECT_EQ(panel.GuardNameLabel->text(), " <b>Gate</b>&lt; ");
    const QFontMetrics metrics(panel.GuardNameLabel->font());
    // The label must be at least as wide as the literal text with its padding spaces. Text read as
    // markup would come out narrower.
    EXPECT_GE(panel.GuardNameLabel->width(), metrics.horizontalAdvance(" <b>Gate</b>&lt; "));
}

// A screen reader says what each button does for which station; Tab reaches the four buttons in the bar's
// order and Space or Enter presses them.
TEST_F(PanelTest, ButtonsAreNamedForTheStationAndReachedWithTab)
{
    // Before any host name arrives, the names use the panel's default caption QEL1.
    EXPECT_EQ(panel.Lock1Button->accessibleName(), "Open lock 1 of QEL1");
    panel.Station().EventsMessage(block("[setting]", {{"NET_HOSTNAME", "Entrance"}}));
    const struct
    {
        QWidget* button;
        const char* name;
    } buttons[] = {{panel.CameraButton, "Take a snapshot of Entrance"},
                   {panel.IncomingCallButton, "Call or hang up Entrance"},
                   {panel.Lock1Button, "Open lock 1 of Entrance"},
                   {panel.Lock2Button, "Open lock 2 of Entrance"}};
    // Each button is checked for its name and for StrongFocus. Each one except the last must pass
    // focus on to the next one in the array.
    for (size_t i = 0; i < std::size(buttons); ++i) {
        EXPECT_EQ(buttons[i].button->accessibleName(), buttons[i].name);
        EXPECT_EQ(buttons[i].button->focusPolicy(), Qt::StrongFocus) << buttons[i].name;
        if (i + 1 < std::size(buttons)) {
            EXPECT_EQ(buttons[i].button->nextInFocusChain(), buttons[i + 1].button) << buttons[i].name;
        }
    }
    // The station button is kept out of the Tab order.
    EXPECT_EQ(panel.VratnikButton->focusPolicy(), Qt::NoFocus);
    int clicks = 0;
    QObject::connect(panel.Lock2Button, &ImageButton::clicked, [&clicks] { ++clicks; });
    // Of the four keys, Space, Return and Enter each click the button and A does not, which gives
    // 3 clicks.
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_A}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(panel.Lock2Button, &press);
    }
    EXPECT_EQ(clicks, 3);
}

TEST_F(PanelTest, SettingsFillCaptionSipNumberAndTimeBeforeCall)
{
    panel.Station().EventsMessage(block(
        "[setting]", {{"NET_HOSTNAME", "Gate 7"}, {"SIP_ACCOUNT_NAME", "4711"}, {"TIME_BEFORE_CALL", "17"}}));
    EXPECT_EQ(panel.GuardCaption(), "Gate 7");
    EXPECT_EQ(panel.GuardNameLabel->text(), " Gate 7 ");
    EXPECT_EQ(panel.SIPNumber, "4711");
    EXPECT_EQ(panel.TimeBeforeCall, 17);
    EXPECT_FALSE(panel.doors().sensor1Enabled);

    // 39 characters read as empty; an empty time logs the failure and keeps the previous value.
    const QByteArray longName(39, 'n');
    const QByteArray bad =
        block("[setting]", {{"NET_HOSTNAME", longName.constData()}, {"TIME_BEFORE_CALL", ""}});
    log.clear();
    panel.Station().EventsMessage(bad);
    // An empty caption still gets one padding space on each side, so the label shows two spaces.
    EXPECT_EQ(panel.GuardNameLabel->text(), "  ");
    EXPECT_EQ(panel.SIPNumber, "4711");
    EXPECT_EQ(panel.TimeBeforeCall, 17);
    // The order is: the settings line, the failed whole-number read with its empty value, then an
    // error line that carries the whole block.
    EXPECT_EQ(reactions(log), (QStringList{"QEL1: EVENTS: some settings apply.",
                                           "QEL1: EVENTS: TIME_BEFORE_CALL is not a whole number: ",
                                           "QEL1: error 6468: TGuardPanel.EventsParseSettings mess: " +
                                               QString::fromLatin1(bad)}));
    // A value that is not a number keeps the previous 17, while "0" is accepted as it is.
    panel.Station().EventsMessage(block("[setting]", {{"TIME_BEFORE_CALL", "soon"}}));
    EXPECT_EQ(panel.TimeBeforeCall, 17);
    panel.Station().EventsMessage(block("[setting]", {{"TIME_BEFORE_CALL", "0"}}));
    EXPECT_EQ(panel.TimeBeforeCall, 0);
    // A station cannot keep the question open for a day: its time counts within 0 .. 120 s, with a log line.
    log.clear();
    panel.Station().EventsMessage(block("[setting]", {{"TIME_BEFORE_CALL", "86400"}}));
    EXPECT_EQ(panel.TimeBeforeCall, 120);
    EXPECT_TRUE(log.lines().contains("QEL1: EVENTS: TIME_BEFORE_CALL 86400 s taken as 120 s"));
    // Below the range, -5 is raised to 0.
    panel.Station().EventsMessage(block("[setting]", {{"TIME_BEFORE_CALL", "-5"}}));
    EXPECT_EQ(panel.TimeBeforeCall, 0);
}

TEST_F(PanelTest, ReportsChangeTheirBitAtomicallyAndLog)
{
    // Each report sets or clears only its own bit: ping bit 2, events bit 4, video bit 8. For
    // example, events "0" takes 2 | 4 | 8 down to 2 | 8.
    panel.Station().PingStateChanged("1");
    panel.Station().EventsStateChanged("1");
    panel.Station().VideoStateChanged("1");
    EXPECT_EQ(panel.Station().DeviceState(), 2 | 4 | 8);
    panel.Station().EventsStateChanged("0");
    EXPECT_EQ(panel.Station().DeviceState(), 2 | 8);
    EXPECT_TRUE(log.contains("QEL1: EVENTS: Events thread state changed to:0"));
    EXPECT_TRUE(log.contains("QEL1: VIDEO: Video thread state changed to:1"));

    // Three threads flip their own bits many times; the last report of each must stand.
    TStationSupervisor::SetLogSink(nullptr);
    // Each thread sends 20000 alternating reports. The loop ends on "1", because i = 19999 is odd,
    // and then the final value is sent. For events, that final "0" must replace the loop's last
    // "1", so the result 2 | 8 holds only if no update lost another thread's bit.
    auto flip = [&](void (TStationSupervisor::*report)(const QString&), const char* last) {
        for (int i = 0; i < 20000; ++i)
            (panel.Station().*report)(i % 2 ? QStringLiteral("1") : QStringLiteral("0"));
        (panel.Station().*report)(QString::fromLatin1(last));
    };
    std::thread a(flip, &TStationSupervisor::PingStateChanged, "1");
    std::thread b(flip, &TStationSupervisor::EventsStateChanged, "0");
    std::thread c(flip, &TStationSupervisor::VideoStateChanged, "1");
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(panel.Station().DeviceState(), 2 | 8);
}

TEST_F(PanelTest, StateReactionShowsButtonGroupsOnlyForAnEnabledPanel)
{
    const QList<bool> all{true, true, true, true, true};
    // Not enabled: the first tick reacts, but the reaction does nothing.
    panel.Station().CheckStateTimerTimer();
    EXPECT_EQ(panel.buttonsShown(), all);

    TestPanel enabled;
    enabled.SetGuardEnable(true);
    enabled.Station().CheckStateTimerTimer(); // 0 differs from 0x8000: hides everything
    EXPECT_EQ(enabled.buttonsShown(), (QList<bool>{false, false, false, false, false}));
    EXPECT_EQ(enabled.cameraPicture(), "camera_not present.png");
    // Reachable and events connected; the two workers the reaction starts go to a port where nothing
    // listens and end on their own.
    enabled.SetGuardIP("127.0.0.1");
    enabled.SetGuardPort(QString::number(testsupport::FreeTcpPort()));
    enabled.Station().PingStateChanged("1");
    enabled.Station().EventsStateChanged("1");
    enabled.Station().CheckStateTimerTimer();
    // With ping and events set but no video bit, only entry 1 is hidden.
    EXPECT_EQ(enabled.buttonsShown(), (QList<bool>{true, false, true, true, true}));
    enabled.Station().EventsStateChanged("0");
    enabled.Station().CheckStateTimerTimer();
    // Clearing the event bit also hides entries 3 and 4, so those two follow the event channel.
    EXPECT_EQ(enabled.buttonsShown(), (QList<bool>{true, false, true, false, false}));
    // A bit that changes twice between ticks causes no reaction.
    enabled.Station().PingStateChanged("0");
    enabled.Station().PingStateChanged("1");
    // Lock 1 is shown by hand. If the reaction ran, it would hide lock 1 again, since the event
    // bit is still 0. Because ping went 0 and back to 1, the word equals the one from the last
    // tick, and lock 1 stays visible.
    enabled.Lock1Button->show();
    enabled.Station().CheckStateTimerTimer();
    EXPECT_TRUE(!enabled.Lock1Button->isHidden());
}

// Every test gets an empty temporary folder for snapshots and the caption Door1. The caption
// appears in file names with its padding spaces, as " Door1 _".
class SnapshotTest : public PanelTest
{
protected:
    void SetUp() override
    {
        panel.SetJPGDirectory(dir.path());
        panel.SetGuardCaption("Door1");
    }
    QStringList files() const { return QDir(dir.path()).entryList(QDir::Files); }
    QTemporaryDir dir;
};

TEST_F(SnapshotTest, WithoutVideoTheNoVideoPictureIsSavedAsPngUnderTheJpgName)
{
    const QDateTime before = QDateTime::currentDateTime();
    panel.Station().TakeSnapshot(true);
    const QDateTime after = QDateTime::currentDateTime();
    ASSERT_EQ(files().size(), 1);
    const QString name = files().first();
    // " Door1 " + "_" + the time + ".JPG"
    QString expected;
    // The loop tries every whole second from the start time, cut down to the second, through the
    // end time. A snapshot taken across a second boundary still matches one name. If none matches,
    // expected stays empty and the check prints the actual name.
    for (QDateTime t = before.addMSecs(-before.time().msec()); t <= after; t = t.addSecs(1))
        if (name == " Door1 _" + t.toString("yyyy-MM-dd HH-mm-ss") + ".JPG")
            expected = name;
    EXPECT_EQ(name, expected) << name.toStdString();
    QImageReader reader(dir.filePath(name));
    // The file carries a .JPG name, but its content is read back as PNG.
    EXPECT_EQ(reader.format(), "png");
    EXPECT_FALSE(reader.read().isNull());
    EXPECT_EQ(sound.player().calls(), QStringList{"play camera1.wav"});
    // The logged path opens a quote but does not close it.
    EXPECT_EQ(log.lines(), QStringList{"QEL1: Save snapshot to \"" + dir.path() + "/" + name});
}

TEST_F(SnapshotTest, AutomaticSnapshotsAreSilentAlsoByHand)
{
    panel.SetGuardEnable(true); // a disabled panel takes no call's snapshot
    // With automatic snapshots enabled, even a snapshot taken by hand plays no sound.
    panel.SetJPGEnable(true);
    panel.Station().TakeSnapshot(true);
    EXPECT_EQ(files().size(), 1);
    EXPECT_TRUE(sound.player().calls().isEmpty());
    // The call in progress takes one too, in a file of its own even within the same second.
    panel.Station().EventsMessage(call("I"));
    EXPECT_EQ(files().size(), 2);
    EXPECT_EQ(log.lines().filter("Save snapshot to").size(), 2);
    // The only sound comes from the call in progress; the automatic snapshot itself plays none.
    EXPECT_EQ(sound.player().calls(), QStringList{"stop"});
}

TEST_F(SnapshotTest, MissingOrEmptyFolderLogsTheFailureWithoutSound)
{
    // There are two cases, a subfolder that does not exist and an empty folder name. Each must log
    // exactly two lines and write no file.
    for (const QString& folder : {dir.filePath("missing"), QString()}) {
        log.clear();
        panel.SetJPGDirectory(folder);
        panel.Station().TakeSnapshot(true);
        // Why, then the failure.
        ASSERT_EQ(log.lines().size(), 2);
        EXPECT_EQ(log.lines()[0], folder.isEmpty() ? "QEL1: SNAPSHOT: no snapshot folder is set"
                                                   : "QEL1: SNAPSHOT: the file could not be written whole");
        EXPECT_TRUE(log.lines()[1].startsWith("QEL1: ERROR save snapshot to \"" + folder + "/ Door1 _"))
            << log.lines()[1].toStdString();
        EXPECT_TRUE(log.lines()[1].endsWith(".JPG"));
    }
    EXPECT_TRUE(sound.player().calls().isEmpty());
    EXPECT_TRUE(files().isEmpty());
}

TEST_F(SnapshotTest, UnderTheFreeRoomFloorTheSnapshotIsRefusedWithoutSound)
{
    const int old = FreeRoomFloorMB();
    SetFreeRoomFloorMB(1 << 30); // more than any disk has
    panel.Station().TakeSnapshot(true);
    // The floor is put back before the assertions, so an ASSERT that returns early cannot leave it
    // raised for later tests.
    SetFreeRoomFloorMB(old);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(QRegularExpression("^QEL1: ERROR save snapshot to \"" +
                                   QRegularExpression::escape(dir.path()) +
                                   ": only \\d+ MB free \\(minimum 1073741824 MB\\)$")
                    .match(log.lines()[0])
                    .hasMatch())
        << log.lines()[0].toStdString();
    EXPECT_TRUE(sound.player().calls().isEmpty());
    // Hidden entries are listed too, so no partly written or temporary file may remain.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(SnapshotTest, SnapshotButtonShowsThePressedPictureUntilHalfASecondAfterRelease)
{
    QTest::mousePress(panel.CameraButton, Qt::LeftButton);
    EXPECT_EQ(panel.CameraButton->PictureName(), "button_fotak_maly_foti.png");
    QElapsedTimer released;
    QTest::mouseRelease(panel.CameraButton, Qt::LeftButton);
    released.start();
    // The release returns at once; the pressed picture stays for half a second, then goes.
    EXPECT_EQ(panel.CameraButton->PictureName(), "button_fotak_maly_foti.png");
    // The release takes the snapshot before it returns, while the pressed picture is still shown.
    EXPECT_EQ(files().size(), 1); // the click took the snapshot
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return panel.CameraButton->PictureName() == "button_fotak_maly.png"; }, 3000));
    // The check allows 20 ms less than the stated delay.
    EXPECT_GE(released.elapsed(), TGuardPanel::kCameraPictureBackMs - 20);
}

// A plain QTcpServer takes the station's place, so the test sees the exact bytes of the lock
// request.
TEST(LockRequest, ClickSendsTheRequestBytesWithAndWithoutCredential)
{
    struct Case
    {
        int lock;
        QString token;
        QByteArray request;
    };
    const Case cases[] = {
        {1, {}, "GET /cgi-bin/remctrl.sh?id=relay1 HTTP/1.1\r\n\r\n"},
        {2, {}, "GET /cgi-bin/remctrl.sh?id=relay2 HTTP/1.1\r\n\r\n"},
        {1, "dXNlcjpwdw==",
         "GET /cgi-bin/remctrl.sh?id=relay1 HTTP/1.1\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n"},
    };
    for (const Case& c : cases) {
        LogRecorder log;
        QTcpServer station;
        ASSERT_TRUE(station.listen(QHostAddress::LocalHost, 0));
        TestPanel panel;
        panel.SetGuardIP("127.0.0.1");
        panel.SetGuardPort(QString::number(station.serverPort()));
        panel.SetGuardPassword(c.token);
        log.clear();
        (c.lock == 1 ? panel.Station().OpenLock(1) : panel.Station().OpenLock(2));
        ASSERT_TRUE(station.waitForNewConnection(1000));
        QTcpSocket* peer = station.nextPendingConnection();
        QByteArray got;
        // Bytes are collected until at least as many as expected have arrived, for up to 1000 ms.
        // The wait's result is ignored, so a short read shows up in the EXPECT_EQ that follows.
        WaitFor(
            [&] {
                got += peer->readAll();
                return got.size() >= c.request.size();
            },
            1000);
        EXPECT_EQ(got, c.request);
        // The click does not wait for an answer and changes no picture.
        EXPECT_EQ(log.lines(), QStringList{QString("QEL1: LOCK%1: try to unlock. IP:127.0.0.1").arg(c.lock)});
        EXPECT_EQ(panel.Lock1Button->PictureName(), kLock1);
    }
}

// Nothing listens on the free port, yet the only log line is the attempt itself.
TEST(LockRequest, StationThatRefusesGetsNothingAndNoErrorIsLogged)
{
    LogRecorder log;
    TestPanel panel;
    panel.SetGuardIP("127.0.0.1");
    panel.SetGuardPort(QString::number(testsupport::FreeTcpPort()));
    log.clear();
    QTest::mouseClick(panel.Lock2Button, Qt::LeftButton);
    EXPECT_EQ(log.lines(), QStringList{"QEL1: LOCK2: try to unlock. IP:127.0.0.1"});
}

TEST(PanelLifetime, DestroyedPanelIgnoresItsWorkersLateReports)
{
    LogRecorder log;
    QTcpServer station;
    ASSERT_TRUE(station.listen(QHostAddress::LocalHost, 0));
    {
        auto panel = std::make_unique<TestPanel>();
        panel->SetGuardIP("127.0.0.1");
        panel->SetGuardPort(QString::number(station.serverPort()));
        panel->StartEventsThread();
        ASSERT_TRUE(station.waitForNewConnection(3000));
        QTcpSocket* peer = station.nextPendingConnection();
        // Only the event bit 4 is expected, because no reachability report comes in this test.
        ASSERT_TRUE(WaitFor([&] { return panel->Station().DeviceState() == 4; }, 2000));
        // Blocks on their way to the panel when it goes.
        for (int i = 0; i < 5; ++i)
            peer->write(message("1S1"));
        peer->flush();
        QThread::msleep(50);
        panel.reset();
        // This delivers anything the worker queued before or during the panel's destruction, so
        // those reports arrive with no panel left.
        QCoreApplication::processEvents();
    }
    // The worker ends on its own; its final "0" and any queued blocks find no panel.
    ASSERT_TRUE(WaitFor([] { return RunningWorkerCount() == 0; }, 3000));
    QCoreApplication::processEvents();
    EXPECT_FALSE(log.contains("QEL1: EVENTS: Events thread state changed to:0"));
    EXPECT_TRUE(log.contains("QEL1: EVENTS: Terminate thread."));
}

} // namespace
