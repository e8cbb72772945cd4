// SPDX-License-Identifier: GPL-3.0-or-later
#include "AviReader.h"
#include "QtPrint.h"
#include "TestJpeg.h"
#include "base/SafeFile.h"
#include "tests/common/TestSupport.h"
#include "video/AVICollection.h"
#include "video/AVICreator.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <sys/resource.h>

using namespace videotest;

namespace {

constexpr int FrameBytes = 320 * 240 * 3;

// Log lines of a writer, taken from its own thread.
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

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

TAVICollection Collection(const QList<QByteArray>& pictures)
{
    TAVICollection c;
    for (const QByteArray& p : pictures)
        c.Append(p, 100000ll * c.Count); // 10 a second
    return c;
}

// Starts a writer on its own thread and waits until it has finished; returns its file name.
QString Write(const TAVICollection& collection, const QString& dir, const QString& name, LogLines& log)
{
    auto writer = TAVICreator::Create();
    writer->AVICollection = collection;
    writer->AVIDirectory = dir;
    writer->GuardName = name;
    writer->LogEvent = log.sink();
    writer->Start();
    EXPECT_TRUE(testsupport::WaitFor([&] { return writer->Finished(); }, 60000));
    return writer->FileName();
}

// Blue, green, red of the pixel at (x, y) counted from the top of the picture.
QColor PixelFromTop(const QByteArray& frame, int x, int y)
{
    const qsizetype at = qsizetype(239 - y) * 960 + x * 3;
    return QColor(uchar(frame[at + 2]), uchar(frame[at + 1]), uchar(frame[at]));
}

bool Near(QColor a, QColor b, int tolerance = 24)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

void ExpectHeaders(const AviFile& avi, int frames)
{
    ASSERT_TRUE(avi.error.isEmpty()) << avi.error.toStdString();
    EXPECT_EQ(avi.topLevel, (QList<QByteArray>{"LIST:hdrl", "LIST:movi", "idx1"}));
    EXPECT_EQ(avi.strlItems, (QList<QByteArray>{"strh", "strf", "strn"}));

    EXPECT_EQ(avi.avih.microSecPerFrame, 166667u);
    EXPECT_EQ(avi.avih.flags & 0x10u, 0x10u); // AVIF_HASINDEX
    EXPECT_EQ(avi.avih.totalFrames, std::uint32_t(frames));
    EXPECT_EQ(avi.avih.streams, 1u);
    EXPECT_EQ(avi.avih.width, 320u);
    EXPECT_EQ(avi.avih.height, 240u);

    EXPECT_EQ(avi.strh.type, "vids");
    EXPECT_EQ(avi.strh.handler, QByteArray(4, '\0'));
    EXPECT_EQ(avi.strh.flags, 0u);
    EXPECT_EQ(avi.strh.priority, 0);
    EXPECT_EQ(avi.strh.language, 0);
    EXPECT_EQ(avi.strh.initialFrames, 0u);
    EXPECT_EQ(avi.strh.scale, 1u);
    EXPECT_EQ(avi.strh.rate, 6u);
    EXPECT_EQ(avi.strh.start, 0u);
    EXPECT_EQ(avi.strh.length, std::uint32_t(frames));
    EXPECT_EQ(avi.strh.suggestedBufferSize, 0u);
    EXPECT_EQ(avi.strh.quality, 10000u);
    EXPECT_EQ(avi.strh.sampleSize, 0u);
    EXPECT_EQ(avi.strh.left, 0);
    EXPECT_EQ(avi.strh.top, 0);
    EXPECT_EQ(avi.strh.right, 319);
    EXPECT_EQ(avi.strh.bottom, 239);

    EXPECT_EQ(avi.strfChunkSize, 40u);
    EXPECT_EQ(avi.strf.size, 40u);
    EXPECT_EQ(avi.strf.width, 320);
    EXPECT_EQ(avi.strf.height, 240);
    EXPECT_EQ(avi.strf.planes, 1);
    EXPECT_EQ(avi.strf.bitCount, 24);
    EXPECT_EQ(avi.strf.compression, 0u);
    EXPECT_EQ(avi.strf.sizeImage, 230400u);
    EXPECT_EQ(avi.strf.xPelsPerMeter, 0);
    EXPECT_EQ(avi.strf.yPelsPerMeter, 0);
    EXPECT_EQ(avi.strf.clrUsed, 0u);
    EXPECT_EQ(avi.strf.clrImportant, 0u);

    EXPECT_EQ(avi.strn, QByteArray("Guard", 6));

    ASSERT_EQ(avi.movi.size(), frames);
    ASSERT_EQ(avi.idx1.size(), frames);
    for (int k = 0; k < frames; ++k) {
        EXPECT_EQ(avi.movi[k].id, "00db");
        EXPECT_EQ(avi.idx1[k].id, "00db");
        EXPECT_EQ(avi.idx1[k].size, avi.movi[k].size);
        EXPECT_EQ(qint64(avi.idx1[k].offset), avi.movi[k].offset - avi.moviTag);
    }
}

struct RecordingCase
{
    const char* name;
    QList<QByteArray> pictures;
    QList<int> corrupt; // positions whose picture cannot be decoded
};

QList<RecordingCase> RecordingCases()
{
    QList<QByteArray> hundred;
    for (int k = 0; k < 100; ++k)
        hundred << WithTrailer(MakeJpeg({320, 240}, QColor(2 * k, 0, 0), QColor(0, 0, 255)));
    QList<QByteArray> big, odd, grey, oneCorrupt;
    for (int k = 0; k < 4; ++k) {
        big << WithTrailer(MakeJpeg({640, 480}, QColor(2 * k, 0, 0), QColor(0, 0, 255)));
        odd << WithTrailer(MakeJpeg({352, 288}, QColor(2 * k, 0, 0), QColor(0, 0, 255)));
        grey << WithTrailer(MakeJpeg({320, 240}, QColor(2 * k, 2 * k, 2 * k), QColor(200, 200, 200), true));
    }
    for (int k = 0; k < 6; ++k) {
        QByteArray p = WithTrailer(MakeJpeg({320, 240}, QColor(2 * k, 0, 0), QColor(0, 0, 255)));
        if (k == 2)
            p = QByteArray("\xFF\x00garbage that is no JPEG picture") + "\r\n--tojekonec\r\n";
        oneCorrupt << p;
    }
    return {
        {"100 pictures of 320 x 240", hundred, {}}, {"640 x 480 pictures are halved", big, {}},
        {"352 x 288 pictures are scaled", odd, {}}, {"grey pictures become BGR", grey, {}},
        {"one corrupt picture", oneCorrupt, {2}},
    };
}

TEST(AviWriter, FilesReadBackWithFfprobeAndFieldByField)
{
    QTemporaryDir dir;
    for (const RecordingCase& c : RecordingCases()) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const QString path = Write(Collection(c.pictures), dir.path(), "Gate", log);

        QStringList expectedLog{"AVICompressor: start thread"};
        for (int k : c.corrupt)
            expectedLog << QString("AVICompressor: ERROR corrupted JPEG stream number of %1").arg(k);
        expectedLog << "Save AVI to " + path << "AVICompressor: stop thread";
        EXPECT_EQ(log.lines(), expectedLog);

        const int frames = int(c.pictures.size());
        const auto probe = Probe(path);
        EXPECT_EQ(probe.value("codec_name"), "rawvideo");
        EXPECT_EQ(probe.value("pix_fmt"), "bgr24");
        EXPECT_EQ(probe.value("width"), "320");
        EXPECT_EQ(probe.value("height"), "240");
        EXPECT_EQ(probe.value("r_frame_rate"), "6/1");
        EXPECT_EQ(probe.value("nb_frames"), QString::number(frames));
        EXPECT_EQ(probe.value("nb_read_frames"), QString::number(frames - c.corrupt.size()));

        const AviFile avi = ReadAvi(path);
        ExpectHeaders(avi, frames);
        EXPECT_EQ(avi.bytes.size(), 12 + 214 + 12 + qint64(frames - c.corrupt.size()) * (8 + FrameBytes) +
                                        qint64(c.corrupt.size()) * 8 + 8 + 16 * frames);
        for (int k = 0; k < frames && k < avi.movi.size(); ++k) {
            SCOPED_TRACE(k);
            if (c.corrupt.contains(k)) {
                EXPECT_EQ(avi.movi[k].size, 0u);
                EXPECT_EQ(avi.idx1[k].flags, 0u);
                continue;
            }
            EXPECT_EQ(avi.movi[k].size, std::uint32_t(FrameBytes));
            EXPECT_EQ(avi.idx1[k].flags, 0x10u); // AVIIF_KEYFRAME
            // Rows bottom-up: the upper half of the picture comes last.
            const QByteArray frame = avi.frame(k);
            const bool grey = QByteArray(c.name).startsWith("grey");
            EXPECT_TRUE(
                Near(PixelFromTop(frame, 160, 40), grey ? QColor(2 * k, 2 * k, 2 * k) : QColor(2 * k, 0, 0)));
            EXPECT_TRUE(
                Near(PixelFromTop(frame, 160, 200), grey ? QColor(200, 200, 200) : QColor(0, 0, 255)));
        }
    }
}

