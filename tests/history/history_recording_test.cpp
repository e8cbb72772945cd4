// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryModel.h"
#include "history/RecordingReader.h"
#include "video/AVICreator.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// Checks that TRecordingReader plays what the program records and refuses what it cannot read, and
// that THistoryModel shows a SQLite history to a view page by page. The AVI tests write recordings
// through TAVICreator in both record formats. The MJPG AVI and H.264 Matroska tests build their
// files with ffmpeg and fail, rather than skip, when ffmpeg is not on the PATH. Those two tests
// also cut the file short and check that the frames before the cut still play. jpegOf makes a
// solid-colour JPEG, and near compares a decoded pixel with a colour. Each test works in its own
// QTemporaryDir, so its files are removed when it ends.
QByteArray jpegOf(QColor color, QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPG", 90);
    return bytes;
}

// Each channel may differ by at most 11. JPEG compression shifts solid colours slightly, so an
// exact comparison would fail on correct frames.
bool near(QRgb a, QColor b)
{
    return std::abs(qRed(a) - b.red()) < 12 && std::abs(qGreen(a) - b.green()) < 12 &&
           std::abs(qBlue(a) - b.blue()) < 12;
}

} // namespace

TEST(RecordingReader, PlaysTheProgramsClassicRecording)
{
    QTemporaryDir dir;
    auto writer = TAVICreator::Create();
    const QColor colors[] = {Qt::red, Qt::green, Qt::blue};
    // Nine frames cycle red, green, blue and are stamped i * 100000 apart. The station-picture
    // test below reads these stamps back as a frame time of about 100000 µs.
    for (int i = 0; i < 9; ++i)
        writer->AVICollection.Append(jpegOf(colors[i % 3], QSize(640, 480)), i * 100000);
    writer->AVIDirectory = dir.path();
    writer->GuardName = QStringLiteral("Gate");
    writer->Execute();
    // Execute chooses the file name itself, so the test finds the recording by its extension and
    // requires exactly one.
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.AVI")});
    ASSERT_EQ(files.size(), 1);

    TRecordingReader reader;
    QString error;
    ASSERT_TRUE(reader.Open(dir.filePath(files[0]), &error)) << error.toStdString();
    // The classic format does not keep JPEG frames. Its frame time comes from the fixed
    // TAVICreator::FramesPerSecond, not from the stamps. Its pictures are 320x240, half of the
    // 640x480 input in each direction.
    EXPECT_FALSE(reader.IsJpeg());
    EXPECT_EQ(reader.FrameCount(), 9);
    EXPECT_EQ(reader.FrameMicros(), 1'000'000 / TAVICreator::FramesPerSecond);
    EXPECT_EQ(QSize(reader.Width(), reader.Height()), QSize(320, 240));
    for (int i = 0; i < 9; ++i) {
        const QImage frame = reader.Frame(i);
        ASSERT_EQ(frame.size(), QSize(320, 240));
        // Top and bottom rows: the picture is not upside down and its colours are not swapped.
        EXPECT_TRUE(near(frame.pixel(5, 5), colors[i % 3])) << i;
        // Pixel (300, 230) lies near the bottom right of the 320x240 picture.
        EXPECT_TRUE(near(frame.pixel(300, 230), colors[i % 3])) << i;
    }
    // Asking for one frame past the end gives a null image, not a failure.
    EXPECT_TRUE(reader.Frame(9).isNull());
}

TEST(RecordingReader, PlaysTheProgramsStationPictureRecording)
{
    QTemporaryDir dir;
    auto writer = TAVICreator::Create();
    const QColor colors[] = {Qt::red, Qt::green, Qt::blue};
    // Ten pictures a second, as the station sent them.
    for (int i = 0; i < 9; ++i)
        writer->AVICollection.Append(jpegOf(colors[i % 3], QSize(640, 480)), i * 100000);
    writer->AVIDirectory = dir.path();
    writer->GuardName = QStringLiteral("Gate");
    // RecordFormat 1 stores the station's JPEGs as they are. The reader therefore reports JPEG
    // frames at full 640x480. The frame time comes from the stamps: nine frames 100000 apart give
    // about 100000 µs, with 2000 µs of slack.
    writer->RecordFormat = 1;
    writer->Execute();
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.AVI")});
    ASSERT_EQ(files.size(), 1);
    TRecordingReader reader;
    QString error;
    ASSERT_TRUE(reader.Open(dir.filePath(files[0]), &error)) << error.toStdString();
    EXPECT_TRUE(reader.IsJpeg());
    EXPECT_EQ(reader.FrameCount(), 9);
    EXPECT_NEAR(double(reader.FrameMicros()), 100000.0, 2000.0);
    for (int i = 0; i < 9; ++i) {
        const QImage frame = reader.Frame(i);
        ASSERT_EQ(frame.size(), QSize(640, 480));
        EXPECT_TRUE(near(frame.pixel(5, 5), colors[i % 3])) << i;
    }
}

