// SPDX-License-Identifier: GPL-3.0-or-later
// A camera's H.264 stream recorded as sent: the Matroska file starts at a key frame at time 0 and decodes
// from its start to the very pictures of the stream, plays after the writer stopped mid-file, never replaces
// a file, keeps to its byte budget and the free-room floor; and the reader plays it forward and back.
#include "video/MkvRecorder.h"
#include "QtPrint.h"
#include "base/SafeFile.h"
#include "tests/common/TestSupport.h"
#include "video/AVICreator.h"
#include "video/MkvRecordingFile.h"
#include "video/VideoFileReader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <climits>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

// 10 pictures per second, 40 pictures, a key frame every 10: key frames at packets 0, 10, 20 and
// 30.
constexpr int kRate = 10;
constexpr int kPictures = 40;
constexpr int kGop = 10;

// An H.264 stream as a camera sends it: MPEG-TS timestamps that do not start at 0, B-frames (decode order
// differs from display order), a key frame every kGop pictures.
QString MakeSource(const QString& folder)
{
    // An empty result means ffmpeg was missing, failed, or took longer than 60 s. SetUp fails on
    // that.
    const QString path = folder + "/source.ts";
    QProcess p;
    p.start("ffmpeg", {"-v",
                       "error",
                       "-nostdin",
                       "-f",
                       "lavfi",
                       "-i",
                       QString("testsrc=size=320x240:rate=%1").arg(kRate),
                       "-frames:v",
                       QString::number(kPictures),
                       "-c:v",
                       "libx264",
                       "-preset",
                       "ultrafast",
                       "-bf",
                       "2",
                       "-g",
                       QString::number(kGop),
                       "-sc_threshold",
                       "0",
                       "-pix_fmt",
                       "yuv420p",
                       "-f",
                       "mpegts",
                       path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    return path;
}

// Owns the copied codec parameters and one clone per packet of the video stream; the destructor
// frees both.
struct Demuxed
{
    AVCodecParameters* parameters = nullptr;
    AVRational timeBase{1, 1};
    std::vector<AVPacket*> packets; // decode order

    ~Demuxed()
    {
        for (AVPacket*& p : packets)
            av_packet_free(&p);
        avcodec_parameters_free(&parameters);
    }
};

// Fails when the file cannot be opened or holds no video stream. Errors from
// avformat_find_stream_info are ignored.
bool Demux(const QString& path, Demuxed& out)
{
    AVFormatContext* f = nullptr;
    if (avformat_open_input(&f, QFile::encodeName(path).constData(), nullptr, nullptr) < 0)
        return false;
    avformat_find_stream_info(f, nullptr);
    const int index = av_find_best_stream(f, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
        out.parameters = avcodec_parameters_alloc();
        avcodec_parameters_copy(out.parameters, f->streams[index]->codecpar);
        out.timeBase = f->streams[index]->time_base;
        AVPacket* p = av_packet_alloc();
        while (av_read_frame(f, p) >= 0) {
            // av_read_frame reuses p, so each kept packet is cloned before the unref.
            if (p->stream_index == index)
                out.packets.push_back(av_packet_clone(p));
            av_packet_unref(p);
        }
        av_packet_free(&p);
    }
    avformat_close_input(&f);
    return index >= 0;
}

QMap<QString, QString> Probe(const QString& path)
{
    QProcess p;
    // -count_frames makes nb_read_frames a count of decoded pictures rather than a header value.
    p.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,width,height,nb_read_frames:format=start_time,duration", "-of",
                        "default=noprint_wrappers=1", path});
    QMap<QString, QString> result;
    // An empty map on failure makes every later value() an empty string, so the comparisons fail
    // rather than crash.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return result;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        // eq > 0 skips lines that have no key.
        if (eq > 0)
            result.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)).trimmed());
    }
    return result;
}

QString Sha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Lowercase hex of the whole file; empty when the file cannot be opened.
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

