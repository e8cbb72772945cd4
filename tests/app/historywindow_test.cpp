// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/HistoryWindow.h"
#include "history/HistoryCsv.h"
#include "history/HistoryModel.h"
#include "video/AVICreator.h"

#include "base/WorkerThreads.h"

#include "tests/common/TestSupport.h"

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QSlider>
#include <QTableView>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

struct WindowFixture
{
    QTemporaryDir dir;
    QString db = dir.filePath(TSqliteHistory::FileName());
    QStringList log;

    HistoryEvent add(const QString& event, const QString& outcome, qint64 ms, const QString& recording = {})
    {
        auto store = TSqliteHistory::OpenForWriting(db, {});
        HistoryEvent e =
            history::NewEvent(event, "Gate", outcome, "desk", QDateTime::fromMSecsSinceEpoch(ms));
        e.recording = recording;
        QString error;
        EXPECT_TRUE(store->Insert(e, &error)) << error.toStdString();
        return e;
    }
    std::unique_ptr<THistoryWindow> window()
    {
        auto w = std::make_unique<THistoryWindow>(db, THistoryWindow::TextFn{},
                                                  [this](const QString& l) { log << l; });
        w->FileFolders = [this] { return QStringList{dir.path()}; };
        return w;
    }
};

QString classicRecording(const QString& folder, int frames)
{
    auto writer = TAVICreator::Create();
    for (int i = 0; i < frames; ++i) {
        QImage img(320, 240, QImage::Format_RGB32);
        img.fill(QColor(i * 20 % 255, 80, 160));
        QByteArray jpeg;
        QBuffer b(&jpeg);
        b.open(QIODevice::WriteOnly);
        img.save(&b, "JPG");
        writer->AVICollection.Append(jpeg, i * 166667);
    }
    writer->AVIDirectory = folder;
    writer->GuardName = "Gate";
    writer->Execute();
    return writer->FileName();
}

} // namespace

TEST(HistoryWindow, ExportsTheRowsTheFiltersLetThrough)
{
    WindowFixture f;
    f.add(history::kIncomingCall, "answered", 1'000'000);
    f.add(history::kLockOpened, "lock1", 2'000'000);
    f.add(history::kIncomingCall, "declined", 3'000'000);
    auto w = f.window();
    w->Open();
    EXPECT_EQ(w->Model()->rowCount(), 3);
    auto* events = w->findChild<QComboBox*>("EventBox");
    ASSERT_TRUE(events);
    events->setCurrentIndex(events->findData(history::kIncomingCall));
    EXPECT_EQ(w->Model()->rowCount(), 2);
    const QString out = f.dir.filePath("shown.csv");
    ASSERT_TRUE(w->ExportShown(out));
    HistoryFilter calls;
    calls.event = history::kIncomingCall;
    const QByteArray expected =
        history::HistoryCsv(TSqliteHistory::OpenForReading(f.db, nullptr)->OldestFirst(calls));
    EXPECT_EQ(testsupport::ReadFile(out), expected);
    EXPECT_EQ(expected.count('\n'), 3);
    EXPECT_FALSE(w->ExportShown(f.dir.filePath("no/such/folder/x.csv")));
    EXPECT_TRUE(f.log.last().startsWith("HISTORY: ERROR export")) << f.log.last().toStdString();
}

