// SPDX-License-Identifier: GPL-3.0-or-later
// The camera reader: what a camera URL asks for, the operator's words for FFmpeg's failures, and that a
// camera that refuses or never answers costs one log line and never holds the worker past its stop.
#include "video/FFmpegReader.h"
#include "QtPrint.h"
#include "TestJpeg.h"
#include "base/WorkerThreads.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QStringList>
#include <gtest/gtest.h>

#include <thread>

extern "C" {
#include <libavformat/avformat.h>
}

using testsupport::WaitFor;

namespace {

// An HTTP camera on 127.0.0.1 that answers every request with one JPEG picture (a snapshot URL).
class SnapshotServer
{
public:
    explicit SnapshotServer(const QByteArray& jpeg)
        : server_([answer = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                            QByteArray::number(jpeg.size()) + "\r\nConnection: close\r\n\r\n" +
                            jpeg](const QByteArray&) { return answer; })
    {
    }
    int port() const { return server_.port(); }

private:
    testsupport::LoopbackHttpServer server_;
};

int ClosedPort()
{
    testsupport::LoopbackListener l;
    return l.port(); // closed again when l goes
}

struct Recorded
{
    QMutex mutex;
    QStringList log, states, status;
};

std::shared_ptr<TFFmpegReader> Reader(const QString& url, Recorded& r)
{
    auto reader = TFFmpegReader::Create(nullptr);
    reader->Source = TCameraUrl::Parse(url, QString());
    reader->LogEvent = [&r](const QString& s) {
        QMutexLocker l(&r.mutex);
        r.log << s;
    };
    reader->StateChanged = [&r](const QString& s) {
        QMutexLocker l(&r.mutex);
        r.states << s;
    };
    reader->StatusChanged = [&r](const QString& s) {
        QMutexLocker l(&r.mutex);
        r.status << s;
    };
    return reader;
}

} // namespace

TEST(CameraUrl, TakesItsOwnQueryItemsOutAndTheStationsCredentialsIn)
{
    const QString token = QByteArray("admin:p@ss").toBase64();
    struct Case
    {
        QString text, token;
        bool valid, rtsp, udp;
        int pollMs;
        QString url, shown;
    } cases[] = {
        {"rtsp://127.0.0.1:8554/cam", "", true, true, false, 0, "rtsp://127.0.0.1:8554/cam",
         "rtsp://127.0.0.1:8554/cam"},
        {"rtsp://127.0.0.1/cam?transport=udp", "", true, true, true, 0, "rtsp://127.0.0.1/cam",
         "rtsp://127.0.0.1/cam"},
        {"http://127.0.0.1/s.jpg?poll=250&x=1", "", true, false, false, 250, "http://127.0.0.1/s.jpg?x=1",
         "http://127.0.0.1/s.jpg?x=1"},
        {"http://127.0.0.1/s.jpg?poll=5", "", true, false, false, 100, "http://127.0.0.1/s.jpg",
         "http://127.0.0.1/s.jpg"},
        {"http://127.0.0.1/v.mjpg", token, true, false, false, 0, "http://admin:p%40ss@127.0.0.1/v.mjpg",
         "http://127.0.0.1/v.mjpg"},
        {"https://me:own@127.0.0.1/v.mjpg", token, true, false, false, 0, "https://me:own@127.0.0.1/v.mjpg",
         "https://127.0.0.1/v.mjpg"},
        {"http://127.0.0.1/v.mjpg?transport=udp", "", true, false, false, 0, "http://127.0.0.1/v.mjpg",
         "http://127.0.0.1/v.mjpg"},
        {"ftp://127.0.0.1/v", "", false, false, false, 0, "", ""},
        {"/dev/video0", "", false, false, false, 0, "", ""},
        {"rtsp:///cam", "", false, false, false, 0, "", ""},
    };
    for (const Case& c : cases) {
        const TCameraUrl u = TCameraUrl::Parse(c.text, c.token);
        EXPECT_EQ(u.valid, c.valid) << c.text.toStdString();
        if (!c.valid)
            continue;
        EXPECT_EQ(u.rtsp, c.rtsp) << c.text.toStdString();
        EXPECT_EQ(u.udp, c.udp) << c.text.toStdString();
        EXPECT_EQ(u.pollMs, c.pollMs) << c.text.toStdString();
        EXPECT_EQ(u.url.toString(QUrl::FullyEncoded), c.url) << c.text.toStdString();
        EXPECT_EQ(u.shownUrl, c.shown) << c.text.toStdString();
    }
}