class MkvRecorderTest : public ::testing::Test
{
protected:
    // Every test gets its own temporary folder and a freshly encoded source.
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        source_ = MakeSource(dir_.path());
        ASSERT_FALSE(source_.isEmpty()) << "ffmpeg with libx264 is needed";
        ASSERT_TRUE(Demux(source_, stream_));
        ASSERT_EQ(int(stream_.packets.size()), kPictures);
        // A floor of 0 keeps the free-room check from refusing the recording on a nearly full
        // disk. TearDown puts 200 back.
        SetFreeRoomFloorMB(0);
    }
    void TearDown() override { SetFreeRoomFloorMB(200); }

    TMkvRecorder::Options Options(const QString& folder) const
    {
        TMkvRecorder::Options o;
        o.directory = folder;
        // The expected path shows the surrounding spaces trimmed from the guard name.
        o.guardName = " Front door ";
        o.when = QDateTime(QDate(2026, 12, 13), QTime(23, 30, 5));
        return o;
    }
    std::unique_ptr<TMkvRecorder> Open(const TMkvRecorder::Options& options, QString* error)
    {
        return TMkvRecorder::Open(stream_.parameters, stream_.timeBase, options, error);
    }
    // The index of the first key frame at or after packet `from`.
    int KeyFrom(int from) const
    {
        for (int i = from; i < int(stream_.packets.size()); ++i)
            if (stream_.packets[size_t(i)]->flags & AV_PKT_FLAG_KEY)
                return i;
        return -1;
    }

    QTemporaryDir dir_;
    QString source_;
    Demuxed stream_;
};

TEST_F(MkvRecorderTest, StartsAtAKeyFrameAtTimeZeroAndDecodesToTheStreamsOwnPictures)
{
    QString error;
    auto recorder = Open(Options(dir_.path()), &error);
    ASSERT_TRUE(recorder) << error.toStdString();
    EXPECT_EQ(recorder->Path(), dir_.path() + "/Front door_2026-12-13 23-30-05.mkv");
    // The call begins in the middle of a group of pictures: what comes before the next key frame is skipped.
    const int first = KeyFrom(kGop / 2);
    ASSERT_EQ(first, kGop);
    for (int i = kGop / 2; i < kPictures; ++i) {
        const auto written = recorder->Write(stream_.packets[size_t(i)]);
        // Packets 5–9 are skipped and 10–39 are written.
        EXPECT_EQ(written,
                  i < first ? TMkvRecorder::WriteResult::Skipped : TMkvRecorder::WriteResult::Written)
            << "packet " << i;
    }
    const TMkvRecorder::Outcome outcome = recorder->Finish();
    ASSERT_TRUE(outcome.saved) << outcome.text.toStdString();
    EXPECT_EQ(outcome.text, recorder->Path());
    EXPECT_EQ(outcome.sha256, Sha256(outcome.text));

    const auto probe = Probe(outcome.text);
    EXPECT_EQ(probe.value("codec_name"), "h264");
    EXPECT_EQ(probe.value("width"), "320");
    EXPECT_EQ(probe.value("height"), "240");
    // 30 pictures, about 3 s.
    EXPECT_EQ(probe.value("nb_read_frames"), QString::number(kPictures - first));
    EXPECT_NEAR(probe.value("start_time").toDouble(), 0.0, 0.001);
    EXPECT_NEAR(probe.value("duration").toDouble(), double(kPictures - first) / kRate, 0.15);

    // The same bits as sent: every recorded picture decodes to the source's picture at that place.
    TVideoFileReader sent, recorded;
    ASSERT_TRUE(sent.Open(source_, &error)) << error.toStdString();
    ASSERT_TRUE(recorded.Open(outcome.text, &error)) << error.toStdString();
    ASSERT_EQ(recorded.FrameCount(), kPictures - first);
    EXPECT_EQ(recorded.CodecName(), "h264");
    EXPECT_EQ(recorded.TimeMicros(0), 0);
    EXPECT_NEAR(double(recorded.FrameMicros()), 1e6 / kRate, 2000);
    for (int i = 0; i < recorded.FrameCount(); ++i) {
        const QImage picture = recorded.Frame(i);
        ASSERT_FALSE(picture.isNull()) << "picture " << i;
        EXPECT_EQ(picture.size(), QSize(320, 240));
        // QImage equality compares pixels, so this proves the recorded bits decode exactly as the
        // source's.
        EXPECT_TRUE(picture == sent.Frame(first + i)) << "picture " << i;
    }
}

