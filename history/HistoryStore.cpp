// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryStore.h"
#include "history/HistorySql.h"

#include "base/DataFolders.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>
#include <QVariant>

using namespace historysql;

namespace {

// The atomic counter gives each connection a distinct name, even when stores are opened on
// different threads; the first name ends in "-1".
QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("qelpanel-history-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

// Each step brings the schema from version index to index + 1, in one transaction with the version.
const char* const kMigrations[][4] = {
    // 0 -> 1: the events
    {"CREATE TABLE events (id TEXT PRIMARY KEY NOT NULL, time_ms INTEGER NOT NULL, station TEXT NOT NULL, "
     "event TEXT NOT NULL, outcome TEXT NOT NULL, duration_s INTEGER NOT NULL DEFAULT 0, workstation TEXT "
     "NOT NULL, snapshot TEXT NOT NULL DEFAULT '', recording TEXT NOT NULL DEFAULT '', confirmed INTEGER "
     "NOT NULL DEFAULT 0)",
     "CREATE INDEX events_time ON events (time_ms, id)", nullptr, nullptr},
    // 1 -> 2: files that retention deleted stay named but marked; stations are looked up by name
    {"ALTER TABLE events ADD COLUMN snapshot_deleted INTEGER NOT NULL DEFAULT 0",
     "ALTER TABLE events ADD COLUMN recording_deleted INTEGER NOT NULL DEFAULT 0",
     "CREATE INDEX events_station ON events (station, time_ms)", nullptr},
    // 2 -> 3: the outbox of the shared history: a row is to be sent while its local revision (raised by
    // every change made here) is above the revision the server confirmed; the read position per server
    {"ALTER TABLE events ADD COLUMN local_rev INTEGER NOT NULL DEFAULT 1",
     "ALTER TABLE events ADD COLUMN sent_rev INTEGER NOT NULL DEFAULT 0",
     "CREATE INDEX events_unsent ON events (time_ms, id) WHERE local_rev > sent_rev",
     "CREATE TABLE shared_position (server TEXT PRIMARY KEY NOT NULL, seq INTEGER NOT NULL)"},
    // 3 -> 4: the SHA-256 of each file as it was written (empty for files written before)
    {"ALTER TABLE events ADD COLUMN snapshot_sha256 TEXT NOT NULL DEFAULT ''",
     "ALTER TABLE events ADD COLUMN recording_sha256 TEXT NOT NULL DEFAULT ''", nullptr, nullptr},
};
// One row per schema version, so raising kSchemaVersion requires a new row. A row holds up to four
// statements, and nullptr pads the unused ones.
static_assert(std::size(kMigrations) == TSqliteHistory::kSchemaVersion);

// The native code arrives as text; one that does not parse as a number counts as no damage.
bool DamagedBy(const QSqlError& e)
{
    bool ok = false;
    const int code = e.nativeErrorCode().toInt(&ok);
    return ok && history::FaultOf(code) == history::StoreFault::Damaged;
}

// The first 100 bytes of a database file as SQLite's file format fixes them. SQLite reports some damage
// there only as a general error ("unsupported file format"); a file whose header is no SQLite header is no
// database, whatever the code said. False when the file cannot be read now (that is no damage).
bool HeaderDamaged(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray h = f.read(100);
    if (f.error() != QFileDevice::NoError)
        return false;
    if (h.isEmpty())
        return false; // an empty file is an empty database
    // A file shorter than 100 bytes, or with another opening string, is no SQLite database.
    if (h.size() < 100 || !h.startsWith(QByteArrayLiteral("SQLite format 3\0")))
        return true;
    const auto u8 = [&](int at) { return quint8(h[at]); };
    // The page size is a big-endian 16-bit value. Example: bytes 0x10 0x00 give 4096, and 4096 &
    // 4095 == 0, so it passes. 3000 is not a power of two, so the file counts as damaged.
    const quint32 pageSize = (u8(16) << 8) | u8(17);
    const bool pageOk =
        pageSize == 1 || (pageSize >= 512 && pageSize <= 32768 && (pageSize & (pageSize - 1)) == 0);
    const quint32 schemaFormat = (quint32(u8(44)) << 24) | (u8(45) << 16) | (u8(46) << 8) | u8(47);
    // Each of the other fixed bytes must hold one of the values tested here, and a schema format
    // above 4 also counts as damage.
    return !pageOk || u8(18) < 1 || u8(18) > 2 || u8(19) < 1 || u8(19) > 2 || u8(21) != 64 || u8(22) != 32 ||
           u8(23) != 32 || schemaFormat > 4;
}

} // namespace

namespace history {

// Each event gets a new random id; fields not set here keep HistoryEvent's defaults.
HistoryEvent NewEvent(const QString& event, const QString& station, const QString& outcome,
                      const QString& workstation, const QDateTime& time)
{
    HistoryEvent e;
    e.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    e.time = time;
    e.station = station;
    e.event = event;
    e.outcome = outcome;
    e.workstation = workstation;
    return e;
}

// The name is the path with ".damaged-" and the local time to the second appended, so two
// set-asides within the same second get the same name.
QString DamagedName(const QString& path, const QDateTime& when)
{
    return path + QStringLiteral(".damaged-") + when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

// Only the low byte holds the primary code, so extended codes count as their family. Example: 267
// & 0xff = 11, which is Damaged. Every other code is Temporary.
StoreFault FaultOf(int sqliteCode)
{
    constexpr int kCorrupt = 11; // SQLITE_CORRUPT
    constexpr int kNotADb = 26;  // SQLITE_NOTADB
    const int primary = sqliteCode & 0xff;
    return primary == kCorrupt || primary == kNotADb ? StoreFault::Damaged : StoreFault::Temporary;
}

} // namespace history

QString TSqliteHistory::DefaultPath()
{
    return ProgramDataFolder() + QLatin1Char('/') + FileName();
}

TSqliteHistory::TSqliteHistory(QString path, QString connection)
    : path_(std::move(path)), connection_(std::move(connection))
{
}

// The handle lives in its own scope so that no QSqlDatabase copy still exists when removeDatabase
// runs.
TSqliteHistory::~TSqliteHistory()
{
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

// Steps in order: register a uniquely named connection, open it, then either check, switch to WAL
// and migrate (writable), or only verify the schema version (read-only). Each failure returns null
// with *error set and, where SQLite's code or the check says so, *damaged.
std::unique_ptr<TSqliteHistory> TSqliteHistory::Open(const QString& path, bool readOnly, QString* error,
                                                     bool check, bool* damaged)
{
    bool ignored = false;
    // Without a damaged pointer, the writes go to a local that nobody reads.
    bool& isDamaged = damaged ? *damaged : ignored;
    isDamaged = false;
    const QString name = nextConnectionName();
    std::unique_ptr<TSqliteHistory> store(new TSqliteHistory(path, name));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    if (!db.isValid()) {
        Fail(error, QStringLiteral("the SQLite driver of Qt SQL is missing"));
        return nullptr;
    }
    db.setDatabaseName(path);
    // A busy writer (another instance) is waited for briefly, never for long.
    db.setConnectOptions(readOnly ? QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000")
                                  : QStringLiteral("QSQLITE_BUSY_TIMEOUT=2000"));
    if (!db.open()) {
        isDamaged = DamagedBy(db.lastError());
        Fail(error, Describe(db.lastError()));
        return nullptr;
    }
    QSqlQuery q(db);
    if (!readOnly) {
        // The check reads every page: a file of random bytes or a torn one is found here, not later.
        if (check && (!q.exec(QStringLiteral("PRAGMA quick_check")) || !q.next() ||
                      q.value(0).toString() != QLatin1String("ok"))) {
            // A check that could not run says nothing about the file unless SQLite's code does; a check
            // that ran and found faults does.
            isDamaged = q.lastError().isValid() ? DamagedBy(q.lastError()) : true;
            Fail(error, q.lastError().isValid()
                            ? Describe(q.lastError())
                            : QStringLiteral("integrity check: ") + q.value(0).toString());
            return nullptr;
        }
        // WAL lets readers such as the history window's connection read while the writer writes. A
        // refusal makes the store unusable.
        if (!q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.next() ||
            q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
            isDamaged = DamagedBy(q.lastError());
            Fail(error, QStringLiteral("WAL mode refused: ") + Describe(q.lastError()));
            return nullptr;
        }
        // A failure here is ignored; the store works with the default setting.
        q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        if (!store->Migrate(error, &isDamaged))
            return nullptr;
    } else {
        // Nothing is migrated on a read-only connection. Version 0 (an empty or new file) and
        // versions above kSchemaVersion are refused by number, and -1 with the query's or the
        // connection's error.
        const int version = store->SchemaVersion();
        if (version < 1 || version > kSchemaVersion) {
            Fail(error,
                 version < 0
                     ? Describe(q.lastError().isValid() ? q.lastError() : db.lastError())
                     : QStringLiteral("not a history database of this program (version %1)").arg(version));
            return nullptr;
        }
    }
    return store;
}

// An unreadable but intact file is left where it is. Only a damaged one is renamed aside, and a
// new, empty history is created in its place.
std::unique_ptr<TSqliteHistory> TSqliteHistory::OpenForWriting(const QString& path, const LogFn& log,
                                                               QString* error)
{
    QString reason;
    bool damaged = false;
    const QFileInfo found(path);
    // Something at the path that is not a file, such as a folder, is treated as damaged and set
    // aside.
    if (found.exists() && !found.isFile()) {
        damaged = true;
        reason = QStringLiteral("not a file");
    } else if (auto store = Open(path, false, &reason, true, &damaged)) {
        return store;
    } else if (!damaged && HeaderDamaged(path)) {
        damaged = true;
    }
    if (!damaged) {
        // A full disk, an I/O error, a lock or a denied access passes; the file and its unsent rows stay.
        Fail(error, reason);
        return nullptr;
    }
    const QString aside = history::DamagedName(path, QDateTime::currentDateTime());
    if (log)
        log(QStringLiteral("HISTORY: ERROR cannot use \"%1\" (%2); set aside as \"%3\", a new history begins")
                .arg(path, reason, aside));
    // moved is put last in the expression, so each rename is still tried after an earlier one
    // fails. The -wal and -shm files keep the aside name with their suffix.
    bool moved = QFile::rename(path, aside);
    for (const char* suffix : {"-wal", "-shm"})
        if (QFile::exists(path + QLatin1String(suffix)))
            moved = QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix)) && moved;
    // When the file is gone anyway (for example, it never existed), a new history is created all
    // the same.
    if (!moved && QFile::exists(path)) {
        if (log)
            log(QStringLiteral("HISTORY: ERROR cannot set \"%1\" aside").arg(path));
        Fail(error, QStringLiteral("cannot set the damaged history aside"));
        return nullptr;
    }
    // The new file gets no integrity check; it is empty and is built by Migrate.
    auto store = Open(path, false, &reason);
    if (!store) {
        if (log)
            log(QStringLiteral("HISTORY: ERROR cannot create \"%1\" (%2)").arg(path, reason));
        Fail(error, reason);
    }
    return store;
}

// A missing file is reported as "no history" and not as a driver error.
std::unique_ptr<TSqliteHistory> TSqliteHistory::OpenForReading(const QString& path, QString* error)
{
    if (!QFileInfo::exists(path)) {
        Fail(error, QStringLiteral("no history at \"%1\"").arg(path));
        return nullptr;
    }
    return Open(path, true, error);
}

// Writable and migrated like OpenForWriting, but with no quick_check, no set-aside and no new
// file.
std::unique_ptr<TSqliteHistory> TSqliteHistory::OpenForSync(const QString& path, QString* error)
{
    if (!QFileInfo::exists(path)) {
        Fail(error, QStringLiteral("no history at \"%1\"").arg(path));
        return nullptr;
    }
    return Open(path, false, error, false);
}

// SQLite's user_version: 0 for a new file, -1 when it cannot be read.
int TSqliteHistory::SchemaVersion() const
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(QStringLiteral("PRAGMA user_version")) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// Each step runs in its own transaction. A failure leaves the schema at the last committed
// version, and the next Open continues from there.
bool TSqliteHistory::Migrate(QString* error, bool* damaged)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    auto failed = [&](const QSqlError& e) {
        *damaged = DamagedBy(e);
        return Fail(error, Describe(e));
    };
    int version = SchemaVersion();
    if (version < 0)
        return failed(db.lastError());
    // A newer schema counts as damaged, so OpenForWriting sets that file aside.
    if (version > kSchemaVersion) {
        *damaged = true;
        return Fail(error,
                    QStringLiteral("the history was written by a newer program (version %1)").arg(version));
    }
    while (version < kSchemaVersion) {
        // An immediate transaction: another connection migrating at the same moment (the shared history's
        // worker, a second instance) waits, and the version is read again inside the transaction.
        TTransaction t(db, QStringLiteral("BEGIN IMMEDIATE"));
        if (!t.IsOpen())
            return failed(t.Error());
        auto abort = [&](const QString& text) {
            *damaged = DamagedBy(q.lastError());
            return Fail(error, text);
        };
        // The version is read again inside the transaction because another connection may have
        // migrated while this one waited.
        version = SchemaVersion();
        if (version < 0)
            return abort(Describe(db.lastError()));
        // Another connection already finished: the empty transaction is committed and the loop
        // ends.
        if (version >= kSchemaVersion) {
            t.Commit();
            break;
        }
        for (const char* step : kMigrations[version]) {
            if (step && !q.exec(QString::fromLatin1(step)))
                return abort(QStringLiteral("migration to version %1: %2")
                                 .arg(version + 1)
                                 .arg(Describe(q.lastError())));
        }
        // The version is written in the same transaction as its step, so both commit or neither
        // does; any early return rolls back through t's destructor.
        if (!q.exec(QStringLiteral("PRAGMA user_version=%1").arg(version + 1)))
            return abort(Describe(q.lastError()));
        if (!t.Commit())
            return failed(t.Error());
        ++version;
    }
    return true;
}

