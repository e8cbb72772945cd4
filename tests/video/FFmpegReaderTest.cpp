// SPDX-License-Identifier: GPL-3.0-or-later
// The camera reader: what a camera URL asks for, the operator's words for FFmpeg's failures, and that a
// camera that refuses or never answers costs one log line and never holds the worker past its stop.
#include "video/FFmpegReader.h"
#include "QtPrint.h"
#include "base/WorkerThreads.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QStringList>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
}

using testsupport::WaitFor;

namespace {

// A TCP port on 127.0.0.1 that takes connections into its backlog and never answers.
class SilentListener
{
public:
    SilentListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

int ClosedPort()
{
    SilentListener l;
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
    SilentListener silent;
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
    SilentListener silent;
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
