// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Retention.h"
#include "base/WorkerThreads.h"
#include "history/HistoryWriter.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>

namespace {

// A backend that refuses its first `failures` writes and keeps what it was given.
struct FlakyStore
{
    // Checks THistoryWriter. Insert, AttachFiles and MarkFileDeleted return at once on the
    // caller's thread, and a worker in the "history" group writes them through a backend made by
    // the factory passed to Start. FlakyBackend refuses a set number of inserts, then records what
    // it receives in a FlakyStore shared with the test. One mutex guards the store, because the
    // worker writes to it while the test reads it. SafeLog guards its log lines the same way.
    // waitUntil polls a condition every 5 ms up to a time limit, because writes happen later on
    // the worker. Every test ends with StopAndJoinWorkers("history").
    std::mutex mutex;
    int failures = 0;
    int opened = 0;
    QStringList stored;
};

class FlakyBackend : public THistoryBackend
{
public:
    explicit FlakyBackend(std::shared_ptr<FlakyStore> s) : s_(std::move(s)) {}
    bool Insert(const HistoryEvent& e, QString* error) override
    {
        std::lock_guard lock(s_->mutex);
        // Each refused insert uses up one of the failures and reports "disk I/O error".
        // AttachFiles and MarkFileDeleted never fail.
        if (s_->failures > 0) {
            --s_->failures;
            *error = QStringLiteral("disk I/O error");
            return false;
        }
        s_->stored << e.station;
        return true;
    }
    bool AttachFiles(const QString& id, const QString&, const QString& recording, QString*, const QString&,
                     const QString&) override
    {
        std::lock_guard lock(s_->mutex);
        s_->stored << "attach " + id + " " + recording;
        return true;
    }
    bool MarkFileDeleted(const QString& path, QString*) override
    {
        std::lock_guard lock(s_->mutex);
        s_->stored << "deleted " + path;
        return true;
    }

private:
    std::shared_ptr<FlakyStore> s_;
};

struct SafeLog
{
    std::mutex mutex;
    QStringList lines;
    LogFn fn()
    {
        return [this](const QString& l) {
            std::lock_guard lock(mutex);
            lines << l;
        };
    }
    QStringList copy()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

bool waitUntil(const std::function<bool()>& pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < ms)
        QThread::msleep(5);
    return pred();
}

HistoryEvent named(const QString& station)
{
    return history::NewEvent(history::kSnapshot, station, "saved", "desk");
}

} // namespace

