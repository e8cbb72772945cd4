// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/HistoryWindow.h"
#include "history/HistoryCsv.h"
#include "history/HistoryModel.h"
#include "video/AVICreator.h"

#include "base/WorkerThreads.h"

#include "tests/common/TestSupport.h"

#include <QBuffer>
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QProcess>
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

namespace {

// A snapshot in the fixture's folder and its row, with the hash of what was written kept (or not).
struct EvidenceRow
{
    QString file;
    QString sha256;
};

EvidenceRow addSnapshotRow(WindowFixture& f, const QString& name, qint64 ms, bool keepHash)
{
    const QString file = f.dir.filePath(name);
    QImage img(16, 12, QImage::Format_RGB32);
    img.fill(QColor(20, 120, int(ms / 1000 % 255)));
    EXPECT_TRUE(img.save(file, "JPG"));
    const QString sha256 = QString::fromLatin1(
        QCryptographicHash::hash(testsupport::ReadFile(file), QCryptographicHash::Sha256).toHex());
    HistoryEvent e = f.add(history::kSnapshot, "saved", ms);
    QString error;
    EXPECT_TRUE(TSqliteHistory::OpenForWriting(f.db, {})->AttachFiles(e.id, file, {}, &error,
                                                                      keepHash ? sha256 : QString()))
        << error.toStdString();
    return {file, sha256};
}

void changeOneByte(const QString& file)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    ASSERT_TRUE(f.seek(0));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

} // namespace

// A row whose file is no longer the one written says so when it is opened; the hash is checked on a worker.
TEST(HistoryWindow, MarksARowWhoseFileChangedSinceItWasRecorded)
{
    WindowFixture f;
    const struct
    {
        const char* name;
        bool keepHash;
        bool change;
        bool marked;
    } cases[] = {
        {"Gate_2026-01-01 10-00-00.JPG", true, false, false}, // as written
        {"Gate_2026-01-01 10-00-01.JPG", true, true, true},   // one byte changed
        {"Gate_2026-01-01 10-00-02.JPG", false, true, false}, // written before hashes were kept
    };
    QStringList files;
    qint64 ms = 1'000'000;
    for (const auto& c : cases) {
        files << addSnapshotRow(f, c.name, ms += 1000, c.keepHash).file;
        if (c.change)
            changeOneByte(files.last());
    }
    auto w = f.window();
    w->Open();
    ASSERT_EQ(w->Model()->rowCount(), int(std::size(cases)));
    auto* message = w->findChild<QLabel*>("ViewerMessage");
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        f.log.clear();
        QElapsedTimer gui;
        gui.start();
        w->OpenRow(int(std::size(cases)) - 1 - i); // newest first
        EXPECT_LT(gui.elapsed(), 1000);
        // Every answer of the worker is in once it is joined.
        ASSERT_TRUE(JoinWorkers("history-files", 10000));
        QCoreApplication::processEvents();
        const QString mark = QStringLiteral("HISTORY: \"%1\" changed since it was recorded").arg(files[i]);
        EXPECT_EQ(f.log.count(mark), cases[i].marked ? 1 : 0) << f.log.join('\n').toStdString();
        EXPECT_EQ(message->text().contains("Changed since it was recorded: " + files[i]), cases[i].marked)
            << message->text().toStdString();
        EXPECT_EQ(f.log.filter(QRegularExpression("^HISTORY: snapshot \".*\" shown at 16x12$")).size(), 1)
            << f.log.join('\n').toStdString();
    }
}

// The selected rows' files go into an empty folder with SHA256SUMS that sha256sum accepts; a changed file
// is left out of it and counted.
TEST(HistoryWindow, ExportsTheEvidenceOfTheSelectedRows)
{
    WindowFixture f;
    const EvidenceRow kept = addSnapshotRow(f, "Gate_2026-01-01 10-00-00.JPG", 1'000'000, true);
    const EvidenceRow notSelected = addSnapshotRow(f, "Gate_2026-01-01 10-00-01.JPG", 2'000'000, true);
    const EvidenceRow changed = addSnapshotRow(f, "Gate_2026-01-01 10-00-02.JPG", 3'000'000, true);
    changeOneByte(changed.file);
    auto w = f.window();
    w->Open();
    ASSERT_EQ(w->Model()->rowCount(), 3);
    QTemporaryDir out;
    const QString folder = out.filePath("evidence");

    // Nothing selected: nothing to export.
    w->Table()->clearSelection();
    EXPECT_FALSE(w->ExportEvidence(folder));
    EXPECT_FALSE(QFileInfo::exists(folder));

    auto* selection = w->Table()->selectionModel();
    for (int row : {0, 2}) // newest first: the changed row and the kept one
        selection->select(w->Model()->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    f.log.clear();
    ASSERT_TRUE(w->ExportEvidence(folder));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !w->ExportingEvidence(); }, 10000));
    EXPECT_EQ(f.log
                  .filter(QRegularExpression(
                      QStringLiteral("^HISTORY: evidence of 2 rows exported to \"%1\": 1 changed, "
                                     "0 missing$")
                          .arg(QRegularExpression::escape(folder))))
                  .size(),
              1)
        << f.log.join('\n').toStdString();
    EXPECT_EQ(f.log
                  .filter(QRegularExpression("^HISTORY: evidence: .*10-00-02.JPG: changed since it was "
                                             "recorded"))
                  .size(),
              1)
        << f.log.join('\n').toStdString();

    QProcess check;
    check.setWorkingDirectory(folder);
    check.start("sha256sum", {"-c", "SHA256SUMS"});
    ASSERT_TRUE(check.waitForFinished(10000));
    EXPECT_EQ(check.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    const QString sums = QString::fromUtf8(testsupport::ReadFile(folder + "/SHA256SUMS"));
    EXPECT_EQ(sums,
              kept.sha256 + "  Gate_2026-01-01 10-00-00.JPG\n" +
                  QString::fromLatin1(QCryptographicHash::hash(testsupport::ReadFile(folder + "/history.csv"),
                                                               QCryptographicHash::Sha256)
                                          .toHex()) +
                  "  history.csv\n");
    EXPECT_TRUE(QString::fromUtf8(testsupport::ReadFile(folder + "/CHANGED.txt")).contains(changed.file));
    EXPECT_FALSE(QFileInfo::exists(folder + "/" + QFileInfo(notSelected.file).fileName()));
    EXPECT_EQ(testsupport::ReadFile(folder + "/history.csv").count('\n'), 3); // a heading and two rows

    // The same folder again: no longer empty, nothing overwritten, the window says so.
    f.log.clear();
    ASSERT_TRUE(w->ExportEvidence(folder));
    ASSERT_TRUE(testsupport::WaitFor([&] { return !w->ExportingEvidence(); }, 10000));
    EXPECT_EQ(f.log.filter(QRegularExpression("^HISTORY: ERROR evidence export to .*not empty")).size(), 1)
        << f.log.join('\n').toStdString();
    EXPECT_TRUE(w->findChild<QLabel*>("ViewerMessage")->text().startsWith("The export failed:"));
    EXPECT_TRUE(StopAndJoinWorkers("history-files"));
}
