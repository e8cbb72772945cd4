// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/MjpegClient.h"
#include "AviReader.h"
#include "FakeStation.h"
#include "PanelStandIn.h"
#include "QtPrint.h"
#include "TestJpeg.h"
#include "tests/common/TestSupport.h"
#include "video/AVICreator.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <mutex>

using namespace videotest;
using testsupport::WaitFor;

namespace {

QByteArray StationPart(const QByteArray& jpeg)
{
    // One multipart part as the station sends it: headers with the exact Content-Length, a blank
    // line, the picture, then CRLF and the boundary that opens the next part, the same boundary
    // FakeStation's Stream head announces.
    return "Content-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
           "\r\nX-Call-State: 0\r\nTitle: Gate\r\n\r\n" + jpeg + "\r\n--tojekonec\r\n";
}

bool Near(QRgb a, QColor b, int tolerance = 24)
{
    // Compares a shown pixel with the colour drawn into the JPEG; each channel may be off by
    // tolerance.
    return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
           std::abs(qBlue(a) - b.blue()) <= tolerance;
}

TEST(MjpegClient, RequestBytesAndPicturesReachTheGuiThread)
{
    struct Case
    {
        QString host, password;
        QByteArray request;
    };
    // The cases cover a password, which is sent verbatim in an Authorization Basic header; no
    // password, which sends no such header; and a host name, which appears as given in the Host
    // header.
    const QList<Case> cases{
        {"127.0.0.1", "dXNlcjpwYXNz",
         "GET /video.mjpg HTTP/1.1\r\nUser-Agent: 1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
         "dXNlcjpwYXNz\r\n\r\n"},
        {"127.0.0.1", "", "GET /video.mjpg HTTP/1.1\r\nUser-Agent: 1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"localhost", "", "GET /video.mjpg HTTP/1.1\r\nUser-Agent: 1\r\nHost: localhost\r\n\r\n"},
    };
    const QList<QColor> colours{Qt::red, Qt::green, Qt::blue};
    QList<QByteArray> jpegs, parts;
    for (const QColor& c : colours) {
        // Each picture has a coloured top half and a white bottom half; in the 384 x 288 result,
        // 192,40 and 192,250 fall inside each.
        jpegs << MakeJpeg({640, 480}, c, Qt::white);
        parts << StationPart(jpegs.last());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString() + " " + c.password.toStdString());
        FakeStation station(FakeStation::Mode::Stream);
        station.setParts(parts);
        Panel panel(station.port(), c.password, c.host);
        // RequestBytes is checked on its own here and below against the bytes the station actually
        // got on its first connection.
        EXPECT_EQ(TMJPEG::RequestBytes(c.host, c.password), c.request);
        panel.video->Start();

        // WaitFor turns the event loop, so the station answers and the worker's pictures are
        // delivered to this thread.
        ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 3; }, 10000));
        EXPECT_EQ(station.received().value(0), c.request);
        for (int i = 0; i < 3; ++i) {
            const QImage& image = panel.images[i];
            EXPECT_EQ(image.size(), QSize(384, 288));
            EXPECT_TRUE(Near(image.pixel(192, 40), colours[i])) << i;
            EXPECT_TRUE(Near(image.pixel(192, 250), Qt::white)) << i;
        }
        // LastJpeg is the JPEG as sent, without the trailer that recordings add.
        EXPECT_EQ(panel.video->LastJpeg(), jpegs.last());
        EXPECT_EQ(panel.logs, (QStringList{"MJPEG: start thread", "MJPEG: send question GET, Result= OK"}));
        // The up state "1" is reported once, after the first picture.
        EXPECT_EQ(panel.states, QStringList{"1"});

        // After the stop nothing more is shown or logged, whatever the station still sends.
        panel.video->KonecMJPEG = true;
        // The stop flag is set first, then the station sends a second copy of every part.
        station.send(parts.join());
        ASSERT_TRUE(panel.ended());
        // The predicate never holds, so this only turns the event loop for 300 ms, giving late
        // pictures or logs time to show up.
        WaitFor([] { return false; }, 300);
        EXPECT_EQ(panel.images.size(), 3);
        EXPECT_EQ(panel.logs.size(), 2);
        EXPECT_EQ(panel.states, (QStringList{"1", "0"}));
        EXPECT_FALSE(panel.offThread);
    }
}