TEST(AviWriter, FileNameRule)
{
    const QDateTime when(QDate(2015, 3, 7), QTime(14, 5, 9));
    EXPECT_EQ(TAVICreator::FileNameFor("/rec", "Gate", when), "/rec/Gate_2015-03-07 14-05-09.AVI");
    EXPECT_EQ(TAVICreator::FileNameFor("/rec", "", when), "/rec/Guard_2015-03-07 14-05-09.AVI");
    // The panel hands over its name label, which carries a blank on each side.
    EXPECT_EQ(TAVICreator::FileNameFor("/rec", " Gate ", when), "/rec/Gate_2015-03-07 14-05-09.AVI");
    EXPECT_EQ(TAVICreator::FileNameFor("/rec", "  ", when), "/rec/Guard_2015-03-07 14-05-09.AVI");
    EXPECT_EQ(TAVICreator::FileNameFor("/rec", "../x", when), "/rec/.._x_2015-03-07 14-05-09.AVI");
    EXPECT_EQ(TAVICreator::FileNameFor("/rec", "a\\b\nc", when), "/rec/a_b_c_2015-03-07 14-05-09.AVI");
    EXPECT_EQ(TAVICreator::FileNameFor("/rec", "Gate", QDateTime(QDate(2015, 12, 31), QTime(23, 59, 0))),
              "/rec/Gate_2015-12-31 23-59-00.AVI");
}

