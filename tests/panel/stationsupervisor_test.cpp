// SPDX-License-Identifier: GPL-3.0-or-later
// The station supervisor without a window: what it tells its panel for the state word and the station's
// blocks, and that a picture it cannot show never costs the rest of a block.
#include "base/WorkerThreads.h"
#include "panel/EventsThread.h"
#include "panel/StationSupervisor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMutex>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using doorstate::Pictures;
using doorstate::StateReaction;

// The supervisor's log lines and what it asked its panel to do.
class Station : public ::testing::Test
{
protected:
    void SetUp() override
    {
        TStationSupervisor::SetLogSink([this](const QString& line) {
            QMutexLocker lock(&mutex);
            lines << line;
        });
        st.ShowState = [this](const StateReaction& r) { shown << r; };
        st.ShowPictures = [this](const Pictures& p) {
            pictures << p;
            return picturesLoad;
        };
        st.ShowCaption = [this](const QString& c) { captions << c; };
        st.PopUpActive = [this] { calls << "pop-up"; };
        st.PopUpDeActive = [this] { calls << "pop-down"; };
    }
    void TearDown() override
    {
        TStationSupervisor::SetLogSink(nullptr);
        StopAndJoinAllWorkers();
    }
    QStringList log()
    {
        QMutexLocker lock(&mutex);
        return lines;
    }

    QMutex mutex;
    QStringList lines;
    QList<StateReaction> shown;
    QList<Pictures> pictures;
    QStringList captions;
    QStringList calls;
    bool picturesLoad = true;
    TStationSupervisor st;
};

TEST_F(Station, StateWordReachesThePanelOnlyWhenItChanges)
{
    st.CheckStateTimerTimer(); // not enabled: the first tick reacts, but there is nothing to show
    EXPECT_TRUE(shown.isEmpty());
    st.Config.enabled = true;
    st.Config.bringVideo = false;
    st.Config.ip = QStringLiteral("127.0.0.1");
    QTcpServer station;
    ASSERT_TRUE(station.listen(QHostAddress::LocalHost, 0));
    st.Config.port = QString::number(station.serverPort());
    st.PingStateChanged(QStringLiteral("1"));
    st.CheckStateTimerTimer();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown.last(), (StateReaction{true, false, true, false, false}));
    // The reaction started the event channel, which connects to the station and reports "1".
    ASSERT_TRUE(st.EventsWorker());
    ASSERT_TRUE(station.waitForNewConnection(3000));
    QElapsedTimer t;
    t.start();
    while (st.DeviceState() != (2 | 4) && t.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(st.DeviceState(), 2 | 4);
    st.CheckStateTimerTimer();
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown.last(), (StateReaction{false, false, true, true, false}));
    st.CheckStateTimerTimer(); // unchanged: no reaction
    EXPECT_EQ(shown.size(), 2);
    EXPECT_TRUE(log().contains("QEL1: PING: ping state to IP changed to :1"));
    st.EndEventsThread();
    EXPECT_EQ(st.DeviceState(), 2);
}

TEST_F(Station, BlocksReachThePanelAsPicturesCaptionAndCalls)
{
    st.EventsMessage(
        "[setting]\r\nSENSOR1_ENABLE=\"1\"\r\nNET_HOSTNAME=\"Gate\"\r\nSIP_ACCOUNT_NAME=\"205\"\r\n"
        "TIME_BEFORE_CALL=\"9\"\r\n");
    EXPECT_EQ(st.Doors(), (doorstate::Doors{true, false, false, false}));
    EXPECT_EQ(captions, QStringList{"Gate"});
    EXPECT_EQ(st.SIPNumber, "205");
    EXPECT_EQ(st.TimeBeforeCall, 9);
    st.EventsMessage("[event]\r\nMESSAGE=\"1D0\"\r\n");
    st.EventsMessage("[event]\r\nEVENT=\"CALL\"\r\nCALL=\"O\"\r\n");
    st.EventsMessage("[event]\r\nEVENT=\"CALL\"\r\nCALL=\"\"\r\n");
    const QList<Pictures> expected{
        {{}, {}, "button_dvere1_otevrene_pasivni.png", {}},
        {{}, {}, "button_zamek1_maly.png", {}},
        {"button_U01_male_zvoni.png", {}, {}, {}},
        {"button_U01_male.png", "button_telefon_maly.png", {}, {}},
    };
    EXPECT_EQ(pictures, expected);
    EXPECT_EQ(calls, (QStringList{"pop-up", "pop-down"}));
}

