// SPDX-License-Identifier: GPL-3.0-or-later
// Recordings in the station-picture format (RecordFormat 1): the station's JPEG pictures stored as they
// came, codec "MJPG", at the rate measured from the pictures' arrival times.
#include "AviReader.h"
#include "QtPrint.h"
#include "TestJpeg.h"
#include "tests/common/TestSupport.h"
#include "video/AVICollection.h"
#include "video/AVICreator.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace videotest;

namespace {

// Collects writer log lines under a mutex, because the writer logs from its own thread while the
// test reads lines().
class LogLines
{
public:
    // The sink captures this. Write waits for the writer to finish, so the LogLines outlives every
    // call.
    LogFn sink()
    {
        return [this](const QString& line) {
            std::lock_guard lock(mutex_);
            lines_ << line;
        };
    }
    QStringList lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    // Mutable so that the const lines() can lock it.
    mutable std::mutex mutex_;
    QStringList lines_;
};

// Runs one TAVICreator to the end, waiting up to 60 s, and returns FileName(). The name is
// returned even when no file was written, as RecordingWithoutAnyJpegPictureLeavesNoFile shows.
QString Write(const TAVICollection& collection, int format, const QString& dir, LogLines& log)
{
    auto writer = TAVICreator::Create();
    writer->AVICollection = collection;
    writer->AVIDirectory = dir;
    writer->GuardName = "Gate";
    writer->RecordFormat = format;
    writer->LogEvent = log.sink();
    writer->Start();
    EXPECT_TRUE(testsupport::WaitFor([&] { return writer->Finished(); }, 60000));
    return writer->FileName();
}

// A JPEG picture one byte longer: a comment segment of one byte after the start marker.
QByteArray OneByteLonger(const QByteArray& jpeg)
{
    // A JPEG COM segment is marker FF FE plus a two-byte length that counts itself: 00 03 means
    // the length bytes and one data byte 'x'. Inserted right after the 2-byte start marker, the
    // five bytes leave the picture valid and exactly one byte longer.
    return jpeg.left(2) + QByteArray("\xFF\xFE\x00\x03x", 5) + jpeg.mid(2);
}

// Distinct pictures, every other one of odd size.
QList<QByteArray> Pictures(int count, QSize size)
{
    QList<QByteArray> jpegs;
    for (int k = 0; k < count; ++k) {
        // Colours depend on k, so neighbouring pictures differ in content.
        QByteArray jpeg = MakeJpeg(size, QColor(k % 256, 40, 0), QColor(0, 0, 255 - k % 200));
        // Forces odd pictures to have odd sizes and even ones even sizes. For example, k = 1 with
        // a 5000-byte picture becomes 5001 bytes, so the AVI pad byte is always exercised.
        if ((jpeg.size() % 2 == 1) != (k % 2 == 1))
            jpeg = OneByteLonger(jpeg);
        jpegs << jpeg;
    }
    return jpegs;
}

// Each picture gets the stream trailer and its arrival time. arrivalUs needs at least as many
// entries as jpegs.
TAVICollection Collection(const QList<QByteArray>& jpegs, const std::vector<qint64>& arrivalUs)
{
    TAVICollection c;
    for (int k = 0; k < jpegs.size(); ++k)
        c.Append(WithTrailer(jpegs[k]), arrivalUs[size_t(k)]);
    return c;
}

// Steady(3, 100000) gives 5000000, 5100000 and 5200000 µs.
std::vector<qint64> Steady(int count, qint64 stepUs, qint64 startUs = 5000000)
{
    std::vector<qint64> t;
    for (int k = 0; k < count; ++k)
        t.push_back(startUs + k * stepUs);
    return t;
}

// Packs four characters little-endian, first character in the lowest byte, for comparison with the
// numeric strf.compression field.
std::uint32_t FourCC(const char* tag)
{
    return std::uint32_t(uchar(tag[0])) | std::uint32_t(uchar(tag[1])) << 8 |
           std::uint32_t(uchar(tag[2])) << 16 | std::uint32_t(uchar(tag[3])) << 24;
}

// The rate in thousandths per second is the intervals counted over the span from first to last
// arrival. For example, 4 intervals in 0.9 s give 4.444 a second, which is 4444. A 3 s pause
// inside 3.3 s gives 4/3.3, which is 1212. One or no picture gives 1000. A zero span gives
// 1000000, and 1 interval over 10000 s is raised to the minimum of 1.
TEST(StationPictureAvi, RateFromArrivalTimes)
{
    const struct
    {
        const char* name;
        std::vector<qint64> arrivalUs;
        std::uint32_t rate; // scale 1000
    } cases[] = {
        {"steady 10 a second", Steady(81, 100000), 10000},
        {"steady 25 a second", Steady(201, 40000), 25000},
        {"steady 25 a second with jitter", {0, 41000, 79000, 121000, 160000}, 25000},
        {"one picture", {7000000}, 1000},
        {"no picture", {}, 1000},
        {"uneven arrivals: 4 intervals in 0.9 s", {0, 30000, 250000, 260000, 900000}, 4444},
        {"a pause in the middle counts", {0, 100000, 200000, 3200000, 3300000}, 1212},
        {"two at the same moment", {500, 500}, 1000000},
        {"very slow: at least 0.001 a second", {0, 10000000000ll}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scale is 1000 in every case, so rate / 1000 is pictures per second.
        const TAVICreator::Rate r = TAVICreator::MeasuredRate(c.arrivalUs);
        EXPECT_EQ(r.scale, 1000u);
        EXPECT_EQ(r.rate, c.rate);
    }
}

TEST(StationPictureAvi, LayoutFramesAndRateReadBack)
{
    const struct
    {
        const char* name;
        QSize size;
        int count;
        qint64 stepUs;
        std::uint32_t rate;
    } cases[] = {
        {"640 x 480 at 10 a second", {640, 480}, 30, 100000, 10000},
        {"352 x 288 at 25 a second", {352, 288}, 50, 40000, 25000},
        {"one picture", {640, 480}, 1, 0, 1000},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<QByteArray> jpegs = Pictures(c.count, c.size);
        LogLines log;
        // Format 1 selects the station-picture layout.
        const QString path = Write(Collection(jpegs, Steady(c.count, c.stepUs)), 1, dir.path(), log);
        EXPECT_EQ(log.lines(), (QStringList{"AVICompressor: start thread", "Save AVI to " + path,
                                            "AVICompressor: stop thread"}));
        EXPECT_TRUE(path.endsWith(".AVI"));
        // No temporary file is left beside the recording.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).filter(".tmp-"), QStringList{});

        const AviFile avi = ReadAvi(path);
        ASSERT_TRUE(avi.error.isEmpty()) << avi.error.toStdString();
        EXPECT_EQ(avi.topLevel, (QList<QByteArray>{"LIST:hdrl", "LIST:movi", "idx1"}));
        EXPECT_EQ(avi.strlItems, (QList<QByteArray>{"strh", "strf", "strn"}));

        std::uint32_t largest = 0;
        qint64 chunkBytes = 0;
        for (const QByteArray& j : jpegs) {
            largest = std::max(largest, std::uint32_t(j.size()));
            // Each movi chunk is an 8-byte header, the data, and a zero pad byte when the size is
            // odd: a 5001-byte picture takes 5010 bytes.
            chunkBytes += 8 + j.size() + (j.size() & 1);
        }
        // The suggested buffer is the largest picture rounded up to even.
        const std::uint32_t buffer = largest + (largest & 1);
        // sizeImage reports the uncompressed 24-bit size: 640 × 480 × 3 = 921600.
        const std::uint32_t frameBytes = std::uint32_t(c.size.width() * c.size.height() * 3);

        // At rate 25000 this is 1e9 / 25000 = 40000 µs per frame. At 10000 it is 100000.
        EXPECT_EQ(avi.avih.microSecPerFrame, std::uint32_t(1e9 / c.rate + 0.5));
        // The largest picture times pictures per second, rounded up. For example, 30000 bytes at
        // rate 10000 gives 300000.
        EXPECT_EQ(avi.avih.maxBytesPerSec, std::uint32_t((std::uint64_t(largest) * c.rate + 999) / 1000));
        EXPECT_EQ(avi.avih.flags & 0x10u, 0x10u); // AVIF_HASINDEX
        EXPECT_EQ(avi.avih.totalFrames, std::uint32_t(c.count));
        EXPECT_EQ(avi.avih.streams, 1u);
        EXPECT_EQ(avi.avih.suggestedBufferSize, buffer);
        EXPECT_EQ(avi.avih.width, std::uint32_t(c.size.width()));
        EXPECT_EQ(avi.avih.height, std::uint32_t(c.size.height()));

        EXPECT_EQ(avi.strh.type, "vids");
        EXPECT_EQ(avi.strh.handler, "MJPG");
        EXPECT_EQ(avi.strh.scale, 1000u);
        EXPECT_EQ(avi.strh.rate, c.rate);
        EXPECT_EQ(avi.strh.length, std::uint32_t(c.count));
        EXPECT_EQ(avi.strh.suggestedBufferSize, buffer);
        // right and bottom are the last pixel indexes, 639 and 479 for 640 × 480.
        EXPECT_EQ(avi.strh.right, c.size.width() - 1);
        EXPECT_EQ(avi.strh.bottom, c.size.height() - 1);

        EXPECT_EQ(avi.strfChunkSize, 40u);
        EXPECT_EQ(avi.strf.size, 40u);
        EXPECT_EQ(avi.strf.width, c.size.width());
        EXPECT_EQ(avi.strf.height, c.size.height());
        EXPECT_EQ(avi.strf.planes, 1);
        EXPECT_EQ(avi.strf.bitCount, 24);
        EXPECT_EQ(avi.strf.compression, FourCC("MJPG"));
        EXPECT_EQ(avi.strf.sizeImage, frameBytes);

        // Headers as in the classic format, the chunks with their pad bytes, the index.
        EXPECT_EQ(avi.bytes.size(), 12 + 214 + 12 + chunkBytes + 8 + 16 * c.count);
        ASSERT_EQ(avi.movi.size(), c.count);
        ASSERT_EQ(avi.idx1.size(), c.count);
        for (int k = 0; k < c.count; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(avi.movi[k].id, "00dc");
            EXPECT_EQ(avi.idx1[k].id, "00dc");
            EXPECT_EQ(avi.idx1[k].flags, 0x10u); // AVIIF_KEYFRAME
            EXPECT_EQ(avi.idx1[k].size, std::uint32_t(jpegs[k].size()));
            // Index offsets count from the movi tag, not from the start of the file.
            EXPECT_EQ(qint64(avi.idx1[k].offset), avi.movi[k].offset - avi.moviTag);
            // The station's bytes, without the stream trailer.
            EXPECT_EQ(avi.frame(k), jpegs[k]);
            if (jpegs[k].size() % 2) {
                // The pad byte after an odd chunk is zero.
                EXPECT_EQ(avi.bytes[avi.movi[k].offset + 8 + jpegs[k].size()], '\0');
            }
        }
        // Guards the pad-byte check above: with more than one picture, at least one size must be
        // odd.
        if (c.count > 1) {
            EXPECT_TRUE(
                std::any_of(jpegs.begin(), jpegs.end(), [](const QByteArray& j) { return j.size() % 2; }));
        }

        // An outside reader must see the MJPG stream, every frame, and a duration of count / rate.
        // For example, 30 pictures at 10 a second play for 3 s.
        const auto probe = Probe(path);
        EXPECT_EQ(probe.value("codec_name"), "mjpeg");
        EXPECT_EQ(probe.value("codec_tag_string"), "MJPG");
        EXPECT_EQ(probe.value("width"), QString::number(c.size.width()));
        EXPECT_EQ(probe.value("height"), QString::number(c.size.height()));
        EXPECT_EQ(probe.value("nb_frames"), QString::number(c.count));
        EXPECT_EQ(probe.value("nb_read_frames"), QString::number(c.count));
        EXPECT_NEAR(probe.value("duration").toDouble(), c.count * 1000.0 / c.rate, 0.002);
    }
}

TEST(StationPictureAvi, PicturesThatAreNoJpegOrOfAnotherSizeAreLeftOut)
{
    QList<QByteArray> jpegs = Pictures(6, {640, 480});
    // Picture 2 is not JPEG at all, and picture 4 is a valid JPEG of another size.
    jpegs[2] = QByteArray("\xFF\x00 no JPEG picture at all", 24);
    jpegs[4] = MakeJpeg({320, 240}, Qt::red, Qt::blue);
    // Kept: 0, 1, 3, 5, over 0.5 s.
    QTemporaryDir dir;
    LogLines log;
    // The kept pictures arrived at 5.0, 5.1, 5.3 and 5.5 s: 3 intervals in 0.5 s, so 6 a second.
    const QString path = Write(Collection(jpegs, Steady(6, 100000)), 1, dir.path(), log);
    EXPECT_EQ(
        log.lines(),
        (QStringList{"AVICompressor: start thread", "AVICompressor: ERROR corrupted JPEG stream number of 2",
                     "AVICompressor: ERROR picture number 4 is 320 x 240, not 640 x 480: left out",
                     "Save AVI to " + path, "AVICompressor: stop thread"}));
    const AviFile avi = ReadAvi(path);
    ASSERT_TRUE(avi.error.isEmpty()) << avi.error.toStdString();
    ASSERT_EQ(avi.movi.size(), 4);
    EXPECT_EQ(avi.frame(0), jpegs[0]);
    EXPECT_EQ(avi.frame(1), jpegs[1]);
    EXPECT_EQ(avi.frame(2), jpegs[3]);
    EXPECT_EQ(avi.frame(3), jpegs[5]);
    EXPECT_EQ(avi.strh.rate, 6000u); // 3 intervals in 0.5 s
    EXPECT_EQ(Probe(path).value("nb_read_frames"), "4");
}

TEST(StationPictureAvi, RecordingWithoutAnyJpegPictureLeavesNoFile)
{
    TAVICollection c;
    c.Append(WithTrailer("not a picture"), 0);
    // Shorter than the trailer, so this entry cannot even be split into picture and trailer.
    c.Append(QByteArray("short"), 100000); // shorter than the trailer
    QTemporaryDir dir;
    LogLines log;
    const QString path = Write(c, 1, dir.path(), log);
    EXPECT_EQ(log.lines(), (QStringList{"AVICompressor: start thread",
                                        "AVICompressor: ERROR corrupted JPEG stream number of 0",
                                        "AVICompressor: ERROR corrupted JPEG stream number of 1",
                                        "AVICompressor: ERROR no whole JPEG picture in the recording",
                                        "AVICompressor: stop thread"}));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    // FileName() is still set although no file was created.
    EXPECT_FALSE(path.isEmpty());
}

TEST(StationPictureAvi, ByteBudgetInsteadOfCountWhenRecordingAll)
{
    using R = TFrameRecorder::OfferResult;
    const QByteArray picture = WithTrailer(MakeJpeg({640, 480}, Qt::red, Qt::blue));

    // Classic: the recording stops keeping at 100 pictures.
    TFrameRecorder classic;
    // Begin() without an argument keeps at most 100 pictures and then reports AVIFull.
    classic.Begin();
    for (int k = 0; k < 150; ++k)
        classic.Offer(picture, k * 40000);
    EXPECT_EQ(classic.Count(), 100);
    EXPECT_TRUE(classic.AVIFull());

    // Station pictures: no count limit, the byte budget only.
    TFrameRecorder all;
    // Begin(0) lifts the count limit, so only the byte budget bounds the recording.
    all.Begin(0);
    for (int k = 0; k < 150; ++k)
        EXPECT_EQ(all.Offer(picture, k * 40000), R::Kept) << k;
    EXPECT_EQ(all.Count(), 150);
    EXPECT_FALSE(all.AVIFull());
    // A quarter of the budget each. After the 150 pictures, three more fit. The fourth reports
    // BudgetReached, and the count of 153 shows it was not kept. Anything after that is NotKept.
    const QByteArray big(TFrameRecorder::ByteBudget / 4, 'x');
    std::vector<R> results;
    for (int k = 0; k < 5; ++k)
        results.push_back(all.Offer(big, 6000000 + k * 40000));
    EXPECT_EQ(results, (std::vector<R>{R::Kept, R::Kept, R::Kept, R::BudgetReached, R::NotKept}));
    const auto taken = all.Take();
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->Count, 153);
    ASSERT_EQ(taken->ArrivalUs.size(), 153u);
    EXPECT_EQ(taken->ArrivalUs[149], 149 * 40000);

    // The same 150 pictures: all of them in the station-picture file, the first 100 in the classic one.
    TAVICollection pictures;
    for (int k = 0; k < 150; ++k)
        pictures.Append(taken->AVIStream[size_t(k)], taken->ArrivalUs[size_t(k)]);
    // Both formats would pick the same file name, so each writes into its own directory.
    QTemporaryDir dir1, dir0; // the two files would have the same name
    LogLines log;
    const QString mjpg = Write(pictures, 1, dir1.path(), log);
    const QString classicFile = Write(pictures, 0, dir0.path(), log);
    EXPECT_EQ(Probe(mjpg).value("nb_read_frames"), "150");
    EXPECT_EQ(Probe(classicFile).value("nb_read_frames"), "100");
    // The classic format keeps only the first 100 pictures and stores them uncompressed.
    EXPECT_EQ(Probe(classicFile).value("codec_name"), "rawvideo");
    // At 25 a second: 150 pictures play for 6 s.
    EXPECT_NEAR(Probe(mjpg).value("duration").toDouble(), 6.0, 0.01);
}

TEST(StationPictureAvi, RecorderTakesArrivalTimesFromASteadyClock)
{
    TFrameRecorder recorder;
    recorder.Begin(0);
    const qint64 before = TFrameRecorder::NowUs();
    // Without a time argument, Offer stamps the picture with NowUs().
    recorder.Offer(WithTrailer(MakeJpeg({64, 48}, Qt::red, Qt::blue)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    recorder.Offer(WithTrailer(MakeJpeg({64, 48}, Qt::red, Qt::blue)));
    const qint64 after = TFrameRecorder::NowUs();
    const auto taken = recorder.Take();
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->ArrivalUs.size(), 2u);
    EXPECT_GE(taken->ArrivalUs[0], before);
    // Allows 5 ms below the 50 ms sleep for clock and scheduling granularity.
    EXPECT_GE(taken->ArrivalUs[1] - taken->ArrivalUs[0], 45000);
    EXPECT_LE(taken->ArrivalUs[1], after);
}

TEST(StationPictureAvi, FullDiskLeavesNoFileAndNoTemporary)
{
    // A file size limit cuts the file short after a few pictures, as a full disk does.
    QTemporaryDir dir;
    const QList<QByteArray> jpegs = Pictures(30, {640, 480});
    // With SIGXFSZ ignored, going over the file size limit makes the write fail with an error
    // instead of ending the process.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    // Room for only about three pictures, so the write fails part way through the movi data.
    limited.rlim_cur = rlim_t(3 * jpegs.first().size());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    LogLines log;
    const QString path = Write(Collection(jpegs, Steady(30, 100000)), 1, dir.path(), log);
    // The limit and the signal handler are restored right after the write, before any check that
    // could end the test.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    // A failed write must not announce a saved file.
    EXPECT_TRUE(log.lines().filter("Save AVI to ").isEmpty()) << log.lines().join("\n").toStdString();
    // The write failure is logged exactly once.
    EXPECT_EQ(log.lines()
                  .filter(QRegularExpression("^AVICompressor: ERROR unable to write Bitmap\\[\\d+\\]"))
                  .size(),
              1)
        << log.lines().join("\n").toStdString();
    EXPECT_EQ(log.lines().last(), "AVICompressor: stop thread");
    // After the failure, neither the final file nor any temporary is left in the directory.
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{});
}

} // namespace