// The worker decodes the next picture while the GUI thread shows the previous one, but it never runs more
// than one picture ahead: a slow GUI thread still gets every picture, in order, and a log line of a broken
// picture arrives after the pictures before it and before the ones after it.
TEST(MjpegClient, SlowGuiThreadGetsEveryPictureInOrder)
{
    QList<QColor> colours;
    QList<QByteArray> parts;
    for (int i = 0; i < 10; ++i) {
        // Hues 36 degrees apart let each of the ten pictures be told from its neighbours.
        colours << QColor::fromHsv(i * 36, 255, 230);
        parts << StationPart(MakeJpeg({640, 480}, colours.last(), Qt::white));
        // After the fifth picture comes a part that opens with the JPEG start marker but holds no
        // picture.
        if (i == 4)
            parts << StationPart(QByteArray("\xFF\xD8 not a picture at all"));
    }
    FakeStation station(FakeStation::Mode::Stream);
    station.setParts(parts);
    Panel panel(station.port());
    int imagesAtBrokenPicture = -1;
    // The replacement callback sleeps 30 ms per picture, so the GUI thread falls behind the
    // worker.
    panel.video->PictureReady = [&](const QImage& image) {
        QThread::msleep(30);
        panel.images << image;
    };
    panel.video->LogEvent = [&](const QString& line) {
        // Records how many pictures had been shown when the broken picture's log line came: 5
        // means pictures 0 to 4 before it and none after.
        if (line.startsWith("MJPEG: POINT J"))
            imagesAtBrokenPicture = int(panel.images.size());
        panel.logs << line;
    };
    panel.video->Start();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 10; }, 10000));
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(Near(panel.images[i].pixel(192, 40), colours[i])) << i;
    EXPECT_EQ(imagesAtBrokenPicture, 5);
    // A further 200 ms shows that no picture is delivered twice.
    WaitFor([] { return false; }, 200);
    EXPECT_EQ(panel.images.size(), 10);
}

TEST(MjpegClient, SilentStationGetsOneRepeatedRequestThenTheWorkerEnds)
{
    for (int pictures : {0, 2}) {
        SCOPED_TRACE(pictures);
        // With 0 pictures the station is Silent; with 2 it streams them and then stays quiet, and
        // both end the same way.
        FakeStation station(pictures ? FakeStation::Mode::Stream : FakeStation::Mode::Silent);
        QList<QByteArray> parts;
        for (int i = 0; i < pictures; ++i)
            parts << StationPart(MakeJpeg({320, 240}, Qt::red, Qt::blue));
        station.setParts(parts);
        Panel panel(station.port());
        panel.video->Start();
        // The longer limit covers the client's waits before it gives up.
        ASSERT_TRUE(panel.ended(15000));
        EXPECT_EQ(panel.images.size(), pictures);
        EXPECT_EQ(panel.logs, (QStringList{"MJPEG: start thread", "MJPEG: send question GET, Result= OK",
                                           "MJPEG: repeat question GET, Result= OK",
                                           "MJPEG: not answer, terminating thread."}));
        EXPECT_EQ(panel.states, (QStringList{"1", "0"}));
        // The repeated request goes on the same connection: one connection carrying two request
        // lines.
        EXPECT_EQ(station.connections(), 1);
        EXPECT_EQ(station.requestsOn(0), 2);
    }
}

TEST(MjpegClient, StationThatClosesTheConnectionEndsTheWorkerWithoutWaiting)
{
    FakeStation station(FakeStation::Mode::Close);
    Panel panel(station.port());
    QElapsedTimer clock;
    clock.start();
    panel.video->Start();
    ASSERT_TRUE(panel.ended());
    // Both waits end at once instead of after 2 s each.
    EXPECT_LT(clock.elapsed(), 1800);
    // Only the first two lines, one repeat line with any result, and the last line are pinned;
    // lines in between may vary.
    ASSERT_GE(panel.logs.size(), 4);
    EXPECT_EQ(panel.logs.mid(0, 2),
              (QStringList{"MJPEG: start thread", "MJPEG: send question GET, Result= OK"}));
    EXPECT_EQ(panel.logs.filter("MJPEG: repeat question GET, Result=").size(), 1);
    EXPECT_EQ(panel.logs.last(), "MJPEG: not answer, terminating thread.");
    EXPECT_EQ(panel.states.last(), "0");
    // The down state "0" is reported exactly once.
    EXPECT_EQ(panel.states.count("0"), 1);
}