TEST(AviWriter, EmptyStationNameWritesGuardFile)
{
    QTemporaryDir dir;
    LogLines log;
    const QString before = QDateTime::currentDateTime().toString("yyyy-MM-dd HH-mm-ss");
    const QString path =
        Write(Collection({WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue))}), dir.path(), "", log);
    const QString after = QDateTime::currentDateTime().toString("yyyy-MM-dd HH-mm-ss");
    const QString name = QFileInfo(path).fileName();
    EXPECT_TRUE(name == "Guard_" + before + ".AVI" || name == "Guard_" + after + ".AVI")
        << name.toStdString();
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{name});
    EXPECT_EQ(Probe(path).value("nb_frames"), "1");
}

TEST(AviWriter, ExistingFileOfTheSameNameIsKeptAndTheRecordingTakesTheNextName)
{
    QTemporaryDir dir;
    // Files for the next few seconds, so the writer's name is certainly among them; one second's "_2" is
    // taken too.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList existing;
    for (int s = 0; s < 5; ++s) {
        const QString name = TAVICreator::FileNameFor(dir.path(), "Gate", now.addSecs(s));
        existing << name << name.chopped(4) + "_2.AVI";
    }
    for (const QString& name : existing) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'x'));
    }
    LogLines log;
    const QString path =
        Write(Collection({WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue))}), dir.path(), "Gate", log);
    EXPECT_TRUE(path.endsWith("_3.AVI")) << path.toStdString();
    ExpectHeaders(ReadAvi(path), 1);
    EXPECT_EQ(Probe(path).value("nb_read_frames"), "1");
    EXPECT_TRUE(log.lines().contains("Save AVI to " + path));
    for (const QString& name : existing)
        EXPECT_EQ(testsupport::ReadFile(name), QByteArray(5000, 'x')) << name.toStdString();
}

