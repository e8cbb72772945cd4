// SPDX-License-Identifier: GPL-3.0-or-later
// The video client against the simulated door station (a real qel-doorsim process on a loopback port).
#include "PanelStandIn.h"
#include "QtPrint.h"
#include "tests/common/TestSupport.h"
#include "video/MjpegClient.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace videotest;
using testsupport::WaitFor;

namespace {

const QString Token = "YWRtaW46MTIzNA=="; // admin:1234

class DoorSim
{
public:
    DoorSim() : port_(testsupport::FreeTcpPort())
    {
        process_.start(testsupport::BinDir() + "/qel-doorsim", {"--port", QString::number(port_), "--quiet",
                                                                "--user", "admin", "--password", "1234"});
        const QByteArray ready = "qel-doorsim listening on 127.0.0.1:" + QByteArray::number(port_);
        QByteArray out;
        ready_ = WaitFor(
                     [&] {
                         out += process_.readAllStandardOutput();
                         return out.contains(ready) || process_.state() == QProcess::NotRunning;
                     },
                     10000) &&
                 out.contains(ready);
    }
    ~DoorSim()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    bool ready() const { return ready_; }
    quint16 port() const { return quint16(port_); }

    // A /sim/ request; the answer body.
    QByteArray control(const QByteArray& target) const
    {
        return testsupport::SimControl(QStringLiteral("127.0.0.1"), port_, target);
    }
    QJsonObject state() const { return QJsonDocument::fromJson(control("/sim/state")).object(); }

private:
    int port_;
    QProcess process_;
    bool ready_ = false;
};

TEST(MjpegClientWithDoorsim, PicturesFlowUntilTheStationFallsSilent)
{
    DoorSim sim;
    ASSERT_TRUE(sim.ready());
    Panel panel(sim.port(), Token);
    panel.video->Start();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() >= 5; }, 15000));
    for (const QImage& image : panel.images)
        EXPECT_EQ(image.size(), QSize(384, 288));
    EXPECT_TRUE(panel.video->LastJpeg().startsWith("\xFF\xD8"));

    const QJsonObject before = sim.state();
    EXPECT_EQ(QByteArray::fromBase64(before["last_request"].toObject()["/video.mjpg"].toString().toLatin1()),
              TMJPEG::RequestBytes("127.0.0.1", Token));
    EXPECT_EQ(before["last_authorization"].toString(), "Basic " + Token);

    sim.control("/sim/video?mode=silent");
    ASSERT_TRUE(panel.ended(15000));
    EXPECT_EQ(panel.logs, (QStringList{"MJPEG: start thread", "MJPEG: send question GET, Result= OK",
                                       "MJPEG: repeat question GET, Result= OK",
                                       "MJPEG: not answer, terminating thread."}));
    EXPECT_EQ(panel.states, (QStringList{"1", "0"}));
    EXPECT_EQ(sim.state()["requests"].toObject()["/video.mjpg"].toInt(), 2);
}

TEST(MjpegClientWithDoorsim, ClosedConnectionsAndServerErrors)
{
    DoorSim sim;
    ASSERT_TRUE(sim.ready());
    {
        SCOPED_TRACE("close");
        Panel panel(sim.port(), Token);
        panel.video->Start();
        ASSERT_TRUE(WaitFor([&] { return !panel.images.isEmpty(); }, 15000));
        sim.control("/sim/video?mode=close");
        ASSERT_TRUE(panel.ended());
        EXPECT_EQ(panel.logs.last(), "MJPEG: not answer, terminating thread.");
        EXPECT_EQ(panel.states.last(), "0");
    }
    {
        SCOPED_TRACE("error");
        sim.control("/sim/video?mode=error");
        Panel panel(sim.port(), Token);
        panel.video->Start();
        ASSERT_TRUE(
            WaitFor([&] { return !panel.logs.filter("MJPEG: ERROR HTTP: HTTP/1.1 500 ").isEmpty(); }, 10000));
        EXPECT_TRUE(panel.logs.filter("MJPEG: ERROR HTTP: ").first().contains("Server Error"));
        EXPECT_TRUE(panel.images.isEmpty());
        panel.video->KonecMJPEG = true;
        ASSERT_TRUE(panel.ended(3000));
    }
    {
        SCOPED_TRACE("wrong credentials");
        sim.control("/sim/video?mode=normal");
        Panel panel(sim.port(), "d3Jvbmc6d3Jvbmc=");
        panel.video->Start();
        ASSERT_TRUE(panel.ended());
        EXPECT_TRUE(panel.images.isEmpty());
        EXPECT_EQ(panel.logs.last(), "MJPEG: ERROR HTTP: HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(panel.states.last(), "0");
    }
}

} // namespace