TEST(RecordingReader, PlaysAnMjpgRecording)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    ASSERT_FALSE(ffmpeg.isEmpty()) << "ffmpeg is needed to make an MJPG AVI";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("m.avi"));
    QProcess p;
    // lavfi's testsrc makes 12 frames of 352x288 at 5 frames a second, encoded as MJPEG inside an
    // AVI. At 5 fps one frame lasts 1000000 / 5 = 200000 µs, and that exact value is checked
    // below.
    p.start(ffmpeg, {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=5", "-frames:v",
                     "12", "-c:v", "mjpeg", "-f", "avi", path});
    // Waits at most 30 seconds for ffmpeg, so a hung encoder fails the test instead of blocking
    // it.
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();

    TRecordingReader reader;
    QString error;
    ASSERT_TRUE(reader.Open(path, &error)) << error.toStdString();
    EXPECT_TRUE(reader.IsJpeg());
    EXPECT_EQ(reader.FrameCount(), 12);
    EXPECT_EQ(reader.FrameMicros(), 200'000);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(reader.Frame(i).size(), QSize(352, 288)) << i;

    // Cut in the middle of a frame: the frames before it still play.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Halving the file cuts through the frame data.
    f.resize(f.size() / 2);
    f.close();
    // The same reader is opened a second time, so Open must replace everything the first opening
    // left. The frame count must shrink, and the last frame counted must still decode.
    ASSERT_TRUE(reader.Open(path, &error)) << error.toStdString();
    EXPECT_GT(reader.FrameCount(), 2);
    EXPECT_LT(reader.FrameCount(), 12);
    EXPECT_FALSE(reader.Frame(reader.FrameCount() - 1).isNull());
}