TEST(MjpegClient, FailedRepeatReconnectsOnceThenTheWorkerEnds)
{
    // A reset connection makes the repeated request fail; the client connects anew after the back-off's
    // first pause (that attempt's routine lines left out), and when that connection brings no data either,
    // it ends.
    FakeStation station(FakeStation::Mode::Reset);
    Panel panel(station.port());
    panel.video->Start();
    ASSERT_TRUE(panel.ended());
    EXPECT_EQ(panel.logs, (QStringList{"MJPEG: start thread", "MJPEG: send question GET, Result= OK",
                                       "MJPEG: repeat question GET, Result= Error",
                                       "MJPEG: ERROR the station closed the connection without a picture",
                                       "MJPEG: not answer, terminating thread."}));
    // The second connection follows a failure: it would count as up only once a picture came.
    EXPECT_EQ(panel.states, (QStringList{"1", "0"}));
    // Two connections: the first one, and the reconnection after the back-off pause.
    EXPECT_EQ(station.connections(), 2);
}

TEST(MjpegClient, NothingListeningLogsTheAddressAndReportsZero)
{
    // A port with no listener, so the connection attempt fails at once.
    const int port = testsupport::FreeTcpPort();
    Panel panel{quint16(port)};
    panel.video->Start();
    ASSERT_TRUE(panel.ended());
    EXPECT_EQ(panel.logs,
              (QStringList{"MJPEG: start thread", "MJPEG: ERROR Can not connect TCPClient to 127.0.0.1"}));
    // Without a connection only "0" is reported, never "1".
    EXPECT_EQ(panel.states, QStringList{"0"});
}

TEST(MjpegClient, StopBeforeStartEndsWithoutConnecting)
{
    FakeStation station(FakeStation::Mode::Stream);
    Panel panel(station.port());
    // With the stop flag set before Start, the worker neither connects nor logs.
    panel.video->KonecMJPEG = true;
    panel.video->Start();
    ASSERT_TRUE(panel.ended());
    EXPECT_EQ(station.connections(), 0);
    EXPECT_TRUE(panel.logs.isEmpty());
    EXPECT_EQ(panel.states, QStringList{"0"});
}

TEST(MjpegClient, ServerErrorPauseEndsSoonAfterTheStop)
{
    FakeStation station(FakeStation::Mode::ServerError);
    // An error page without a status line: the stream's own "Server Error" pause (a status line other
    // than 200 ends the client instead).
    const QByteArray page = "<html>500 Internal sErVeR eRrOr</html>\r\n";
    station.setErrorPage(page);
    Panel panel(station.port());
    panel.video->Start();
    // The expected log line carries the page text as sent, CRLF included.
    const QString line = "MJPEG: ERROR HTTP: " + QString::fromLatin1(page);
    // Waits until the page has been logged, so the client is in its pause when the stop comes.
    ASSERT_TRUE(WaitFor([&] { return panel.logs.contains(line); }, 10000));
    QElapsedTimer clock;
    clock.start();
    panel.video->KonecMJPEG = true;
    ASSERT_TRUE(panel.ended());
    // The pause is up to 4 s; a stop ends it within one 100 ms step (plus the worker's 100 ms farewell).
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_EQ(panel.states, (QStringList{"1", "0"}));
}

