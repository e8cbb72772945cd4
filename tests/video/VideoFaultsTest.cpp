// SPDX-License-Identifier: GPL-3.0-or-later
// A station's video service at fault, against the video client: a picture's header and then nothing, a
// header line that never ends, a connection reset in the middle of a picture. Nothing may be shown or
// logged that did not happen, and the client carries on or ends as it does with any silent station.
#include "FakeStation.h"
#include "PanelStandIn.h"
#include "QtPrint.h"
#include "TestJpeg.h"
#include "tests/common/TestSupport.h"
#include "video/MjpegClient.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace videotest;
using testsupport::WaitFor;

namespace {

QByteArray StationPart(const QByteArray& jpeg, const QByteArray& title = "Gate")
{
    return "Content-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
           "\r\nX-Call-State: 0\r\nTitle: " + title + "\r\n\r\n" + jpeg + "\r\n--tojekonec\r\n";
}

bool Near(QRgb a, QColor b, int tolerance = 24)
{
    return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
           std::abs(qBlue(a) - b.blue()) <= tolerance;
}

const QString Start = "MJPEG: start thread";
const QString SendOk = "MJPEG: send question GET, Result= OK";

TEST(VideoFaults, PictureHeaderThenNothingShowsNoPictureAndTheWorkerEnds)
{
    FakeStation station(FakeStation::Mode::Stream);
    const QByteArray next = StationPart(MakeJpeg({320, 240}, Qt::green, Qt::blue));
    // One picture, then the next part's header and the first 100 bytes of its picture, then silence.
    station.setParts({StationPart(MakeJpeg({320, 240}, Qt::red, Qt::blue)),
                      next.left(next.indexOf("\r\n\r\n") + 4 + 100)});
    Panel panel(station.port());
    QElapsedTimer clock;
    clock.start();
    panel.video->Start();
    ASSERT_TRUE(panel.ended(15000));
    // Two silent periods of 2 s, not a wait for the rest of the picture.
    EXPECT_LT(clock.elapsed(), 10000);
    ASSERT_EQ(panel.images.size(), 1);
    EXPECT_TRUE(Near(panel.images[0].pixel(100, 20), Qt::red));
    EXPECT_EQ(panel.logs, (QStringList{Start, SendOk, "MJPEG: repeat question GET, Result= OK",
                                       "MJPEG: not answer, terminating thread."}));
    EXPECT_EQ(panel.states, (QStringList{"1", "0"}));
    EXPECT_EQ(station.requestsOn(0), 2);
}

TEST(VideoFaults, HeaderLineWithoutItsEndIsLoggedOnceAndTheNextPictureShows)
{
    FakeStation station(FakeStation::Mode::Stream);
    const QByteArray endless =
        "Content-Type: image/jpeg\r\nContent-Length: 500\r\nX-Call-State: 0\r\nTitle: " +
        QByteArray(200000, 'T');
    station.setParts({endless, StationPart(MakeJpeg({320, 240}, Qt::green, Qt::blue))});
    Panel panel(station.port());
    panel.video->Start();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 1; }, 5000));
    EXPECT_TRUE(Near(panel.images[0].pixel(100, 20), Qt::green));
    EXPECT_EQ(panel.logs, (QStringList{Start, SendOk, "MJPEG: ERROR Header line too long"}));
    EXPECT_EQ(panel.states, QStringList{"1"});
}

TEST(VideoFaults, ResetInTheMiddleOfAPictureLosesOnlyThatPictureAndTheVideoComesBack)
{
    FakeStation station(FakeStation::Mode::Stream);
    const QByteArray half = StationPart(MakeJpeg({320, 240}, Qt::green, Qt::blue));
    station.setParts({StationPart(MakeJpeg({320, 240}, Qt::red, Qt::blue)), half.left(half.size() / 2)});
    Panel panel(station.port());
    panel.video->Start();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 1; }, 5000));
    WaitFor([] { return false; }, 300); // the half picture reaches the client
    // The station comes back with whole pictures on the next connection.
    station.setParts({StationPart(MakeJpeg({320, 240}, Qt::yellow, Qt::blue))});
    station.resetCurrent();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 2; }, 8000))
        << panel.logs.join("\n").toStdString();
    EXPECT_TRUE(Near(panel.images[0].pixel(100, 20), Qt::red));
    EXPECT_TRUE(Near(panel.images[1].pixel(100, 20), Qt::yellow));
    EXPECT_EQ(panel.logs, (QStringList{Start, SendOk, "MJPEG: repeat question GET, Result= Error", SendOk}));
    EXPECT_EQ(panel.states, (QStringList{"1", "1"}));
    EXPECT_EQ(station.connections(), 2);
    EXPECT_FALSE(panel.video->Finished());
}

} // namespace