TEST(RecordingReader, PlaysACamerasMatroskaRecordingAndWhatACrashLeftOfIt)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    ASSERT_FALSE(ffmpeg.isEmpty()) << "ffmpeg is needed to make an H.264 Matroska file";
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Gate_2026-12-13 09-00-00.mkv"));
    QProcess p;
    // Makes 30 H.264 frames at 10 fps with a keyframe every 10 frames (-g 10). The file name has
    // the form "station_date time" the program uses for camera recordings.
    p.start(ffmpeg, {"-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-frames:v",
                     "30", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-f", "matroska", path});
    ASSERT_TRUE(p.waitForFinished(30000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();

    TRecordingReader reader;
    QString error;
    ASSERT_TRUE(reader.Open(path, &error)) << error.toStdString();
    EXPECT_FALSE(reader.IsJpeg());
    EXPECT_EQ(reader.Coding(), "h264");
    EXPECT_EQ(reader.FrameCount(), 30);
    EXPECT_NEAR(double(reader.FrameMicros()), 100'000, 1000);
    EXPECT_EQ(QSize(reader.Width(), reader.Height()), QSize(320, 240));
    // Played, stepped back and forth: every picture is there and neighbours differ (the pattern moves).
    QImage previous;
    // Frames 29 and 15 are not keyframes under -g 10. Jumping to them, after reading forward and
    // before stepping ahead to 16, makes the reader decode from the keyframe before each one.
    for (int i : {0, 1, 2, 29, 15, 16}) {
        const QImage picture = reader.Frame(i);
        ASSERT_EQ(picture.size(), QSize(320, 240)) << i;
        EXPECT_FALSE(picture == previous) << i;
        previous = picture;
    }
    // Frame 30 is one past the end, so the result is null.
    EXPECT_TRUE(reader.Frame(30).isNull());

    // What a program killed while writing leaves: the file cut short still plays what it holds.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Keeping two thirds of the bytes leaves a Matroska file without its closing parts. More than
    // 5 and fewer than 30 frames must still be found, and the first must decode.
    f.resize(f.size() * 2 / 3);
    f.close();
    ASSERT_TRUE(reader.Open(path, &error)) << error.toStdString();
    EXPECT_GT(reader.FrameCount(), 5);
    EXPECT_LT(reader.FrameCount(), 30);
    EXPECT_FALSE(reader.Frame(0).isNull());
}

TEST(RecordingReader, WhatItRefuses)
{
    QTemporaryDir dir;
    struct Case
    {
        const char* name;
        QByteArray bytes;
        const char* error;
    };
    // A hand-built RIFF AVI whose only stream format declares a picture the reader rejects. It is
    // checked against the message for a video format it does not play.
    QByteArray hugeFormat = QByteArray("RIFF") + QByteArray(4, '\x7f') + "AVI LIST" +
                            QByteArray::fromHex("44000000") + "hdrlstrf" + QByteArray::fromHex("28000000") +
                            QByteArray::fromHex("28000000ffffff7f10000000010018000000000000") +
                            QByteArray(20, '\0');
    const std::vector<Case> cases = {
        {"missing", {}, "the file is gone"},
        {"random bytes", QByteArray(1000, 'q'), "not an AVI file"},
        {"a header only", QByteArray("RIFF") + QByteArray::fromHex("04000000") + "AVI ", "no video format"},
        {"a picture larger than any station sends", hugeFormat, "a video format this program does not play"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(QString::fromLatin1(c.name));
        // The "missing" case has no bytes, so no file is written and Open is given a path that
        // does not exist.
        if (!c.bytes.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.bytes);
        }
        TRecordingReader reader;
        QString error;
        EXPECT_FALSE(reader.Open(path, &error));
        // Only the start of the message is fixed; Open may add detail after it.
        EXPECT_TRUE(error.startsWith(QString::fromLatin1(c.error))) << error.toStdString();
    }
}

TEST(HistoryModel, FetchesPagesAsTheViewAsks)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    // The model is made before the database file exists. It reports no history, no rows and
    // nothing to fetch, and must not fail.
    THistoryModel empty(path);
    EXPECT_FALSE(empty.Available());
    EXPECT_EQ(empty.rowCount(), 0);
    EXPECT_FALSE(empty.canFetchMore({}));
    {
        auto store = TSqliteHistory::OpenForWriting(path, {});
        ASSERT_TRUE(store);
        QString error;
        // Writes 450 events one second apart. When i % 3 == 0 the event is a lock opening with
        // outcome "lock1" (150 of them); the other 300 are answered incoming calls.
        for (int i = 0; i < 450; ++i)
            ASSERT_TRUE(
                store->Insert(history::NewEvent(i % 3 ? history::kIncomingCall : history::kLockOpened, "Gate",
                                                i % 3 ? "answered" : "lock1", "desk",
                                                QDateTime::fromMSecsSinceEpoch(1'000'000'000 + i * 1000)),
                              &error));
    }
    // The history exists now: a look finds it.
    EXPECT_TRUE(empty.ReloadIfChanged());
    THistoryModel& model = empty;
    // After the reload only the first page, kPageRows rows, is loaded; canFetchMore says more
    // remain.
    EXPECT_EQ(model.rowCount(), THistoryModel::kPageRows);
    EXPECT_TRUE(model.canFetchMore({}));
    // Each fetchMore loads the next page, until all 450 rows are in the model.
    while (model.canFetchMore({}))
        model.fetchMore({});
    ASSERT_EQ(model.rowCount(), 450);
    // Rows are strictly newest first; no two events share a time.
    for (int i = 1; i < 450; ++i)
        EXPECT_GT(model.Event(i - 1).time, model.Event(i).time);
    // Row 0 is the newest event, i = 449. Since 449 % 3 = 2 it is an incoming call, and it was
    // written without a duration, which shows as "0 s".
    EXPECT_EQ(model.data(model.index(0, THistoryModel::kEvent)).toString(), "Incoming call");
    EXPECT_EQ(model.data(model.index(0, THistoryModel::kDuration)).toString(), "0 s");
    // Nothing was written since the last reload, so ReloadIfChanged reports no change.
    EXPECT_FALSE(model.ReloadIfChanged());

    HistoryFilter locks;
    locks.event = history::kLockOpened;
    // The filter keeps only lock openings: 150 rows, i = 0, 3, …, 447. The newest has outcome
    // "lock1" and no confirmation, which shows as "Lock 1 (not confirmed)". AllMatching returns
    // all 150 matches, whatever has been paged in.
    model.SetFilter(locks);
    while (model.canFetchMore({}))
        model.fetchMore({});
    EXPECT_EQ(model.rowCount(), 150);
    EXPECT_EQ(model.data(model.index(0, THistoryModel::kOutcome)).toString(), "Lock 1 (not confirmed)");
    EXPECT_EQ(model.AllMatching().size(), 150);
    // Texts come from the window's language.
    model.Text = [](const QString& key, const QString& english) {
        // Only the key EventLockOpened is replaced; every other key falls back to its English
        // text.
        return key == "EventLockOpened" ? QStringLiteral("Otevřen zámek") : english;
    };
    EXPECT_EQ(model.data(model.index(0, THistoryModel::kEvent)).toString(),
              QString::fromUtf8("Otevřen zámek"));

    // Another connection writes: the model notices.
    {
        auto store = TSqliteHistory::OpenForWriting(path, {});
        QString error;
        ASSERT_TRUE(store->Insert(history::NewEvent(history::kLockOpened, "Gate", "lock2", "desk"), &error));
    }
    // The row written by the other connection sorts first, so row 0 now shows "lock2".
    EXPECT_TRUE(model.ReloadIfChanged());
    EXPECT_EQ(model.Event(0).outcome, "lock2");
}
