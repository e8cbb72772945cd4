// SPDX-License-Identifier: GPL-3.0-or-later
// Station-picture recordings written to their file as the pictures arrive (TAviRecordingFile), and the AVI
// writer's in-place mode under them: the finished file, a file cut short by a crash, the time limit, the
// free-room floor.
#include "video/AviRecordingFile.h"
#include "AviReader.h"
#include "QtPrint.h"
#include "TestJpeg.h"
#include "base/SafeFile.h"
#include "base/WorkerThreads.h"
#include "tests/common/TestSupport.h"
#include "video/AVICollection.h"
#include "video/AVICreator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <optional>
#include <random>
#include <sys/resource.h>

using namespace videotest;

namespace {

class LogLines
{
public:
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
    int count(const QString& part) const { return int(lines().filter(part).size()); }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

struct Outcome
{
    bool saved = false;
    QString text;
    QString sha256;
};

// Collects a recording's one report.
class OutcomeBox
{
public:
    TRecordingFile::ResultFn sink()
    {
        return [this](bool saved, const QString& text, const QString& sha256) {
            std::lock_guard lock(mutex_);
            ++reports_;
            outcome_ = Outcome{saved, text, sha256};
        };
    }
    std::optional<Outcome> wait()
    {
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
                std::lock_guard lock(mutex_);
                return reports_ > 0;
            },
            60000));
        std::lock_guard lock(mutex_);
        EXPECT_EQ(reports_, 1);
        return outcome_;
    }

private:
    std::mutex mutex_;
    int reports_ = 0;
    std::optional<Outcome> outcome_;
};

TRecordingPlan Plan(const QString& dir, LogLines& log, qint64 limitMs = 0)
{
    TRecordingPlan plan;
    plan.directory = dir;
    plan.guardName = " Gate ";
    plan.startedAt = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7));
    plan.limitMs = limitMs;
    plan.log = log.sink();
    return plan;
}

// The pictures of a recording: their bytes as the video client keeps them and their arrival times.
struct Pictures
{
    std::vector<QByteArray> data;
    std::vector<qint64> arrivalUs;
    void add(const QByteArray& picture, qint64 us)
    {
        data.push_back(picture);
        arrivalUs.push_back(us);
    }
};

Pictures Sequence(int count, QSize size, qint64 intervalUs)
{
    Pictures p;
    for (int i = 0; i < count; ++i)
        p.add(WithTrailer(
                  MakeJpeg(size, QColor::fromHsv((i * 37) % 360, 200, 200), Qt::black, false, 60 + i % 30)),
              1'000'000'000 + i * intervalUs);
    return p;
}

// Offers the pictures to a new recording, waiting while its queue is full, and finishes it.
std::optional<Outcome> Record(const Pictures& pictures, const TRecordingPlan& plan, QString* path = nullptr)
{
    auto file = TAviRecordingFile::Start(plan);
    for (size_t i = 0; i < pictures.data.size(); ++i) {
        const bool taken = file->Offer(pictures.data[i], pictures.arrivalUs[i]);
        EXPECT_TRUE(taken || !file->Taking()) << i;
    }
    OutcomeBox box;
    file->Finish(box.sink());
    const std::optional<Outcome> outcome = box.wait();
    if (path)
        *path = file->Path();
    return outcome;
}

// The same pictures written at the end by the classic writer in the station-picture format.
QByteArray WrittenAtTheEnd(const Pictures& pictures, const QString& dir)
{
    TAVICollection collection;
    for (size_t i = 0; i < pictures.data.size(); ++i)
        collection.Append(pictures.data[i], pictures.arrivalUs[i]);
    auto writer = TAVICreator::Create();
    writer->AVICollection = collection;
    writer->AVIDirectory = dir;
    writer->GuardName = "AtTheEnd";
    writer->RecordFormat = TAVICreator::StationPicturesFormat;
    writer->Execute();
    return testsupport::ReadFile(writer->FileName());
}

} // namespace

