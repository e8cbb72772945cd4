// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistorySql.h"
#include "history/HistoryStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace {

// Checks the SQLite history store. A new database gets the current schema in WAL mode, and a
// version-one file is migrated with its rows. A file that cannot be used is renamed aside under a
// timestamped damaged name and replaced by a new one. SQLite result codes are split into damage
// and passing faults, and a passing fault leaves the file untouched. Opening for reading never
// creates or moves a file. Pages run newest first with filters. A TTransaction rolls back unless
// it is committed. Logged collects log lines through a lambda that captures this, so it must
// outlive any store given its fn().
struct Logged
{
    QStringList lines;
    LogFn fn()
    {
        return [this](const QString& l) { lines << l; };
    }
};

// Makes an incoming call from the "desk" workstation with a duration of 7 s, at the given time and
// with the given outcome.
HistoryEvent event(const QString& station, qint64 ms, const QString& outcome = QStringLiteral("answered"))
{
    HistoryEvent e = history::NewEvent(history::kIncomingCall, station, outcome, QStringLiteral("desk"),
                                       QDateTime::fromMSecsSinceEpoch(ms));
    e.durationS = 7;
    return e;
}

// Runs statements on a database file of its own connection.
void execOn(const QString& path, const QStringList& statements)
{
    {
        // The connection name "raw" is fixed. The inner braces destroy db and q before
        // removeDatabase; otherwise Qt reports the connection still in use, and the next call
        // could not reuse the name.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        for (const QString& s : statements)
            ASSERT_TRUE(q.exec(s)) << s.toStdString();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
}

QStringList damagedFiles(const QString& dir)
{
    // Matches files and folders both, because a folder found at the database's path is set aside
    // as well.
    return QDir(dir).entryList({QStringLiteral("QELPanelHistory.sqlite.damaged-*")},
                               QDir::Files | QDir::Dirs);
}

} // namespace

TEST(HistoryStore, NewDatabaseHasTheCurrentSchemaInWalModeAndKeepsEvents)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    Logged log;
    auto store = TSqliteHistory::OpenForWriting(path, log.fn());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->SchemaVersion(), TSqliteHistory::kSchemaVersion);
    EXPECT_TRUE(log.lines.isEmpty());
    HistoryEvent e = event(QStringLiteral("Gate"), 1'700'000'000'000);
    e.snapshot = QStringLiteral("/x/a.JPG");
    QString error;
    ASSERT_TRUE(store->Insert(e, &error)) << error.toStdString();
    // The same event again (a retried write) is no second row.
    ASSERT_TRUE(store->Insert(e, &error));
    // The empty snapshot argument leaves the stored snapshot path as it was and adds the
    // recording. Marking the JPG deleted, by its path, sets snapshotDeleted. The expected event is
    // changed the same way before it is compared with the row.
    ASSERT_TRUE(store->AttachFiles(e.id, QString(), QStringLiteral("/x/a.AVI"), &error));
    ASSERT_TRUE(store->MarkFileDeleted(QStringLiteral("/x/a.JPG"), &error));
    const QList<HistoryEvent> rows = store->OldestFirst({});
    ASSERT_EQ(rows.size(), 1);
    e.recording = QStringLiteral("/x/a.AVI");
    e.snapshotDeleted = true;
    EXPECT_EQ(rows[0], e);
    // Closes the writing store before the same file is opened for reading.
    store.reset();

    auto reader = TSqliteHistory::OpenForReading(path, &error);
    ASSERT_TRUE(reader) << error.toStdString();
    QSqlQuery q(QSqlDatabase::database(reader->ConnectionName()));
    // WAL mode is stored in the database file, so a connection opened only for reading also
    // reports "wal".
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("wal"));
}