TEST(AviWriter, UnwritableFolderLogsTheFullPathAndWritesNothing)
{
    QTemporaryDir dir;
    // A plain file where the folder should be: no one, not even root, can create a file below it.
    const QString notAFolder = dir.filePath("plainfile");
    QFile f(notAFolder);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    LogLines log;
    const QString path =
        Write(Collection({WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue))}), notAFolder, "Gate", log);
    EXPECT_TRUE(path.startsWith(notAFolder + "/Gate_"));
    EXPECT_EQ(log.lines(), (QStringList{"AVICompressor: start thread",
                                        "AVICompressor: ERROR unable to create Temp AVI file. Location= \"" +
                                            path + "\" Error= AVIERR_FILEOPEN",
                                        "AVICompressor: stop thread"}));
    EXPECT_FALSE(QFile::exists(path));
}

TEST(AviWriter, FullDiskLogsTheFrameAndLeavesNoBrokenFile)
{
    QTemporaryDir dir;
    QList<QByteArray> pictures;
    for (int k = 0; k < 10; ++k)
        pictures << WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue));

    // A file size limit makes writes fail like a full disk does (EFBIG instead of a signal).
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = 238 + 2 * (FrameBytes + 8) + 1000; // headers, two frames, part of the third
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    LogLines log;
    const QString path = Write(Collection(pictures), dir.path(), "Gate", log);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(log.lines(),
              (QStringList{"AVICompressor: start thread",
                           "AVICompressor: ERROR unable to write Bitmap[2] to the Stream, Error= -2147205017",
                           "AVICompressor: stop thread"}));
    EXPECT_FALSE(QFile::exists(path));
    // No temporary file is left either.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{});
}

TEST(AviWriter, OutcomeAndFreeRoomFloorTable)
{
    // What the writer tells its owner for a saved file, a refused one and a failed one.
    struct Case
    {
        const char* name;
        int floorMB;      // the free-room floor during the write
        rlim_t sizeLimit; // 0: none
        bool saved;
        const char* textHas; // in the outcome's text
        const char* logHas;  // a log line that starts so
    };
    const Case cases[] = {
        {"saved", 0, 0, true, ".AVI", "Save AVI to "},
        {"under the floor", 1 << 30, 0, false, " MB free (minimum 1073741824 MB)",
         "AVICompressor: ERROR unable to write the AVI file to \""},
        {"write fails", 0, 238 + FrameBytes + 1000, false, "File too large",
         "AVICompressor: ERROR unable to write Bitmap[1]"},
    };
    const int oldFloor = FreeRoomFloorMB();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        LogLines log;
        std::mutex m;
        std::vector<std::pair<bool, QString>> outcomes;
        QString sha256;
        auto writer = TAVICreator::Create();
        writer->AVICollection = Collection({WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue)),
                                            WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue))});
        writer->AVIDirectory = dir.path();
        writer->GuardName = "Gate";
        writer->LogEvent = log.sink();
        writer->Result = [&](bool saved, const QString& text, const QString& hash) {
            std::lock_guard lock(m);
            outcomes.emplace_back(saved, text);
            sha256 = hash;
        };
        SetFreeRoomFloorMB(c.floorMB);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        if (c.sizeLimit) {
            rlimit limited = old;
            limited.rlim_cur = c.sizeLimit;
            setrlimit(RLIMIT_FSIZE, &limited);
        }
        writer->Execute();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        SetFreeRoomFloorMB(oldFloor);

        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].first, c.saved);
        EXPECT_TRUE(outcomes[0].second.contains(c.textHas)) << outcomes[0].second.toStdString();
        EXPECT_EQ(log.lines().filter(QRegularExpression("^" + QRegularExpression::escape(c.logHas))).size(),
                  1)
            << log.lines().join("\n").toStdString();
        EXPECT_EQ(log.lines().last(), "AVICompressor: stop thread");
        const QStringList entries =
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        EXPECT_EQ(entries.size(), c.saved ? 1 : 0) << entries.join(",").toStdString();
        // The hash travels with a saved file's outcome and is the hash of the file on disk (its header was
        // patched after the pictures were written).
        EXPECT_EQ(sha256, c.saved ? Sha256OfFile(outcomes[0].second) : QString());
        if (c.floorMB) {
            // The line names the folder and the free room, as the outcome does.
            EXPECT_EQ(outcomes[0].second.left(dir.path().size() + 2), dir.path() + ": ");
            EXPECT_TRUE(log.lines().contains("AVICompressor: ERROR unable to write the AVI file to \"" +
                                             dir.path() +
                                             "\": " + outcomes[0].second.mid(dir.path().size() + 2)))
                << log.lines().join("\n").toStdString();
        }
    }
}