TEST(CameraUrl, FailuresAreSaidInTheOperatorsWords)
{
    const std::pair<int, const char*> cases[] = {
        {AVERROR_HTTP_UNAUTHORIZED, "wrong credentials"},
        {AVERROR_HTTP_FORBIDDEN, "wrong credentials"},
        {AVERROR(ECONNREFUSED), "refused"},
        {AVERROR(ETIMEDOUT), "timed out"},
        {AVERROR_INVALIDDATA, "not a video stream"},
        {AVERROR_STREAM_NOT_FOUND, "not a video stream"},
        {AVERROR_DECODER_NOT_FOUND, "unsupported codec"},
        {AVERROR_HTTP_NOT_FOUND, "refused (not found)"},
    };
    for (const auto& [err, words] : cases)
        EXPECT_EQ(TFFmpegReader::ReasonOf(err, false), QString::fromLatin1(words)) << err;
    // The step's own time limit cut the call, whatever FFmpeg made of it.
    EXPECT_EQ(TFFmpegReader::ReasonOf(AVERROR_EXIT, true), QStringLiteral("timed out"));
}

TEST(FFmpegReader, AJpegCameraIsDecodedReducedOnlyDownToTheShownSize)
{
    struct Case
    {
        QSize picture, shown;
        int maxLevel, level;
    };
    const Case cases[] = {
        {{640, 480}, {384, 288}, 3, 0},   // half would be smaller than shown
        {{768, 576}, {384, 288}, 3, 1},   // exactly twice
        {{1280, 720}, {384, 288}, 3, 1},  // a quarter would be too low (180 rows)
        {{1920, 1080}, {384, 288}, 3, 1}, // a quarter: 270 rows, too few
        {{2592, 1944}, {384, 288}, 3, 2}, // an eighth would still do, a quarter is the deepest asked
        {{1600, 1200}, {400, 300}, 3, 2},
        {{1599, 1199}, {400, 300}, 3, 2},  // the decoder rounds up: 400 x 300
        {{1595, 1195}, {400, 300}, 3, 1},  // a quarter: 399 x 299
        {{1920, 1080}, {960, 1080}, 3, 0}, // every side counts
        {{2592, 1944}, {384, 288}, 1, 1},  // the decoder's own limit
        {{2592, 1944}, {384, 288}, 0, 0},
        {{640, 480}, {0, 0}, 3, 0}, // no size to go by
    };
    for (const Case& c : cases)
        EXPECT_EQ(TFFmpegReader::ReducedDecodeLevel(c.picture, c.shown, c.maxLevel), c.level)
            << c.picture.width() << "x" << c.picture.height() << " shown at " << c.shown.width() << "x"
            << c.shown.height() << " limit " << c.maxLevel;
}