TEST_F(MkvRecorderTest, AFileWhoseWriterStoppedMidCallPlaysUpToItsLastCluster)
{
    QString error;
    auto recorder = Open(Options(dir_.path()), &error);
    ASSERT_TRUE(recorder) << error.toStdString();
    // 35 packets from the start, packet 0 being a key frame.
    const int written = kPictures - kGop / 2;
    for (int i = 0; i < written; ++i)
        recorder->Write(stream_.packets[size_t(i)]);
    // What a program that dies now leaves on the disk: the file as it is, without its end.
    const QString cut = dir_.path() + "/cut.mkv";
    // The copy is made while the recorder still holds the file open and has not finished it.
    ASSERT_TRUE(QFile::copy(recorder->Path(), cut));
    const auto probe = Probe(cut);
    EXPECT_EQ(probe.value("codec_name"), "h264");
    const int readable = probe.value("nb_read_frames").toInt();
    // Clusters end at least every second (kRate pictures): at most about that much is missing.
    EXPECT_GE(readable, written - kRate - 2) << "of " << written;
    EXPECT_LE(readable, written);
    TVideoFileReader reader;
    ASSERT_TRUE(reader.Open(cut, &error)) << error.toStdString();
    EXPECT_FALSE(reader.Frame(0).isNull());
    EXPECT_TRUE(recorder->Finish().saved);
}

TEST_F(MkvRecorderTest, NeverReplacesAFileAndKeepsToItsLimits)
{
    struct Case
    {
        const char* name;
        int floorMB;             // free-room floor
        int budgetPackets;       // byte budget: the size of this many packets from the first key frame
        bool existing;           // a file of the recording's name is there already
        int expectedPackets;     // in the finished file; -1: not opened
        const char* expectedEnd; // of the file's name
    };
    // A taken name gets a _2 suffix and all 40 packets. A 7-packet budget keeps 7. A huge floor
    // refuses to open and creates no file.
    const Case cases[] = {
        {"taken name", 0, 0, true, kPictures, "23-30-05_2.mkv"},
        {"byte budget", 0, 7, false, 7, "23-30-05.mkv"},
        {"free-room floor", INT_MAX / 2, 0, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        SetFreeRoomFloorMB(c.floorMB);
        TMkvRecorder::Options options = Options(folder.path());
        // The name that Open would pick for this folder, guard name and time.
        const QString name = TMkvRecorder::FileNameFor(folder.path(), options.guardName, options.when);
        if (c.existing) {
            QFile f(name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("an earlier recording");
        }
        if (c.budgetPackets > 0) {
            // The budget is the size of packets 0–6. Packet 0 is a key frame, so all seven are
            // written.
            options.byteBudget = 0;
            for (int i = 0; i < c.budgetPackets; ++i)
                options.byteBudget += stream_.packets[size_t(i)]->size;
        }
        QString error;
        auto recorder = Open(options, &error);
        // Reset right after Open, so only Open meets the huge floor.
        SetFreeRoomFloorMB(0);
        if (c.expectedPackets < 0) {
            EXPECT_FALSE(recorder);
            EXPECT_TRUE(error.contains("MB free")) << error.toStdString();
            EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty());
            continue;
        }
        ASSERT_TRUE(recorder) << error.toStdString();
        int limitReports = 0;
        for (AVPacket* p : stream_.packets) {
            const auto r = recorder->Write(p);
            limitReports += r == TMkvRecorder::WriteResult::LimitReached;
            if (limitReports > 0) {
                // After the limit is reported, no later packet is written.
                EXPECT_NE(r, TMkvRecorder::WriteResult::Written);
            }
        }
        // The limit is reported once only, not on every refused packet.
        EXPECT_EQ(limitReports, c.budgetPackets > 0 ? 1 : 0);
        EXPECT_EQ(recorder->Packets(), c.expectedPackets);
        const auto outcome = recorder->Finish();
        ASSERT_TRUE(outcome.saved) << outcome.text.toStdString();
        EXPECT_TRUE(outcome.text.endsWith(c.expectedEnd)) << outcome.text.toStdString();
        EXPECT_EQ(Probe(outcome.text).value("nb_read_frames"), QString::number(c.expectedPackets));
        if (c.existing) {
            QFile f(name);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), QByteArray("an earlier recording"));
        }
    }
}

TEST_F(MkvRecorderTest, TheTimeLimitEndsTheFileAtItsTime)
{
    TMkvRecorder::Options options = Options(dir_.path());
    // 2 s at 10 pictures per second is about 20 pictures.
    options.limitMs = 2000;
    QString error;
    auto recorder = Open(options, &error);
    ASSERT_TRUE(recorder) << error.toStdString();
    int limitReports = 0;
    for (AVPacket* p : stream_.packets)
        limitReports += recorder->Write(p) == TMkvRecorder::WriteResult::LimitReached;
    EXPECT_EQ(limitReports, 1);
    EXPECT_TRUE(recorder->LimitText().contains("2 s")) << recorder->LimitText().toStdString();
    const auto outcome = recorder->Finish();
    ASSERT_TRUE(outcome.saved) << outcome.text.toStdString();
    const auto probe = Probe(outcome.text);
    EXPECT_NEAR(probe.value("duration").toDouble(), 2.0, 0.25);
    EXPECT_LT(probe.value("nb_read_frames").toInt(), kPictures / 2 + 2);
}