TEST(HistoryWindow, PlaysARecordingAtItsSpeedAndSaysWhenTheFileIsGone)
{
    WindowFixture f;
    const QString avi = classicRecording(f.dir.path(), 12);
    ASSERT_TRUE(QFile::exists(avi));
    f.add(history::kIncomingCall, "answered", 1'000'000, avi);
    f.add(history::kIncomingCall, "answered", 2'000'000, f.dir.filePath("gone.AVI"));
    auto w = f.window();
    w->Open();
    ASSERT_EQ(w->Model()->rowCount(), 2);

    auto* message = w->findChild<QLabel*>("ViewerMessage");
    w->OpenRow(0); // the newest: its file is gone
    // Checked on a worker; the window says so when the answer is in.
    ASSERT_TRUE(testsupport::WaitFor([&] { return message->text().startsWith("The file is gone:"); }, 5000))
        << message->text().toStdString();
    EXPECT_FALSE(w->Playing());

    // The play clock is the test's: the frames due at each moment are a table, not a matter of load.
    qint64 clockMicros = 5'000'000;
    w->PlayClockMicros = [&] { return clockMicros; };
    w->OpenRow(1);
    ASSERT_TRUE(testsupport::WaitFor([&] { return w->Playing(); }, 5000));
    auto* slider = w->findChild<QSlider*>("PositionSlider");
    // 12 frames at 6 per second (166,667 us apart), from frame 0 at 5 s.
    const struct
    {
        qint64 elapsedMicros;
        int shown;
        bool playing;
        int drawn; // frames drawn so far (the first twice: when opened and when playing begins)
    } steps[] =
        {
            {0, 0, true, 2},           {100'000, 0, true, 2},
            {166'667, 1, true, 3},     {170'000, 1, true, 3},
            {1'000'003, 6, true, 4}, // a late tick skips frames 2 to 5 instead of stretching the time
            {1'833'337, 11, true, 5},  {1'999'000, 11, true, 5},
            {2'000'004, 11, false, 5}, // the end: frame 11 stays, playback stops
        };
    for (const auto& step : steps) {
        clockMicros = 5'000'000 + step.elapsedMicros;
        w->Tick();
        EXPECT_EQ(slider->value(), step.shown) << step.elapsedMicros;
        EXPECT_EQ(w->Playing(), step.playing) << step.elapsedMicros;
        EXPECT_EQ(w->FramesDrawn(), step.drawn) << step.elapsedMicros;
    }
    EXPECT_EQ(f.log.filter(QRegularExpression("^HISTORY: played .*: 4 frames drawn in 2.00 s$")).size(), 1)
        << f.log.join('\n').toStdString();
    // The frame due, without a window: start frame, elapsed time, frame spacing.
    const struct
    {
        int start;
        qint64 elapsed, frame, due;
    } dueTable[] = {{0, 0, 40'000, 0},
                    {0, 39'999, 40'000, 0},
                    {0, 40'000, 40'000, 1},
                    {5, 80'000, 40'000, 7},
                    {3, -10, 40'000, 3},
                    {0, 1'000'000, 0, 1'000'000},
                    {0, 3'600'000'000, 40'000, 90'000}};
    for (const auto& d : dueTable)
        EXPECT_EQ(history::FrameDue(d.start, d.elapsed, d.frame), d.due) << d.start << " " << d.elapsed;
    // Frame steps stay within the recording.
    w->StepFrame(1);
    w->StepFrame(-100);
    EXPECT_EQ(w->findChild<QSlider*>("PositionSlider")->value(), 0);
}

// Rows may name any path (another workstation's, a damaged file's): the window opens only regular files
// in its folders, on a worker, and says why it does not; a FIFO never blocks it.
TEST(HistoryWindow, OpensOnlyRegularFilesInItsFolders)
{
    WindowFixture f;
    QTemporaryDir elsewhere;
    const QString fifo = f.dir.filePath("Gate_2026-01-01 10-00-00.JPG");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString outside = elsewhere.filePath("Gate_2026-01-01 10-00-01.JPG");
    QImage(8, 8, QImage::Format_RGB32).save(outside, "JPG");
    const QString linkOut = f.dir.filePath("Gate_2026-01-01 10-00-02.JPG");
    ASSERT_TRUE(QFile::link(outside, linkOut));
    const QString inside = f.dir.filePath("Gate_2026-01-01 10-00-03.JPG");
    QImage img(16, 12, QImage::Format_RGB32);
    img.fill(Qt::green);
    ASSERT_TRUE(img.save(inside, "JPG"));
    const struct
    {
        QString file;
        const char* logged;
    } cases[] = {
        {fifo, "^HISTORY: ERROR not opened \".*\": not a regular file$"},
        {outside, "^HISTORY: ERROR not opened \".*\": outside the recording and snapshot folders$"},
        {linkOut, "^HISTORY: ERROR not opened \".*\": outside the recording and snapshot folders$"},
        {f.dir.path(), "^HISTORY: ERROR not opened \".*\": not a regular file$"},
        {inside, "^HISTORY: snapshot \".*\" shown at 16x12$"},
    };
    qint64 ms = 1'000'000;
    for (const auto& c : cases) {
        HistoryEvent e = f.add(history::kSnapshot, "saved", ms += 1000);
        QString error;
        ASSERT_TRUE(TSqliteHistory::OpenForWriting(f.db, {})->AttachFiles(e.id, c.file, {}, &error));
    }
    auto w = f.window();
    w->Open();
    ASSERT_EQ(w->Model()->rowCount(), int(std::size(cases)));
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].file.toStdString());
        const int row = int(std::size(cases)) - 1 - i; // newest first
        f.log.clear();
        QElapsedTimer gui;
        gui.start();
        w->OpenRow(row);
        // The GUI thread is back at once, whatever the file.
        EXPECT_LT(gui.elapsed(), 1000);
        ASSERT_TRUE(testsupport::WaitFor(
            [&] { return !f.log.filter(QRegularExpression(cases[i].logged)).isEmpty(); }, 5000))
            << f.log.join('\n').toStdString();
    }
    // The small pictures come from the worker too: only the file inside has one.
    for (int row = 0; row < w->Model()->rowCount(); ++row)
        w->Model()->data(w->Model()->index(row, THistoryModel::kPicture), Qt::DecorationRole);
    ASSERT_TRUE(testsupport::WaitFor(
        [&] {
            return !w->Model()
                        ->data(w->Model()->index(0, THistoryModel::kPicture), Qt::DecorationRole)
                        .isNull();
        },
        5000));
    for (int row = 1; row < w->Model()->rowCount(); ++row)
        EXPECT_TRUE(
            w->Model()->data(w->Model()->index(row, THistoryModel::kPicture), Qt::DecorationRole).isNull())
            << row;
    EXPECT_TRUE(StopAndJoinWorkers("history-files"));
}