// An id already in the table keeps its row untouched. A new row gets local_rev 1 and sent_rev 0
// from the column defaults, so it is unsent.
bool TSqliteHistory::Insert(const HistoryEvent& e, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
                  "INSERT INTO events (%1) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT (id) DO NOTHING")
                  .arg(QLatin1String(kColumns)));
    BindEvent(q, e);
    // A single statement outside an explicit transaction is its own committed transaction.
    if (!q.exec())
        return Fail(error, Describe(q.lastError()));
    return true;
}

// An empty argument keeps the column as it is, and each CASE uses its value twice. local_rev is
// raised so the row is sent again. An unknown id changes nothing and still returns true.
bool TSqliteHistory::AttachFiles(const QString& id, const QString& snapshot, const QString& recording,
                                 QString* error, const QString& snapshotSha256,
                                 const QString& recordingSha256)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral(
        "UPDATE events SET snapshot = CASE WHEN ? = '' THEN snapshot ELSE ? END, "
        "snapshot_sha256 = CASE WHEN ? = '' THEN snapshot_sha256 ELSE ? END, "
        "recording = CASE WHEN ? = '' THEN recording ELSE ? END, "
        "recording_sha256 = CASE WHEN ? = '' THEN recording_sha256 ELSE ? END, local_rev = local_rev + 1 "
        "WHERE id = ?"));
    q.addBindValue(NotNull(snapshot));
    q.addBindValue(NotNull(snapshot));
    q.addBindValue(NotNull(snapshot));
    q.addBindValue(NotNull(snapshotSha256));
    q.addBindValue(NotNull(recording));
    q.addBindValue(NotNull(recording));
    q.addBindValue(NotNull(recording));
    q.addBindValue(NotNull(recordingSha256));
    q.addBindValue(id);
    if (!q.exec())
        return Fail(error, Describe(q.lastError()));
    return true;
}