// A skin picture that cannot be loaded is logged as the block's failure, once; the block's other effects
// (the withdrawn pop-up, the settings after the sensor) still happen.
TEST_F(Station, PictureThatCannotBeShownCostsNothingElse)
{
    picturesLoad = false;
    const QByteArray ended = "[event]\r\nEVENT=\"CALL\"\r\nCALL=\"\"\r\n";
    st.EventsMessage(ended);
    EXPECT_EQ(calls, QStringList{"pop-down"});
    EXPECT_EQ(log().filter("error 6464").size(), 1);
    EXPECT_TRUE(
        log().contains("QEL1: error 6464: TGuardPanel.EventsParseEvent mess: " + QString::fromLatin1(ended)));

    const QByteArray settings = "[setting]\r\nSENSOR2_ENABLE=\"1\"\r\nSIP_ACCOUNT_NAME=\"77\"\r\n";
    st.EventsMessage(settings);
    EXPECT_EQ(st.SIPNumber, "77");
    EXPECT_TRUE(st.Doors().sensor2Enabled);
    EXPECT_TRUE(log().contains("QEL1: error 6468: TGuardPanel.EventsParseSettings mess: " +
                               QString::fromLatin1(settings)));
}

// An answered call is announced by linphonec's acceptance (IncomingCall) and by the station's "call in
// progress", in either order: one call, one snapshot. After the station's end of call the next
// announcement is a call of its own.
TEST_F(Station, OneSnapshotPerCallHoweverOftenItIsAnnounced)
{
    const QByteArray inProgress = "[event]\r\nEVENT=\"CALL\"\r\nCALL=\"I\"\r\n";
    const QByteArray ended = "[event]\r\nEVENT=\"CALL\"\r\nCALL=\"\"\r\n";
    struct Case
    {
        const char* name;
        std::vector<QByteArray>
            steps; // a block, "accepted" for IncomingCall, "engine end" for EngineCallEnded
        int snapshots;
        bool enabled = true;
    };
    const Case cases[] = {
        {"accepted, then the station's call in progress", {"accepted", inProgress}, 1},
        {"the station first, then accepted", {inProgress, "accepted"}, 1},
        {"the station only", {inProgress}, 1},
        {"two calls", {"accepted", inProgress, ended, inProgress, "accepted"}, 2},
        // The station's event channel never reports the end: the engine's end of the call does.
        {"two calls ended by the engine", {"accepted", inProgress, "engine end", "accepted"}, 2},
        {"both ends of one call, then a call", {"accepted", "engine end", ended, "accepted"}, 2},
        // Disabled panels that share the station's address take nothing.
        {"a disabled panel", {"accepted", inProgress, ended, inProgress, "engine end"}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        TStationSupervisor station;
        station.Config.enabled = c.enabled;
        station.Config.jpgEnable = true;
        station.Config.jpgDirectory = dir.path();
        station.CurrentView = [] {
            QImage picture(32, 24, QImage::Format_RGB32);
            picture.fill(Qt::darkBlue);
            return TPanelView{picture, false, QStringLiteral("Gate")};
        };
        int saved = 0;
        station.SnapshotSaved = [&saved](const QString&, bool manual, const QString&) {
            saved += manual ? 100 : 1;
        };
        const int before = log().filter(QStringLiteral("Save snapshot to")).size();
        for (const QByteArray& step : c.steps) {
            if (step == "accepted")
                station.IncomingCall();
            else if (step == "engine end")
                station.EngineCallEnded();
            else
                station.EventsMessage(step);
        }
        EXPECT_EQ(saved, c.snapshots);
        EXPECT_EQ(log().filter(QStringLiteral("Save snapshot to")).size() - before, c.snapshots);
        // Snapshots of one second each have a file of their own.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), c.snapshots);
    }
}

} // namespace