TEST(HistoryStore, AVersionOneDatabaseIsMigratedWithItsRows)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    // Builds a version-one file by hand: the events table as listed, one confirmed lock row, and
    // user_version 1.
    execOn(path,
           {QStringLiteral("CREATE TABLE events (id TEXT PRIMARY KEY NOT NULL, time_ms INTEGER NOT NULL, "
                           "station TEXT NOT NULL, event TEXT NOT NULL, outcome TEXT NOT NULL, duration_s "
                           "INTEGER NOT NULL DEFAULT 0, workstation TEXT NOT NULL, snapshot TEXT NOT NULL "
                           "DEFAULT '', recording TEXT NOT NULL DEFAULT '', confirmed INTEGER NOT NULL "
                           "DEFAULT 0)"),
            QStringLiteral("INSERT INTO events VALUES ('u1', 1000, 'Gate', 'lock_opened', 'lock2', 0, "
                           "'desk', '', '', 1)"),
            QStringLiteral("PRAGMA user_version=1")});
    Logged log;
    auto store = TSqliteHistory::OpenForWriting(path, log.fn());
    ASSERT_TRUE(store);
    // A migration is not damage: nothing is logged and nothing is set aside.
    EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
    EXPECT_EQ(store->SchemaVersion(), TSqliteHistory::kSchemaVersion);
    const QList<HistoryEvent> rows = store->OldestFirst({});
    // A row from before the shared history is in the outbox: it is sent when a shared history is set.
    EXPECT_EQ(store->UnsentCount(), 1);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].id, QStringLiteral("u1"));
    EXPECT_EQ(rows[0].outcome, QStringLiteral("lock2"));
    EXPECT_TRUE(rows[0].confirmed);
    EXPECT_FALSE(rows[0].recordingDeleted);
    EXPECT_TRUE(damagedFiles(dir.path()).isEmpty());
}

// What is found at the database's place: each is set aside under its damaged name, logged, and a new
// database takes its place.
TEST(HistoryStore, AnUnusableFileIsSetAsideAndANewHistoryBegins)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString& path)> make;
    };
    // Four unusable files: 64 KiB of random bytes, a real database with its header overwritten, a
    // database whose user_version 99 is above kSchemaVersion, and a folder at the database's path.
    const std::vector<Case> cases = {
        {"random bytes",
         [](const QString& path) {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             QByteArray bytes(64 * 1024, '\0');
             for (char& c : bytes)
                 c = char(QRandomGenerator::global()->generate());
             f.write(bytes);
         }},
        {"the first page of a database with the rest cut off",
         [](const QString& path) {
             execOn(path, {QStringLiteral("CREATE TABLE t (x)"), QStringLiteral("INSERT INTO t VALUES (1)")});
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::ReadWrite));
             // Offset 40 lies inside SQLite's 100-byte file header. The magic string at the start
             // survives, but the header fields after it and the start of the first page become
             // 0xff bytes.
             f.seek(40);
             f.write(QByteArray(200, '\xff'));
         }},
        {"a database of a newer program",
         [](const QString& path) { execOn(path, {"PRAGMA user_version=99"}); }},
        {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(TSqliteHistory::FileName());
        c.make(path);
        Logged log;
        auto store = TSqliteHistory::OpenForWriting(path, log.fn());
        ASSERT_TRUE(store);
        const QStringList aside = damagedFiles(dir.path());
        // Exactly one entry is set aside, named with eight digits, a dash and six digits after
        // "damaged-".
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(
            aside[0].contains(QRegularExpression("^QELPanelHistory\\.sqlite\\.damaged-\\d{8}-\\d{6}$")));
        ASSERT_GE(log.lines.size(), 1);
        EXPECT_TRUE(log.lines[0].startsWith("HISTORY: ERROR cannot use")) << log.lines[0].toStdString();
        // The first log line names the renamed file, so it can be found.
        EXPECT_TRUE(log.lines[0].contains(aside[0]));
        QString error;
        // The new database that took the old one's place accepts writes and reads them back.
        EXPECT_TRUE(store->Insert(event(QStringLiteral("Gate"), 5000), &error)) << error.toStdString();
        EXPECT_EQ(store->OldestFirst({}).size(), 1);
    }
}