// The path is matched as a snapshot and as a recording in one transaction. Rows already marked are
// not counted as changed again.
bool TSqliteHistory::MarkFileDeleted(const QString& path, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    TTransaction t(db);
    if (!t.Begun(error))
        return false;
    QSqlQuery q(db);
    if (!ExecEach(q,
                  {"UPDATE events SET snapshot_deleted = 1, local_rev = local_rev + 1 WHERE "
                   "snapshot = ? AND snapshot_deleted = 0",
                   "UPDATE events SET recording_deleted = 1, local_rev = local_rev + 1 WHERE "
                   "recording = ? AND recording_deleted = 0"},
                  path, error))
        return false;
    if (!t.Commit())
        return Fail(error, Describe(t.Error()));
    return true;
}

QList<HistoryEvent> TSqliteHistory::Select(const HistoryFilter& f, bool newestFirst, int limit,
                                           const std::optional<HistoryCursor>& after, QString* error) const
{
    const FilterSql filter = WhereOf(f, after);
    // A file this program has not migrated yet (read beside an older program, or before the first start)
    // has no hash columns: its rows read with none.
    QString columns = QLatin1String(kColumns);
    // Below version 4 the hash columns are selected as empty texts, which keeps RowOf's indexes
    // valid.
    if (SchemaVersion() < 4)
        columns.replace(QStringLiteral("snapshot_sha256, recording_sha256"), QStringLiteral("'', ''"));
    QString sql = QStringLiteral("SELECT %1 FROM events").arg(columns) + filter.where;
    sql += newestFirst ? QStringLiteral(" ORDER BY time_ms DESC, id DESC")
                       : QStringLiteral(" ORDER BY time_ms ASC, id ASC");
    // A limit of 0 or less reads every row.
    if (limit > 0)
        sql += QStringLiteral(" LIMIT %1").arg(limit);
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    q.prepare(sql);
    BindAll(q, filter.values);
    return ReadRows(q, error);
}