TEST(AviRecordingFile, WritesTheFileTheClassicWriterWouldMakeOfTheSamePictures)
{
    struct Case
    {
        const char* name;
        Pictures pictures;
        int expectedFrames;
        QSize expectedSize;
    };
    Pictures mixed = Sequence(12, {320, 240}, 100'000);
    mixed.data[3] = WithTrailer("not a picture");                         // left out
    mixed.data[7] = WithTrailer(MakeJpeg({160, 120}, Qt::red, Qt::blue)); // other size: left out
    Pictures grey = Sequence(5, {64, 48}, 40'000);
    grey.data[2] = WithTrailer(MakeJpeg({64, 48}, Qt::gray, Qt::white, true)); // one channel: kept
    const Case cases[] = {
        {"one picture", Sequence(1, {640, 480}, 40'000), 1, {640, 480}},
        {"25 a second at 640x480", Sequence(60, {640, 480}, 40'000), 60, {640, 480}},
        {"10 a second with a bad and a foreign picture", mixed, 10, {320, 240}},
        {"grey picture among colour ones", grey, 5, {64, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        LogLines log;
        QString path;
        const std::optional<Outcome> outcome = Record(c.pictures, Plan(dir.path(), log), &path);
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->saved) << outcome->text.toStdString();
        EXPECT_EQ(outcome->text, dir.path() + "/Gate_2026-03-04 05-06-07.AVI");
        EXPECT_EQ(path, outcome->text);
        EXPECT_EQ(outcome->sha256, Sha256OfFile(path));
        EXPECT_EQ(log.lines().filter("Save AVI to ").value(0), "Save AVI to " + path);
        EXPECT_EQ(log.lines().first(), "AVICompressor: start thread");
        EXPECT_EQ(log.lines().last(), "AVICompressor: stop thread");

        EXPECT_EQ(testsupport::ReadFile(path), WrittenAtTheEnd(c.pictures, dir.path()));
        const auto probe = Probe(path);
        EXPECT_EQ(probe.value("codec_name"), "mjpeg");
        EXPECT_EQ(probe.value("nb_read_frames"), QString::number(c.expectedFrames));
        EXPECT_EQ(probe.value("width"), QString::number(c.expectedSize.width()));
        EXPECT_EQ(probe.value("height"), QString::number(c.expectedSize.height()));
    }
}

TEST(AviRecordingFile, NeverReplacesAFileOfTheSameName)
{
    QTemporaryDir dir;
    const QString taken = dir.path() + "/Gate_2026-03-04 05-06-07.AVI";
    ASSERT_TRUE(WriteFileSafely(taken, "earlier recording", {}));
    LogLines log;
    const std::optional<Outcome> outcome = Record(Sequence(3, {64, 48}, 40'000), Plan(dir.path(), log));
    ASSERT_TRUE(outcome && outcome->saved);
    EXPECT_EQ(outcome->text, dir.path() + "/Gate_2026-03-04 05-06-07_2.AVI");
    EXPECT_EQ(testsupport::ReadFile(taken), "earlier recording");
    EXPECT_EQ(Probe(outcome->text).value("nb_read_frames"), "3");
}

TEST(AviRecordingFile, StopsAtItsTimeLimitAndKeepsAValidFile)
{
    // Pictures every 100 ms over 2 s, a limit of 1 s: the ten pictures of the first second are kept.
    QTemporaryDir dir;
    LogLines log;
    const std::optional<Outcome> outcome =
        Record(Sequence(21, {160, 120}, 100'000), Plan(dir.path(), log, 1000));
    ASSERT_TRUE(outcome && outcome->saved) << (outcome ? outcome->text.toStdString() : std::string());
    EXPECT_EQ(log.count("AVICompressor: the recording reached its time limit ("), 1)
        << log.lines().join("\n").toStdString();
    const auto probe = Probe(outcome->text);
    EXPECT_EQ(probe.value("nb_read_frames"), "10");
    EXPECT_EQ(ReadAvi(outcome->text).idx1.size(), 10);
    EXPECT_EQ(outcome->sha256, Sha256OfFile(outcome->text));
}

TEST(AviRecordingFile, FreeRoomFloorRefusesTheStartAndEndsARunningRecording)
{
    const int oldFloor = FreeRoomFloorMB();
    QTemporaryDir dir;
    {
        // Below the floor at the start: nothing is written, the outcome says why.
        SetFreeRoomFloorMB(1 << 30);
        LogLines log;
        const std::optional<Outcome> outcome = Record(Sequence(3, {64, 48}, 40'000), Plan(dir.path(), log));
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(outcome->saved);
        EXPECT_TRUE(outcome->text.contains("MB free")) << outcome->text.toStdString();
        EXPECT_EQ(
            log.count("AVICompressor: ERROR unable to write the AVI file to \"" + dir.path() + "\": only "),
            1);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{});
    }
    {
        // The floor is reached during the call: the recording stops with one line, the file keeps the
        // pictures written before and is completed at the end.
        SetFreeRoomFloorMB(0);
        LogLines log;
        auto file = TAviRecordingFile::Start(Plan(dir.path(), log));
        const Pictures first = Sequence(4, {64, 48}, 40'000);
        for (size_t i = 0; i < first.data.size(); ++i)
            ASSERT_TRUE(file->Offer(first.data[i], first.arrivalUs[i]));
        ASSERT_TRUE(testsupport::WaitFor([&] { return !file->Path().isEmpty(); }, 10000));
        ASSERT_TRUE(testsupport::WaitFor([&] { return ReadAvi(file->Path()).movi.size() == 4; }, 10000));
        SetFreeRoomFloorMB(1 << 30);
        ASSERT_TRUE(testsupport::WaitFor([&] { return !file->Taking(); }, 10000));
        EXPECT_FALSE(file->Offer(first.data[0], first.arrivalUs.back() + 40'000));
        SetFreeRoomFloorMB(oldFloor);
        OutcomeBox box;
        file->Finish(box.sink());
        const std::optional<Outcome> outcome = box.wait();
        ASSERT_TRUE(outcome && outcome->saved) << (outcome ? outcome->text.toStdString() : std::string());
        EXPECT_EQ(log.count("AVICompressor: the recording stops: only "), 1)
            << log.lines().join("\n").toStdString();
        EXPECT_EQ(Probe(outcome->text).value("nb_read_frames"), "4");
    }
    SetFreeRoomFloorMB(oldFloor);
}

TEST(AviFileInPlace, AFileCutAnywhereAfterACrashPlaysItsWholePictures)
{
    // A recording that was never finished (the program killed): checkpointed after 20 pictures, then 10
    // more written. The file is cut at bytes of every kind (inside a chunk header, inside picture data,
    // between chunks); ffprobe reads it whatever the cut, and decodes exactly the pictures that are whole
    // in it (players read on past the sizes of the last checkpoint).
    QTemporaryDir dir;
    const Pictures pictures = Sequence(30, {320, 240}, 40'000);
    TAviFileWriter::Format format;
    format.codec = "MJPG";
    format.width = 320;
    format.height = 240;
    format.rate = 25;
    format.scale = 1;
    const QString path = dir.path() + "/crash.AVI";
    qint64 checkpointEnd = 0;
    std::vector<qint64> chunkEnds;
    {
        TAviFileWriter writer(format, TAviFileWriter::InPlace{});
        ASSERT_EQ(writer.Create(path), 0u);
        std::uint32_t largest = 0;
        for (int i = 0; i < 30; ++i) {
            const QByteArray jpeg = pictures.data[size_t(i)].chopped(15);
            ASSERT_EQ(writer.WriteCompressed(jpeg.constData(), std::uint32_t(jpeg.size())), 0u);
            chunkEnds.push_back(writer.Size());
            largest = std::max(largest, std::uint32_t(jpeg.size()));
            if (i == 19) {
                ASSERT_EQ(writer.Checkpoint(25000, 1000, largest), 0u);
                checkpointEnd = writer.Size();
            }
        }
        // Destroyed without Finish: in place, the file is left as it is.
    }
    const QByteArray whole = testsupport::ReadFile(path);
    ASSERT_EQ(whole.size(), chunkEnds.back());
    EXPECT_EQ(Probe(path).value("nb_read_frames"), "30");

    std::mt19937 random(27);
    std::vector<qint64> cuts = {checkpointEnd, checkpointEnd + 3, checkpointEnd + 8, chunkEnds[24] + 1,
                                whole.size()};
    for (int i = 0; i < 8; ++i)
        cuts.push_back(std::uniform_int_distribution<qint64>(checkpointEnd, whole.size())(random));
    for (const qint64 cut : cuts) {
        SCOPED_TRACE(cut);
        const QString cutPath = dir.path() + QString("/cut-%1.AVI").arg(cut);
        ASSERT_TRUE(WriteFileSafely(cutPath, whole.first(cut), {}));
        const int wholeInFile =
            int(std::count_if(chunkEnds.begin(), chunkEnds.end(), [&](qint64 end) { return end <= cut; }));
        const auto probe = Probe(cutPath);
        ASSERT_FALSE(probe.isEmpty()) << "ffprobe cannot read the file";
        const int read = probe.value("nb_read_frames").toInt();
        EXPECT_EQ(read, wholeInFile);
    }
}

TEST(AviRecordingFile, TheVideoClientsRecorderFeedsItAndHandsItOverAtTheEnd)
{
    struct Case
    {
        const char* name;
        int pictures;
        bool saved;
    };
    const Case cases[] = {{"pictures came", 6, true}, {"no picture came", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        LogLines log;
        TFrameRecorder recorder;
        recorder.BeginToFile(TAviRecordingFile::Start(Plan(dir.path(), log)));
        EXPECT_TRUE(recorder.AVIRecord());
        const Pictures pictures = Sequence(c.pictures, {64, 48}, 40'000);
        for (size_t i = 0; i < pictures.data.size(); ++i)
            EXPECT_EQ(recorder.Offer(pictures.data[i], pictures.arrivalUs[i]),
                      TFrameRecorder::OfferResult::Kept);
        EXPECT_EQ(recorder.Count(), c.pictures);
        EXPECT_FALSE(recorder.AVIFull());
        // Nothing goes the classic way while the recording is written to its file.
        EXPECT_FALSE(recorder.Take().has_value());
        const std::shared_ptr<TAviRecordingFile> file = recorder.TakeFile();
        ASSERT_TRUE(file);
        EXPECT_FALSE(recorder.AVIRecord());
        EXPECT_FALSE(recorder.TakeFile());
        EXPECT_EQ(recorder.Offer(Sequence(1, {64, 48}, 1).data[0], 2'000'000'000),
                  TFrameRecorder::OfferResult::NotKept);
        OutcomeBox box;
        file->Finish(box.sink());
        const std::optional<Outcome> outcome = box.wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->saved, c.saved) << outcome->text.toStdString();
        EXPECT_EQ(log.lines().filter("ERROR"), QStringList{});
        const QStringList files = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        if (c.saved) {
            EXPECT_EQ(files, QStringList{"Gate_2026-03-04 05-06-07.AVI"});
            EXPECT_EQ(Probe(outcome->text).value("nb_read_frames"), QString::number(c.pictures));
        } else {
            EXPECT_EQ(files, QStringList{});
        }
    }
}

TEST(AviRecordingFile, APictureThatFindsNoRoomInTheQueueIsLeftOutWithOneLine)
{
    // A picture larger than the whole queue never finds room, as pictures do not while the disk lags: it is
    // refused at once (the video worker never waits), said once per recording, and the pictures that fit
    // are still written.
    QTemporaryDir dir;
    LogLines log;
    auto file = TAviRecordingFile::Start(Plan(dir.path(), log));
    const Pictures small = Sequence(3, {64, 48}, 40'000);
    const QByteArray tooLarge(TAviRecordingFile::kQueueBytes + 1, 'x');
    EXPECT_TRUE(file->Offer(small.data[0], small.arrivalUs[0]));
    EXPECT_FALSE(file->Offer(tooLarge, small.arrivalUs[0] + 1));
    EXPECT_FALSE(file->Offer(tooLarge, small.arrivalUs[0] + 2));
    EXPECT_TRUE(file->Offer(small.data[1], small.arrivalUs[1]));
    EXPECT_TRUE(file->Offer(small.data[2], small.arrivalUs[2]));
    EXPECT_EQ(file->Count(), 3);
    OutcomeBox box;
    file->Finish(box.sink());
    const std::optional<Outcome> outcome = box.wait();
    ASSERT_TRUE(outcome && outcome->saved);
    EXPECT_EQ(log.count("AVICompressor: the disk does not keep up with the recording"), 1)
        << log.lines().join("\n").toStdString();
    EXPECT_EQ(Probe(outcome->text).value("nb_read_frames"), "3");
}

TEST(AviRecordingFile, ADiskThatRefusesAPictureEndsTheRecordingWithAWholeFile)
{
    // A file size limit refuses the third picture, as a full disk does: one line, and the file is completed
    // at the end with the pictures written before, its structure sound.
    QTemporaryDir dir;
    LogLines log;
    const Pictures pictures = Sequence(30, {640, 480}, 40'000);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = rlim_t(3 * pictures.data[0].size());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::optional<Outcome> outcome = Record(pictures, Plan(dir.path(), log));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->saved) << outcome->text.toStdString();
    EXPECT_EQ(log.count("AVICompressor: ERROR unable to write Bitmap["), 1)
        << log.lines().join("\n").toStdString();
    const AviFile avi = ReadAvi(outcome->text);
    EXPECT_EQ(avi.error, QString());
    EXPECT_GE(avi.idx1.size(), 1);
    EXPECT_LT(avi.idx1.size(), 3);
    EXPECT_EQ(Probe(outcome->text).value("nb_read_frames"), QString::number(avi.idx1.size()));
    EXPECT_EQ(outcome->sha256, Sha256OfFile(outcome->text));
}