TEST(HistoryWriter, FailedWritesAreLoggedKeptAndRetriedInOrder)
{
    auto store = std::make_shared<FlakyStore>();
    store->failures = 3;
    SafeLog log;
    auto writer = THistoryWriter::Start(
        [store](QString*) -> std::unique_ptr<THistoryBackend> {
            std::lock_guard lock(store->mutex);
            // Counts how often the factory is called, so the test can check that failed writes do
            // not open a new backend.
            ++store->opened;
            return std::make_unique<FlakyBackend>(store);
        },
        log.fn(), 20, 80);
    // Handed in from the test's thread: the calls return at once, the worker writes.
    writer->Insert(named("a"));
    writer->Insert(named("b"));
    writer->AttachFiles("id-a", {}, "/r/a.AVI");
    writer->MarkFileDeleted("/r/old.AVI");
    ASSERT_TRUE(waitUntil([&] { return writer->Pending() == 0; }, 5000));
    {
        std::lock_guard lock(store->mutex);
        // After three refused tries of "a", every call is stored in the order it was handed in.
        EXPECT_EQ(store->stored, (QStringList{"a", "b", "attach id-a /r/a.AVI", "deleted /r/old.AVI"}));
        // Opened once: a failed write keeps its backend (a reopen could set the file aside).
        EXPECT_EQ(store->opened, 1);
    }
    // The run of three failures is one line, and its end another.
    const QStringList lines = log.copy();
    ASSERT_EQ(lines.size(), 2) << lines.join('\n').toStdString();
    // At the first failure all four calls are still waiting, so the line reports 4 events kept.
    EXPECT_TRUE(lines[0].startsWith("HISTORY: ERROR write failed (disk I/O error); 4 events kept"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("HISTORY: writing again after 3 failed tries")) << lines[1].toStdString();
    // Written counts all four calls, attach and delete marks included.
    EXPECT_EQ(writer->Written(), 4);
    EXPECT_TRUE(StopAndJoinWorkers("history"));
    EXPECT_TRUE(writer->Ended());
}

TEST(HistoryWriter, AtStopWhatCannotBeWrittenIsLogged)
{
    auto store = std::make_shared<FlakyStore>();
    // 1000 failures are never used up during the test, so nothing is ever written.
    store->failures = 1000;
    SafeLog log;
    auto writer = THistoryWriter::Start([store](QString*) { return std::make_unique<FlakyBackend>(store); },
                                        log.fn(), 10000, 10000);
    writer->Insert(named("a"));
    writer->Insert(named("b"));
    ASSERT_TRUE(waitUntil([&] { return !log.copy().isEmpty(); }, 5000));
    // The worker sleeps for its next try; the stop wakes it at once.
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(StopAndJoinWorkers("history"));
    // The stop must end within 2 s although both numbers passed to Start are 10000.
    EXPECT_LT(t.elapsed(), 2000);
    // The last log line reports both queued inserts as not stored.
    EXPECT_TRUE(log.copy().last().startsWith("HISTORY: ERROR 2 events not stored at exit"))
        << log.copy().last().toStdString();
}

TEST(HistoryWriter, WritesIntoTheSqliteHistory)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    SafeLog log;
    auto writer = THistoryWriter::Start(
        [path, &log](QString* error) { return TSqliteHistory::OpenForWriting(path, log.fn(), error); },
        log.fn());
    for (int i = 0; i < 20; ++i)
        writer->Insert(named(QString::number(i)));
    ASSERT_TRUE(waitUntil([&] { return writer->Written() == 20; }, 10000));
    // Real SQLite writes took measurable time, so the mean is above zero.
    EXPECT_GT(writer->MeanWriteMicros(), 0.0);
    EXPECT_TRUE(StopAndJoinWorkers("history"));
    QString error;
    auto reader = TSqliteHistory::OpenForReading(path, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    EXPECT_EQ(reader->OldestFirst({}).size(), 20);
    EXPECT_TRUE(log.copy().isEmpty());
}

// The history names files as retention names those it deletes: a row whose file was handed in under any
// spelling of its folder is marked deleted when retention deletes that file.
TEST(HistoryWriter, FilesAreMarkedDeletedWhateverTheFolderSpelling)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    const QString rec = dir.filePath("rec");
    ASSERT_TRUE(QDir().mkpath(rec + "/sub"));
    const QString link = dir.filePath("link");
    ASSERT_TRUE(QFile::link(rec, link));
    // Five spellings of the same folder: a trailing slash, a double slash, sub/.., a symbolic link
    // and a /./ step.
    const QStringList spellings = {rec + "/", rec + "//", rec + "/sub/..", link, dir.path() + "/./rec"};
    SafeLog log;
    auto writer = THistoryWriter::Start(
        [path, &log](QString* error) { return TSqliteHistory::OpenForWriting(path, log.fn(), error); },
        log.fn());
    QStringList names;
    for (int i = 0; i < spellings.size(); ++i) {
        const QString name = QStringLiteral("QEL1_2026-01-01 10-00-0%1.AVI").arg(i);
        QFile f(rec + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        HistoryEvent e = named(QString::number(i));
        e.recording = spellings[i] + "/" + name;
        writer->Insert(e);
        names << name;
    }
    ASSERT_TRUE(waitUntil([&] { return writer->Written() == spellings.size(); }, 10000));
    // Retention deletes them, with the folder set in yet another spelling.
    const retention::PassResult pass =
        retention::RunPass({link + "/"}, {1, 0}, QDateTime::currentDateTimeUtc().addDays(3), {});
    ASSERT_EQ(pass.deleted.size(), spellings.size());
    for (const QString& file : pass.deleted)
        writer->MarkFileDeleted(file);
    // Each delete mark also counts in Written, so 5 inserts and 5 marks make 10.
    ASSERT_TRUE(waitUntil([&] { return writer->Written() == 2 * spellings.size(); }, 10000));
    EXPECT_TRUE(StopAndJoinWorkers("history"));
    QString error;
    auto reader = TSqliteHistory::OpenForReading(path, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    const QList<HistoryEvent> rows = reader->OldestFirst({});
    ASSERT_EQ(rows.size(), spellings.size());
    for (const HistoryEvent& row : rows) {
        EXPECT_TRUE(row.recordingDeleted) << row.recording.toStdString();
        // Every stored path is canonical: whatever spelling came in, the recording's folder equals
        // rec's canonical path.
        EXPECT_EQ(QFileInfo(row.recording).path(), QFileInfo(rec).canonicalFilePath());
    }
}