TEST(AviWriter, AWriteAbandonedByACloseIsAnErrorInBothFormats)
{
    for (const int format : {int(TAVICreator::ClassicFormat), int(TAVICreator::StationPicturesFormat)}) {
        SCOPED_TRACE(format);
        QTemporaryDir dir;
        LogLines log;
        std::vector<std::pair<bool, QString>> outcomes;
        QString sha256;
        auto writer = TAVICreator::Create();
        writer->AVICollection = Collection({WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue)),
                                            WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::blue))});
        writer->AVIDirectory = dir.path();
        writer->GuardName = "Gate";
        writer->RecordFormat = format;
        writer->LogEvent = log.sink();
        writer->Result = [&](bool saved, const QString& text, const QString&) {
            outcomes.emplace_back(saved, text);
        };
        writer->Abandon(); // the program closes before the first frame
        writer->Execute();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_FALSE(outcomes[0].first);
        EXPECT_EQ(outcomes[0].second, "the program closed before the file was complete");
        EXPECT_TRUE(
            log.lines().contains("AVICompressor: ERROR the program is closing, unfinished file removed"));
        EXPECT_TRUE(log.lines().filter("Save AVI to").isEmpty());
        EXPECT_TRUE(
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
}

TEST(AviWriter, TwoRecordingsOfTheSameNameInOneSecondKeepBothFiles)
{
    QTemporaryDir dir;
    QList<QByteArray> pictures;
    for (int k = 0; k < 40; ++k)
        pictures << WithTrailer(MakeJpeg({640, 480}, Qt::red, Qt::blue));
    LogLines log1, log2;
    auto first = TAVICreator::Create();
    auto second = TAVICreator::Create();
    for (auto [w, log] : {std::pair{first, &log1}, std::pair{second, &log2}}) {
        w->AVICollection = Collection(pictures);
        w->AVIDirectory = dir.path();
        w->GuardName = "Gate";
        w->LogEvent = log->sink();
    }
    first->Start();
    second->Start();
    ASSERT_TRUE(testsupport::WaitFor([&] { return first->Finished() && second->Finished(); }, 60000));
    EXPECT_NE(first->FileName(), second->FileName());
    for (const QString& path : {first->FileName(), second->FileName()})
        EXPECT_EQ(Probe(path).value("nb_read_frames"), "40") << path.toStdString();
}