// JPEG cameras of at least twice the shown size are decoded reduced (a half, a quarter); what the panel gets
// is the same: the shown size, the picture's colours in their places, and the log names the camera's size.
TEST(FFmpegReader, AJpegCameraShowsTheSamePictureAtEveryDecodedSize)
{
    const QColor top(220, 40, 30), bottom(30, 60, 210);
    for (const QSize size : {QSize(640, 480), QSize(800, 600), QSize(1600, 1200)}) {
        SnapshotServer camera(videotest::MakeJpeg(size, top, bottom));
        Recorded r;
        const QString url = QStringLiteral("http://127.0.0.1:%1/snapshot.jpg").arg(camera.port());
        auto reader = Reader(url + QStringLiteral("?poll=100"), r);
        QMutex pictureMutex;
        QImage picture;
        reader->PictureReady = [&](const QImage& image) {
            QMutexLocker l(&pictureMutex);
            picture = image;
        };
        reader->Start();
        const bool shown = WaitFor(
            [&] {
                QMutexLocker l(&pictureMutex);
                return !picture.isNull();
            },
            10000);
        reader->Stop();
        ASSERT_TRUE(WaitFor([&] { return reader->Finished(); }, 2000));
        ASSERT_TRUE(shown) << size.width();
        QMutexLocker l(&pictureMutex);
        ASSERT_EQ(picture.size(), QSize(384, 288)) << size.width();
        const auto near = [](QRgb a, QColor b) {
            return std::abs(qRed(a) - b.red()) <= 12 && std::abs(qGreen(a) - b.green()) <= 12 &&
                   std::abs(qBlue(a) - b.blue()) <= 12;
        };
        for (const int x : {2, 192, 381}) {
            EXPECT_TRUE(near(picture.pixel(x, 60), top)) << size.width() << " x " << x;
            EXPECT_TRUE(near(picture.pixel(x, 228), bottom)) << size.width() << " x " << x;
        }
        QMutexLocker lr(&r.mutex);
        ASSERT_FALSE(r.log.isEmpty());
        EXPECT_EQ(r.log.first(), QStringLiteral("VIDEO: pictures from %1 (mjpeg %2 x %3)")
                                     .arg(url)
                                     .arg(size.width())
                                     .arg(size.height()));
    }
}

TEST(FFmpegReader, ARefusingCameraIsLoggedOnceAndTheStopEndsTheWorker)
{
    Recorded r;
    const QString url = QStringLiteral("http://127.0.0.1:%1/v.mjpg").arg(ClosedPort());
    auto reader = Reader(url, r);
    reader->Start();
    // The first attempt and two retries after the back-off pauses (1 s, 2 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(3600));
    QElapsedTimer stopping;
    stopping.start();
    reader->Stop();
    ASSERT_TRUE(WaitFor([&] { return reader->Finished(); }, 2000));
    EXPECT_LT(stopping.elapsed(), 1000);
    QMutexLocker l(&r.mutex);
    EXPECT_EQ(r.log, QStringList{"VIDEO: no pictures from " + url + ": refused"});
    EXPECT_EQ(r.states, QStringList{"0"});
    EXPECT_EQ(r.status, (QStringList{QString::fromUtf8("Connecting…"), "No pictures: refused"}));
}

TEST(FFmpegReader, ACameraThatNeverAnswersIsCutByTheStopAtOnce)
{
    testsupport::LoopbackListener silent;
    for (const QString& scheme : {QStringLiteral("http"), QStringLiteral("rtsp")}) {
        Recorded r;
        auto reader = Reader(QStringLiteral("%1://127.0.0.1:%2/cam").arg(scheme).arg(silent.port()), r);
        reader->Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        QElapsedTimer stopping;
        stopping.start();
        reader->Stop();
        ASSERT_TRUE(WaitFor([&] { return reader->Finished(); }, 2000)) << scheme.toStdString();
        EXPECT_LT(stopping.elapsed(), 1000) << scheme.toStdString();
        QMutexLocker l(&r.mutex);
        EXPECT_TRUE(r.log.isEmpty()) << r.log.join('\n').toStdString();
        EXPECT_EQ(r.states, QStringList{"0"});
    }
}

TEST(FFmpegReader, ACameraThatNeverAnswersTimesOutWithinItsLimit)
{
    testsupport::LoopbackListener silent;
    Recorded r;
    const QString url = QStringLiteral("http://127.0.0.1:%1/cam").arg(silent.port());
    auto reader = Reader(url, r);
    QElapsedTimer t;
    t.start();
    reader->Start();
    ASSERT_TRUE(WaitFor(
        [&] {
            QMutexLocker l(&r.mutex);
            return !r.log.isEmpty();
        },
        TFFmpegReader::OpenTimeoutMs + 3000));
    EXPECT_LE(t.elapsed(), TFFmpegReader::OpenTimeoutMs + 1000);
    reader->Stop();
    ASSERT_TRUE(WaitFor([&] { return reader->Finished(); }, 2000));
    QMutexLocker l(&r.mutex);
    EXPECT_EQ(r.log, QStringList{"VIDEO: no pictures from " + url + ": timed out"});
    StopAndJoinAllWorkers();
}