QList<HistoryEvent> TSqliteHistory::OldestFirst(const HistoryFilter& filter, QString* error) const
{
    return Select(filter, false, 0, std::nullopt, error);
}

QList<HistoryEvent> TSqliteHistory::NewestFirst(const HistoryFilter& filter, int limit,
                                                const std::optional<HistoryCursor>& after,
                                                QString* error) const
{
    return Select(filter, true, limit, after, error);
}

// A failing query gives an empty or partial list, with no error reported.
QStringList TSqliteHistory::Stations() const
{
    QStringList names;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (q.exec(QStringLiteral("SELECT DISTINCT station FROM events ORDER BY station")))
        while (q.next())
            names << q.value(0).toString();
    return names;
}

// local_rev is selected after the event columns, at index kColumnCount. A failure in the middle
// clears the list, unlike ReadRows.
QList<UnsentEvent> TSqliteHistory::Unsent(int limit, QString* error) const
{
    QList<UnsentEvent> rows;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    q.prepare(
        QStringLiteral("SELECT %1, local_rev FROM events WHERE local_rev > sent_rev ORDER BY time_ms, id "
                       "LIMIT ?")
            .arg(QLatin1String(kColumns)));
    q.addBindValue(limit);
    if (!q.exec()) {
        Fail(error, Describe(q.lastError()));
        return rows;
    }
    while (q.next())
        rows.append({RowOf(q), q.value(kColumnCount).toLongLong()});
    if (q.lastError().isValid()) {
        Fail(error, Describe(q.lastError()));
        rows.clear();
    }
    return rows;
}