// SQLite's result codes (primary and extended, as Qt passes them on): only a corrupt file or one that is no
// database is set aside; everything a passing fault causes keeps the file.
TEST(HistoryStore, OnlyCorruptOrNoDatabaseIsDamage)
{
    using history::StoreFault;
    const std::pair<int, StoreFault> cases[] = {
        {11, StoreFault::Damaged},               // SQLITE_CORRUPT
        {11 | (1 << 8), StoreFault::Damaged},    // SQLITE_CORRUPT_VTAB
        {11 | (3 << 8), StoreFault::Damaged},    // SQLITE_CORRUPT_INDEX
        {26, StoreFault::Damaged},               // SQLITE_NOTADB
        {13, StoreFault::Temporary},             // SQLITE_FULL
        {10, StoreFault::Temporary},             // SQLITE_IOERR
        {10 | (19 << 8), StoreFault::Temporary}, // SQLITE_IOERR_SHMSIZE: no room for the -shm file
        {10 | (18 << 8), StoreFault::Temporary}, // SQLITE_IOERR_SHMOPEN
        {10 | (13 << 8), StoreFault::Temporary}, // SQLITE_IOERR_FSTAT
        {5, StoreFault::Temporary},              // SQLITE_BUSY
        {6, StoreFault::Temporary},              // SQLITE_LOCKED
        {8, StoreFault::Temporary},              // SQLITE_READONLY
        {14, StoreFault::Temporary},             // SQLITE_CANTOPEN
        {3, StoreFault::Temporary},              // SQLITE_PERM
        {23, StoreFault::Temporary},             // SQLITE_AUTH
        {7, StoreFault::Temporary},              // SQLITE_NOMEM
        {1, StoreFault::Temporary},              // SQLITE_ERROR
        {0, StoreFault::Temporary},              // no code at all
    };
    // Extended codes keep the primary code in the low 8 bits. For example 11 | (3 << 8) = 779
    // still counts as Damaged, while 10 | (19 << 8) = 4874 stays Temporary.
    for (const auto& [code, fault] : cases)
        EXPECT_EQ(history::FaultOf(code), fault) << code;
}