TEST(AviWriter, WriterKeepsItsPicturesWhenANewRecordingStarts)
{
    TFrameRecorder recorder;
    recorder.Begin();
    for (int k = 0; k < 30; ++k)
        recorder.Offer(WithTrailer(MakeJpeg({320, 240}, Qt::red, Qt::red)));
    const auto taken = recorder.Take();
    ASSERT_TRUE(taken.has_value());

    QTemporaryDir dir;
    LogLines log;
    auto writer = TAVICreator::Create();
    writer->AVICollection = *taken;
    writer->AVIDirectory = dir.path();
    writer->GuardName = "Gate";
    writer->LogEvent = log.sink();
    writer->Start();
    // The next call begins at once and fills the recorder with other pictures.
    recorder.Begin();
    for (int k = 0; k < 30; ++k)
        recorder.Offer(WithTrailer(MakeJpeg({320, 240}, Qt::green, Qt::green)));
    ASSERT_TRUE(testsupport::WaitFor([&] { return writer->Finished(); }, 60000));

    const AviFile avi = ReadAvi(writer->FileName());
    ExpectHeaders(avi, 30);
    for (int k = 0; k < avi.movi.size(); ++k)
        EXPECT_TRUE(Near(PixelFromTop(avi.frame(k), 100, 100), Qt::red)) << k;
}

TEST(AviWriter, RecordingKeepsPicturesWithinItsByteBudget)
{
    TFrameRecorder recorder;
    const QByteArray big(12 * 1024 * 1024, 'x'); // five fit into the budget, the sixth does not
    const QByteArray small(1000, 'y');
    using R = TFrameRecorder::OfferResult;
    EXPECT_EQ(recorder.Offer(big), R::NotKept); // not recording yet
    recorder.Begin();
    std::vector<R> results;
    for (const QByteArray* picture : {&big, &big, &big, &big, &big, &big, &big, &small})
        results.push_back(recorder.Offer(*picture));
    // The first refusal is said once; a small picture after it still fits the budget.
    EXPECT_EQ(results, (std::vector<R>{R::Kept, R::Kept, R::Kept, R::Kept, R::Kept, R::BudgetReached,
                                       R::NotKept, R::Kept}));
    EXPECT_EQ(recorder.Count(), 6);
    const auto taken = recorder.Take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Count, 6);
    // A new recording has the whole budget again.
    recorder.Begin();
    EXPECT_EQ(recorder.Offer(big), R::Kept);
}

TEST(AviWriter, ClosingLeavesWholeFilesOrNone)
{
    // Writers still running when the program closes either finish their file or remove it: never a file
    // of the final name that is not whole, never a partial file.
    for (int waitMs : {0, 60000}) {
        QTemporaryDir dir;
        QList<QByteArray> pictures;
        for (int k = 0; k < 100; ++k)
            pictures << WithTrailer(MakeJpeg({640, 480}, Qt::red, Qt::blue));
        std::vector<std::shared_ptr<TAVICreator>> writers;
        LogLines log;
        for (const char* name : {"One", "Two", "Three"}) {
            auto writer = TAVICreator::Create();
            writer->AVICollection = Collection(pictures);
            writer->AVIDirectory = dir.path();
            writer->GuardName = name;
            writer->LogEvent = log.sink();
            writer->Start();
            writers.push_back(writer);
        }
        TAVICreator::FinishAll(waitMs);
        EXPECT_EQ(TAVICreator::Running(), 0);
        for (const auto& w : writers)
            EXPECT_TRUE(w->Finished());
        // Hidden files too: an unfinished recording leaves no temporary file behind.
        const QStringList files = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        if (waitMs > 0) {
            EXPECT_EQ(files.size(), 3) << files.join(",").toStdString();
        }
        for (const QString& f : files) {
            EXPECT_TRUE(f.endsWith(".AVI")) << f.toStdString();
            EXPECT_EQ(Probe(dir.filePath(f)).value("nb_read_frames"), "100") << f.toStdString();
        }
        EXPECT_EQ(log.lines().count("AVICompressor: stop thread"), 3);
        EXPECT_EQ(log.lines().filter("Save AVI to ").size() +
                      log.lines().filter("AVICompressor: ERROR the program is closing").size(),
                  3);
    }
}

} // namespace