int TSqliteHistory::UnsentCount() const
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(QStringLiteral("SELECT count(*) FROM events WHERE local_rev > sent_rev")) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// The sent_rev < ? condition stops the sent revision from going back. Example: a row read at
// revision 3, then raised to 4 by AttachFiles, gets sent_rev 3; 4 > 3, so it stays unsent and is
// sent again.
bool TSqliteHistory::MarkSent(const QList<UnsentEvent>& events, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    TTransaction t(db);
    if (!t.Begun(error))
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE events SET sent_rev = ? WHERE id = ? AND sent_rev < ?"));
    for (const UnsentEvent& u : events) {
        q.addBindValue(u.revision);
        q.addBindValue(u.event.id);
        q.addBindValue(u.revision);
        if (!q.exec())
            return Fail(error, Describe(q.lastError()));
    }
    if (!t.Commit())
        return Fail(error, Describe(t.Error()));
    return true;
}

// New rows get local_rev = sent_rev = 0, so they are not sent back. An existing row takes the file
// and flag columns from the server only while it has no unsent local change; time, station, event
// and outcome are never overwritten. The position commits with the rows, so after a failure both
// are read again.
bool TSqliteHistory::MergeShared(const QList<HistoryEvent>& events, const QString& server, qint64 position,
                                 QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    TTransaction t(db);
    if (!t.Begun(error))
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
                  "INSERT INTO events (%1, local_rev, sent_rev) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,0) "
                  "ON CONFLICT (id) DO UPDATE SET snapshot = excluded.snapshot, recording = "
                  "excluded.recording, snapshot_sha256 = excluded.snapshot_sha256, recording_sha256 = "
                  "excluded.recording_sha256, confirmed = excluded.confirmed, snapshot_deleted = "
                  "excluded.snapshot_deleted, recording_deleted = excluded.recording_deleted "
                  "WHERE events.local_rev <= events.sent_rev")
                  .arg(QLatin1String(kColumns)));
    for (const HistoryEvent& e : events) {
        BindEvent(q, e);
        if (!q.exec())
            return Fail(error, Describe(q.lastError()));
    }
    q.prepare(
        QStringLiteral("INSERT INTO shared_position (server, seq) VALUES (?, ?) ON CONFLICT (server) DO "
                       "UPDATE SET seq = excluded.seq"));
    q.addBindValue(server);
    q.addBindValue(position);
    if (!q.exec())
        return Fail(error, Describe(q.lastError()));
    if (!t.Commit())
        return Fail(error, Describe(t.Error()));
    return true;
}

// 0 when this server has no row yet; -1 on failure.
qint64 TSqliteHistory::SharedPosition(const QString& server, QString* error) const
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT seq FROM shared_position WHERE server = ?"));
    q.addBindValue(server);
    if (!q.exec()) {
        Fail(error, Describe(q.lastError()));
        return -1;
    }
    return q.next() ? q.value(0).toLongLong() : 0;
}