TEST(MjpegClient, RecordingKeepsTheFirstHundredPicturesOfALongCall)
{
    QList<QByteArray> jpegs, parts;
    for (int i = 0; i < 150; ++i) {
        // Red channel i gives each of the 150 pictures its own colour.
        jpegs << MakeJpeg({320, 240}, QColor(i, 0, 0), Qt::blue);
        parts << StationPart(jpegs.last());
    }
    FakeStation station(FakeStation::Mode::Stream);
    station.setParts(parts);
    Panel panel(station.port());

    // A stop before the first picture hands nothing over and recording goes on.
    panel.video->BeginRecording();
    // Before any picture there is nothing to hand over, and recording stays switched on.
    EXPECT_FALSE(panel.video->TakeRecording().has_value());
    EXPECT_TRUE(panel.video->AVIRecord());

    panel.video->Start();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 150; }, 30000));
    // Recording stops at 100 pictures while the stream delivered 150.
    EXPECT_TRUE(panel.video->AVIFull());
    EXPECT_EQ(panel.video->AVICount(), 100);
    const auto recording = panel.video->TakeRecording();
    ASSERT_TRUE(recording.has_value());
    // Taking the recording switches recording off.
    EXPECT_FALSE(panel.video->AVIRecord());
    ASSERT_EQ(recording->Count, 100);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(recording->AVIStream[i], WithTrailer(jpegs[i])) << i;

    QTemporaryDir dir;
    // The writer's log lines are appended under a mutex.
    std::mutex m;
    QStringList writerLog;
    auto writer = TAVICreator::Create();
    writer->AVICollection = *recording;
    writer->AVIDirectory = dir.path();
    writer->GuardName = "Gate";
    writer->LogEvent = [&](const QString& l) {
        std::lock_guard lock(m);
        writerLog << l;
    };
    // The video client ends while the writer runs; the pictures stay the writer's.
    panel.video->KonecMJPEG = true;
    writer->Start();
    ASSERT_TRUE(WaitFor([&] { return writer->Finished(); }, 60000));
    // Probe reads the written file back: 100 frames by the header and 100 when read, in bgr24.
    const auto probe = Probe(writer->FileName());
    EXPECT_EQ(probe.value("nb_frames"), "100");
    EXPECT_EQ(probe.value("nb_read_frames"), "100");
    EXPECT_EQ(probe.value("pix_fmt"), "bgr24");
}

TEST(MjpegClient, BadPicturesAreLoggedAndNeitherShownNorRecorded)
{
    const QByteArray good1 = MakeJpeg({320, 240}, Qt::red, Qt::blue);
    const QByteArray good2 = MakeJpeg({320, 240}, Qt::green, Qt::blue);
    // Opens with 0xFF but not with the start marker, so it fails to decode.
    const QByteArray undecodable = "\xFF\x00 this is not a JPEG picture at all";
    QByteArray wrongStart = good1;
    // Replacing the first byte leaves a part whose picture has no start character.
    wrongStart[0] = 'X';
    QByteArray wrongEnd = StationPart(good1);
    // size - 3 is the boundary's last letter before its closing CRLF, so the boundary no longer
    // matches, as the expected log line shows.
    wrongEnd[wrongEnd.size() - 3] = 'X';
    FakeStation station(FakeStation::Mode::Stream);
    station.setParts({StationPart(good1), StationPart(undecodable), StationPart(wrongStart), wrongEnd,
                      StationPart(good2)});
    Panel panel(station.port());
    panel.video->BeginRecording();
    panel.video->Start();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 2; }, 10000));
    // Each of the three bad parts gives exactly one log line, in order, and only good1 and good2
    // are shown and recorded.
    EXPECT_EQ(panel.logs, (QStringList{"MJPEG: start thread", "MJPEG: send question GET, Result= OK",
                                       "MJPEG: POINT J except JPEGImage.LoadFromStream(JPEGStream)",
                                       "MJPEG: ERROR: The first char of picture not found",
                                       "MJPEG: ERROR Incorrect end of picture: \"\r\n--tojekoneX\r\n\""}));
    const auto recording = panel.video->TakeRecording();
    ASSERT_TRUE(recording.has_value());
    ASSERT_EQ(recording->Count, 2);
    EXPECT_EQ(recording->AVIStream[0], WithTrailer(good1));
    EXPECT_EQ(recording->AVIStream[1], WithTrailer(good2));
    EXPECT_EQ(panel.video->LastJpeg(), good2);
}

TEST(MjpegClient, CallbacksStopWhenTheContextObjectIsGone)
{
    FakeStation station(FakeStation::Mode::Stream);
    const QByteArray part = StationPart(MakeJpeg({320, 240}, Qt::red, Qt::blue));
    station.setParts({part});
    Panel panel(station.port());
    panel.video->Start();
    ASSERT_TRUE(WaitFor([&] { return panel.images.size() == 1; }, 10000));
    // Once the context object is gone, pictures and log lines from later parts no longer reach the
    // panel.
    panel.context.reset();
    station.send(part + part);
    WaitFor([] { return false; }, 500);
    EXPECT_EQ(panel.images.size(), 1);
    EXPECT_EQ(panel.logs.size(), 2);
    panel.video->KonecMJPEG = true;
    EXPECT_TRUE(WaitFor([&] { return panel.video->Finished(); }, 10000));
    // No "0" follows, since the state callback is cut off with the others.
    EXPECT_EQ(panel.states, QStringList{"1"});
}

} // namespace