// A history another program holds locked (busy) and one in a folder that cannot be opened: nothing is set
// aside, no new file is made, and the history with its rows opens once the fault has passed.
TEST(HistoryStore, APassingFaultKeepsTheFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    {
        auto store = TSqliteHistory::OpenForWriting(path, {});
        ASSERT_TRUE(store);
        QString error;
        ASSERT_TRUE(store->Insert(event(QStringLiteral("Gate"), 1000), &error));
        ASSERT_TRUE(store->Insert(event(QStringLiteral("Back"), 2000), &error));
    }
    {
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
        raw.setDatabaseName(path);
        ASSERT_TRUE(raw.open());
        QSqlQuery q(raw);
        // Without the shared memory of WAL an exclusive lock keeps every other connection out.
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")));
        // The open exclusive transaction with a pending UPDATE holds the file until COMMIT.
        // OpenForWriting must therefore fail with a message containing "locked", log nothing and
        // rename nothing.
        ASSERT_TRUE(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE events SET duration_s = 8")));
        Logged log;
        QString error;
        EXPECT_FALSE(TSqliteHistory::OpenForWriting(path, log.fn(), &error));
        EXPECT_TRUE(error.contains(QStringLiteral("locked"))) << error.toStdString();
        EXPECT_TRUE(log.lines.isEmpty()) << log.lines.join('\n').toStdString();
        EXPECT_TRUE(damagedFiles(dir.path()).isEmpty());
        ASSERT_TRUE(q.exec(QStringLiteral("COMMIT")));
        // The query is finished and the connection closed so that removeDatabase below finds it no
        // longer in use.
        q.finish();
        raw.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("locker"));
    Logged log;
    auto store = TSqliteHistory::OpenForWriting(path, log.fn());
    ASSERT_TRUE(store);
    // Once the lock is gone, both earlier rows are still there and nothing was logged.
    EXPECT_EQ(store->OldestFirst({}).size(), 2);
    EXPECT_TRUE(log.lines.isEmpty());

    QString error;
    // The folder "gone" does not exist. Opening fails with a message, logs nothing and does not
    // create the folder.
    const QString nowhere = dir.filePath(QStringLiteral("gone/") + TSqliteHistory::FileName());
    EXPECT_FALSE(TSqliteHistory::OpenForWriting(nowhere, log.fn(), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(log.lines.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("gone"))));
}

TEST(HistoryStore, ReadingNeedsAnExistingHistory)
{
    QTemporaryDir dir;
    QString error;
    EXPECT_FALSE(TSqliteHistory::OpenForReading(dir.filePath("none.sqlite"), &error));
    EXPECT_TRUE(error.contains("no history")) << error.toStdString();
    QFile f(dir.filePath("junk.sqlite"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    // 4096 'x' bytes are no database, so opening for reading refuses them and leaves the file
    // where it is.
    EXPECT_FALSE(TSqliteHistory::OpenForReading(f.fileName(), &error));
    // Reading never sets a file aside.
    EXPECT_TRUE(QFile::exists(f.fileName()));
}

TEST(HistoryStore, PagesNewestFirstWithFilters)
{
    QTemporaryDir dir;
    auto store = TSqliteHistory::OpenForWriting(dir.filePath(TSqliteHistory::FileName()), {});
    ASSERT_TRUE(store);
    QString error;
    // Writes 25 events one second apart. Odd i gives "Back door" (12 rows) and even i gives "Gate
    // 50%" (13 rows). When i % 3 == 0 the outcome is "declined": i = 0, 3, …, 24, which is 9 rows.
    for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(store->Insert(event(i % 2 ? QStringLiteral("Back door") : QStringLiteral("Gate 50%"),
                                        1'000'000 + i * 1000, i % 3 ? "answered" : "declined"),
                                  &error));
    QList<HistoryEvent> all;
    std::optional<HistoryCursor> cursor;
    for (;;) {
        // Each page starts after the cursor, the time and id of the previous page's last row.
        // Pages of 10 give 10, 10 and 5 rows; the empty fourth page ends the loop.
        const QList<HistoryEvent> page = store->NewestFirst({}, 10, cursor);
        if (page.isEmpty())
            break;
        all += page;
        cursor = HistoryCursor{page.last().time.toMSecsSinceEpoch(), page.last().id};
    }
    ASSERT_EQ(all.size(), 25);
    for (int i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i - 1].time, all[i].time);

    struct Case
    {
        HistoryFilter filter;
        int rows;
    };
    HistoryFilter byStation, byText, byPercent, byOutcome, byEvent;
    byStation.station = QStringLiteral("Back door");
    // stationText "BACK" finds "Back door" despite the case. "50%" with its percent sign finds
    // only the 13 Gate rows. No event is a snapshot, so that filter finds nothing.
    byText.stationText = QStringLiteral("BACK");
    byPercent.stationText = QStringLiteral("50%");
    byOutcome.outcome = QStringLiteral("declined");
    byEvent.event = history::kSnapshot;
    for (const Case& c :
         std::vector<Case>{{byStation, 12}, {byText, 12}, {byPercent, 13}, {byOutcome, 9}, {byEvent, 0}})
        EXPECT_EQ(store->OldestFirst(c.filter).size(), c.rows);
    // Stations returns each station name once, in sorted order.
    EXPECT_EQ(store->Stations(), (QStringList{"Back door", "Gate 50%"}));
}

// Every write of both backends runs in one TTransaction: what it leaves uncommitted is gone, and one that
// cannot begin (here: inside another) says why and undoes nothing of the other.
TEST(HistorySql, ATransactionRollsBackUnlessCommitted)
{
    QTemporaryDir dir;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tx"));
        db.setDatabaseName(dir.filePath(QStringLiteral("tx.sqlite")));
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t (v INTEGER)")));
        auto rows = [&db] {
            QSqlQuery c(db);
            return c.exec(QStringLiteral("SELECT count(*) FROM t")) && c.next() ? c.value(0).toInt() : -1;
        };
        struct Case
        {
            const char* what;
            QString begin;
            bool commit;
            int rowsAfter;
        };
        // Table t persists across cases, so the order matters. Uncommitted cases leave 0 rows; the
        // first commit makes 1 and the second makes 2.
        for (const Case& c :
             {Case{"left uncommitted", QString(), false, 0},
              Case{"immediate, left uncommitted", QStringLiteral("BEGIN IMMEDIATE"), false, 0},
              Case{"committed", QString(), true, 1},
              Case{"immediate, committed", QStringLiteral("BEGIN IMMEDIATE"), true, 2}}) {
            SCOPED_TRACE(c.what);
            {
                // An empty begin string and "BEGIN IMMEDIATE" must both open a transaction on this
                // connection.
                historysql::TTransaction t(db, c.begin);
                ASSERT_TRUE(t.IsOpen()) << t.Error().text().toStdString();
                ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO t VALUES (1)")));
                {
                    // A second transaction on the same connection cannot begin inside the first.
                    // It is not open, holds a valid error and refuses Commit. Its destruction must
                    // leave the outer insert in place, which the later row count confirms.
                    historysql::TTransaction inner(db);
                    EXPECT_FALSE(inner.IsOpen());
                    EXPECT_TRUE(inner.Error().isValid());
                    EXPECT_FALSE(inner.Commit());
                }
                if (c.commit) {
                    EXPECT_TRUE(t.Commit()) << t.Error().text().toStdString();
                }
            }
            EXPECT_EQ(rows(), c.rowsAfter);
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tx"));
}