TEST_F(MkvRecorderTest, TheFileGoesOnAfterTheCameraIsConnectedAgain)
{
    struct Case
    {
        const char* name;
        int width; // of the stream after the break
        int expectedPictures;
    };
    // The same size goes on to all 40 pictures. A width of 640 ends the file at the break, with 20
    // pictures and a limit text.
    const Case cases[] = {{"same stream", 320, kPictures}, {"another picture size", 640, kPictures / 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        QString error;
        auto recorder = Open(Options(folder.path()), &error);
        ASSERT_TRUE(recorder) << error.toStdString();
        for (int i = 0; i < kPictures / 2; ++i)
            EXPECT_EQ(recorder->Write(stream_.packets[size_t(i)]), TMkvRecorder::WriteResult::Written);
        // The new connection's times start again near 0.
        AVCodecParameters* again = avcodec_parameters_alloc();
        avcodec_parameters_copy(again, stream_.parameters);
        again->width = c.width;
        recorder->StreamRestarted(again, stream_.timeBase);
        avcodec_parameters_free(&again);
        // Packet 20's dts becomes 3000 in the stream's time base, and later packets shift by the
        // same amount.
        const std::int64_t shift = stream_.packets[kPictures / 2]->dts - 3000;
        int written = 0;
        // A picture before the new connection's first key frame is not taken.
        EXPECT_NE(recorder->Write(stream_.packets[kPictures / 2 + 1]), TMkvRecorder::WriteResult::Written);
        for (int i = kPictures / 2; i < kPictures; ++i) {
            AVPacket* p = av_packet_clone(stream_.packets[size_t(i)]);
            p->pts -= shift;
            p->dts -= shift;
            written += recorder->Write(p) == TMkvRecorder::WriteResult::Written;
            av_packet_free(&p);
        }
        // 20 for the same size, 0 after the size change.
        EXPECT_EQ(written, c.expectedPictures - kPictures / 2);
        EXPECT_EQ(recorder->LimitText().isEmpty(), c.width == 320) << recorder->LimitText().toStdString();
        const auto outcome = recorder->Finish();
        ASSERT_TRUE(outcome.saved) << outcome.text.toStdString();
        const auto probe = Probe(outcome.text);
        EXPECT_EQ(probe.value("nb_read_frames"), QString::number(c.expectedPictures));
        EXPECT_NEAR(probe.value("duration").toDouble(), double(c.expectedPictures) / kRate, 0.25);
        TVideoFileReader sent, recorded;
        ASSERT_TRUE(sent.Open(source_, &error));
        ASSERT_TRUE(recorded.Open(outcome.text, &error));
        ASSERT_EQ(recorded.FrameCount(), c.expectedPictures);
        for (int i = 0; i < c.expectedPictures; ++i) {
            if (i > 0) {
                // Times rise strictly across the break, so the shifted timestamps were joined onto
                // the file's timeline.
                EXPECT_GT(recorded.TimeMicros(i), recorded.TimeMicros(i - 1)) << i;
            }
            EXPECT_TRUE(recorded.Frame(i) == sent.Frame(i)) << "picture " << i;
        }
    }
}

// Packets 1–9 all depend on key frame 0, which is never written.
TEST_F(MkvRecorderTest, ARecordingWithoutAPictureLeavesNoFile)
{
    QString error;
    auto recorder = Open(Options(dir_.path()), &error);
    ASSERT_TRUE(recorder) << error.toStdString();
    // Only pictures that depend on an earlier key frame came.
    for (int i = 1; i < kGop; ++i)
        EXPECT_EQ(recorder->Write(stream_.packets[size_t(i)]), TMkvRecorder::WriteResult::Skipped);
    const auto outcome = recorder->Finish();
    EXPECT_FALSE(outcome.saved);
    EXPECT_FALSE(QFile::exists(recorder->Path()));
    // Once finished, a recorder takes nothing, not even a key frame.
    EXPECT_EQ(recorder->Write(stream_.packets[0]), TMkvRecorder::WriteResult::Refused);
}

TEST_F(MkvRecorderTest, ACallsRecordingFileWritesAsPacketsComeAndReportsOnceWhenFinished)
{
    struct Case
    {
        const char* name;
        QString folder;
        bool saved;
        int packets;
        QStringList lines; // patterns of the plan's log lines, in order
    };
    // The first case writes packets 10–39 and logs where it records and saves. The second has a
    // missing folder and logs only a create error.
    const Case cases[] = {
        {"written",
         dir_.path(),
         true,
         kPictures - kGop,
         {"^VIDEO: recording the call as sent to .*/Gate_2026-12-13 09-00-00\\.mkv$",
          "^Save MKV to .*/Gate_2026-12-13 09-00-00\\.mkv$"}},
        {"no folder",
         dir_.path() + "/missing",
         false,
         0,
         {"^AVICompressor: ERROR unable to write the MKV file to \".*/missing\": create "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        QStringList lines;
        QStringList results;
        TRecordingPlan plan;
        plan.directory = c.folder;
        plan.guardName = "Gate";
        plan.startedAt = QDateTime(QDate(2026, 12, 13), QTime(9, 0, 0));
        plan.log = [&](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
        auto file = TMkvRecordingFile::Start(plan);
        // The call begins after the first group's key frame.
        for (int i = 1; i < kGop; ++i)
            file->Offer(nullptr, stream_.packets[size_t(i)], 1);
        EXPECT_EQ(file->Count(), 0);
        // A zeroed AVStream that carries only the codec parameters and time base.
        AVStream stream{};
        stream.codecpar = stream_.parameters;
        stream.time_base = stream_.timeBase;
        for (int i = kGop; i < kPictures; ++i)
            file->Offer(&stream, stream_.packets[size_t(i)], 1);
        EXPECT_EQ(file->Count(), c.packets);
        // While written, the retention keeper leaves the file alone.
        const QString name = TMkvRecorder::FileNameFor(c.folder, "Gate", plan.startedAt);
        // The name is claimed only when the file was actually created, and only while it is
        // written.
        EXPECT_EQ(TAVICreator::IsFileNameClaimed(name), c.saved);
        // Finish is called twice; the test expects exactly one report.
        for (int i = 0; i < 2; ++i)
            file->Finish([&](bool saved, const QString& text, const QString& sha) {
                std::lock_guard lock(mutex);
                results << QStringLiteral("%1|%2|%3").arg(saved).arg(text, sha);
            });
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                std::lock_guard lock(mutex);
                return results.size() == 1;
            },
            10000));
        // A 100 ms pause that gives a second report time to arrive.
        testsupport::WaitFor([] { return false; }, 100);
        EXPECT_FALSE(TAVICreator::IsFileNameClaimed(name));
        std::lock_guard lock(mutex);
        ASSERT_EQ(results.size(), 1);
        // The report's fields are saved flag, text and hash, joined by '|'.
        const QStringList parts = results[0].split('|');
        EXPECT_EQ(parts[0], c.saved ? "1" : "0");
        if (c.saved) {
            EXPECT_EQ(parts[2], Sha256(parts[1]));
            EXPECT_EQ(Probe(parts[1]).value("nb_read_frames"), QString::number(c.packets));
        } else {
            EXPECT_TRUE(parts[2].isEmpty());
        }
        // The plan's log lines must match in number and in order.
        ASSERT_EQ(lines.size(), c.lines.size()) << lines.join('\n').toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(QRegularExpression(c.lines[i]).match(lines[i]).hasMatch()) << lines[i].toStdString();
    }
}

TEST_F(MkvRecorderTest, TheReaderGivesTheSamePictureWhicheverWayItGetsThere)
{
    TVideoFileReader reader;
    QString error;
    ASSERT_TRUE(reader.Open(source_, &error)) << error.toStdString();
    ASSERT_EQ(reader.FrameCount(), kPictures);
    std::vector<QImage> forward;
    for (int i = 0; i < kPictures; ++i)
        forward.push_back(reader.Frame(i));
    EXPECT_NEAR(double(reader.TimeMicros(kPictures - 1)), (kPictures - 1) * 1e6 / kRate, 2000);
    // Jumps backward and forward, one picture repeated and both ends, all compared with a straight
    // forward pass.
    for (int i : {25, 3, 17, 17, 0, 39, 11}) {
        const QImage again = reader.Frame(i);
        ASSERT_FALSE(again.isNull()) << i;
        EXPECT_TRUE(again == forward[size_t(i)]) << i;
    }
    // Neighbouring pictures of the test pattern differ, so equality above means the right picture.
    EXPECT_FALSE(forward[3] == forward[4]);
    // A missing file fails and explains why.
    EXPECT_FALSE(reader.Open(dir_.path() + "/missing.mkv", &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
