// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/PgHistory.h"
#include "history/HistorySql.h"

#include <QAtomicInteger>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <algorithm>

using namespace historysql;

namespace {

// Keys of the advisory locks: one serialises schema changes, one the writers of events (so positions in
// the sequence are committed in their order and a reader that has seen position n never misses a lower
// one committed later).
constexpr qint64 kSchemaLock = 0x51454C5000000001LL;
constexpr qint64 kWriteLock = 0x51454C5000000002LL;

// A value of libpq's connection string, quoted (Qt joins its options with blanks into one).
QString ConnValue(const QString& value)
{
    QString quoted = value;
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"))
        .replace(QLatin1String("'"), QLatin1String("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString TlsOptions(const SharedHistoryAddress& a)
{
    QString options;
    if (!a.sslMode.isEmpty())
        options += QStringLiteral(";sslmode=") + a.sslMode;
    if (!a.sslRootCert.isEmpty())
        options += QStringLiteral(";sslrootcert=") + ConnValue(a.sslRootCert);
    return options;
}

// A write's first step: the writers' lock, held to the end of its transaction.
bool LockWriters(QSqlQuery& q, QString* error)
{
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kWriteLock)))
        return Fail(error, Describe(q.lastError()));
    return true;
}

QString nextConnectionName()
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("qelpanel-shared-history-%1").arg(counter.fetchAndAddRelaxed(1) + 1);
}

// Each step brings the schema from version index to index + 1.
const char* const kMigrations[][4] = {
    {"CREATE SEQUENCE history_events_seq",
     "CREATE TABLE history_events (id TEXT PRIMARY KEY NOT NULL, seq BIGINT NOT NULL DEFAULT "
     "nextval('history_events_seq'), time_ms BIGINT NOT NULL, station TEXT NOT NULL, event TEXT NOT NULL, "
     "outcome TEXT NOT NULL, duration_s INTEGER NOT NULL DEFAULT 0, workstation TEXT NOT NULL, snapshot "
     "TEXT NOT NULL DEFAULT '', recording TEXT NOT NULL DEFAULT '', confirmed INTEGER NOT NULL DEFAULT 0, "
     "snapshot_deleted INTEGER NOT NULL DEFAULT 0, recording_deleted INTEGER NOT NULL DEFAULT 0)",
     "CREATE UNIQUE INDEX history_events_by_seq ON history_events (seq)",
     "CREATE INDEX history_events_time ON history_events (time_ms, id)"},
    // 1 -> 2: the SHA-256 of each file as it was written (empty for files written before)
    {"ALTER TABLE history_events ADD COLUMN IF NOT EXISTS snapshot_sha256 TEXT NOT NULL DEFAULT ''",
     "ALTER TABLE history_events ADD COLUMN IF NOT EXISTS recording_sha256 TEXT NOT NULL DEFAULT ''", nullptr,
     nullptr},
};
static_assert(std::size(kMigrations) == TPgHistory::kSchemaVersion);

// The columns of kColumns as read from the server, texts cut to their limits.
QString BoundedColumns()
{
    const auto cut = [](const char* column, int chars) {
        return QStringLiteral("left(%1, %2)").arg(QLatin1String(column)).arg(chars);
    };
    return QStringList{QStringLiteral("id"),
                       QStringLiteral("time_ms"),
                       cut("station", TPgHistory::kMaxNameChars),
                       cut("event", TPgHistory::kMaxWordChars),
                       cut("outcome", TPgHistory::kMaxWordChars),
                       QStringLiteral("duration_s"),
                       cut("workstation", TPgHistory::kMaxNameChars),
                       cut("snapshot", TPgHistory::kMaxPathChars),
                       cut("recording", TPgHistory::kMaxPathChars),
                       QStringLiteral("confirmed"),
                       QStringLiteral("snapshot_deleted"),
                       QStringLiteral("recording_deleted"),
                       cut("snapshot_sha256", 64),
                       cut("recording_sha256", 64)}
        .join(QStringLiteral(", "));
}

} // namespace

QString SharedHistoryAddress::Key() const
{
    return QStringLiteral("%1:%2/%3").arg(host).arg(port).arg(database);
}

namespace history {

bool ParseSharedHistoryUrl(const QString& text, SharedHistoryAddress* address, QString* error)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid())
        return Fail(error, QStringLiteral("not a valid URL"));
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres"))
        return Fail(error, QStringLiteral("the scheme \"%1\" is not postgresql://").arg(url.scheme()));
    SharedHistoryAddress a;
    a.host = url.host(QUrl::FullyDecoded);
    if (a.host.isEmpty())
        return Fail(error, QStringLiteral("no host"));
    if (url.port() == 0)
        return Fail(error, QStringLiteral("port 0"));
    a.port = url.port(5432);
    a.user = url.userName(QUrl::FullyDecoded);
    a.password = url.password(QUrl::FullyDecoded);
    a.database = url.path(QUrl::FullyDecoded);
    if (a.database.startsWith(QLatin1Char('/')))
        a.database.remove(0, 1);
    if (a.database.isEmpty() || a.database.contains(QLatin1Char('/')))
        return Fail(error,
                    QStringLiteral("no database name (postgresql://user:password@host:port/database)"));
    if (url.hasFragment())
        return Fail(error, QStringLiteral("a fragment (#...) is not supported"));
    const QUrlQuery query(url);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QLatin1String("sslmode")) {
            static const QStringList modes = {QStringLiteral("disable"), QStringLiteral("require"),
                                              QStringLiteral("verify-ca"), QStringLiteral("verify-full")};
            if (!modes.contains(value))
                return Fail(error, QStringLiteral("sslmode \"%1\" is not one of %2")
                                       .arg(value, modes.join(QStringLiteral(", "))));
            a.sslMode = value;
        } else if (key == QLatin1String("sslrootcert")) {
            // Handed to libpq in its connection string: no ';', which Qt turns into a separator.
            if (value.isEmpty() || value.contains(QLatin1Char(';')))
                return Fail(error, QStringLiteral("sslrootcert must name a file (without ';')"));
            a.sslRootCert = value;
        } else {
            return Fail(error, QStringLiteral("the option \"%1\" is not supported (only sslmode and "
                                              "sslrootcert)")
                                   .arg(key));
        }
    }
    *address = a;
    return true;
}

QString MaskedHistoryUrl(const QString& text)
{
    QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("(not a postgresql:// URL)");
    if (!url.password().isEmpty())
        url.setPassword(QStringLiteral("********"));
    return url.toString();
}

} // namespace history

TPgHistory::TPgHistory(QString connection) : connection_(std::move(connection)) {}

TPgHistory::~TPgHistory()
{
    {
        QSqlDatabase db = QSqlDatabase::database(connection_, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection_);
}

std::unique_ptr<TPgHistory> TPgHistory::Open(const SharedHistoryAddress& a, QString* error)
{
    std::unique_ptr<TPgHistory> store(new TPgHistory(nextConnectionName()));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), store->connection_);
    if (!db.isValid()) {
        Fail(error, QStringLiteral("the PostgreSQL driver of Qt SQL (QPSQL) is missing"));
        return nullptr;
    }
    db.setHostName(a.host);
    db.setPort(a.port);
    db.setDatabaseName(a.database);
    db.setUserName(a.user);
    db.setPassword(a.password);
    // A server that does not answer costs at most connect_timeout; a peer that goes silent later is found
    // by keepalive and tcp_user_timeout instead of a read that never ends.
    db.setConnectOptions(QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=5;"
                                        "keepalives_interval=2;keepalives_count=2;tcp_user_timeout=10000;"
                                        "application_name=qelpanel")
                             .arg(kConnectTimeoutS) +
                         TlsOptions(a));
    if (!db.open()) {
        Fail(error, Describe(db.lastError()));
        return nullptr;
    }
    QSqlQuery q(db);
    for (const QString& set : {QStringLiteral("SET statement_timeout = %1").arg(kStatementTimeoutMs),
                               QStringLiteral("SET lock_timeout = %1").arg(kStatementTimeoutMs),
                               QStringLiteral("SET idle_in_transaction_session_timeout = 30000"),
                               // The schema's "already exists, skipping" notices would only clutter stderr.
                               QStringLiteral("SET client_min_messages = warning")}) {
        if (!q.exec(set)) {
            Fail(error, Describe(q.lastError()));
            return nullptr;
        }
    }
    if (!store->Migrate(error))
        return nullptr;
    return store;
}

int TPgHistory::SchemaVersion(QString* error) const
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(QStringLiteral("SELECT version FROM qelpanel_schema WHERE name = 'history'"))) {
        Fail(error, Describe(q.lastError()));
        return -1;
    }
    return q.next() ? q.value(0).toInt() : 0;
}

bool TPgHistory::Migrate(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    TTransaction t(db);
    if (!t.Begun(error))
        return false;
    QSqlQuery q(db);
    // Workstations that start together wait here for each other; the one that comes second sees the
    // version the first one left.
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLock)) ||
        !q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS qelpanel_schema (name TEXT PRIMARY KEY NOT NULL, "
                               "version INTEGER NOT NULL)")))
        return Fail(error, Describe(q.lastError()));
    int version = SchemaVersion(error);
    if (version < 0)
        return false;
    if (version > kSchemaVersion)
        return Fail(
            error,
            QStringLiteral("the shared history was set up by a newer program (version %1)").arg(version));
    for (; version < kSchemaVersion; ++version) {
        for (const char* step : kMigrations[version])
            if (step && !q.exec(QString::fromLatin1(step)))
                return Fail(error, QStringLiteral("migration to version %1: %2")
                                       .arg(version + 1)
                                       .arg(Describe(q.lastError())));
    }
    q.prepare(QStringLiteral("INSERT INTO qelpanel_schema (name, version) VALUES ('history', ?) "
                             "ON CONFLICT (name) DO UPDATE SET version = EXCLUDED.version"));
    q.addBindValue(version);
    if (!q.exec())
        return Fail(error, Describe(q.lastError()));
    if (!t.Commit())
        return Fail(error, Describe(t.Error()));
    return true;
}

bool TPgHistory::Upsert(const QList<HistoryEvent>& events, QString* error)
{
    if (events.isEmpty())
        return true;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    TTransaction t(db);
    QSqlQuery q(db);
    if (!t.Begun(error) || !LockWriters(q, error))
        return false;
    // A resent event with the same content changes nothing (and keeps its position); later files or
    // marks of the event replace the stored ones and give it a new position, so the others read it again.
    q.prepare(
        QStringLiteral(
            "INSERT INTO history_events (%1) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT (id) DO UPDATE "
            "SET snapshot = EXCLUDED.snapshot, recording = EXCLUDED.recording, snapshot_sha256 = "
            "EXCLUDED.snapshot_sha256, recording_sha256 = EXCLUDED.recording_sha256, confirmed = "
            "EXCLUDED.confirmed, snapshot_deleted = EXCLUDED.snapshot_deleted, recording_deleted = "
            "EXCLUDED.recording_deleted, seq = nextval('history_events_seq') WHERE (history_events.snapshot, "
            "history_events.recording, history_events.snapshot_sha256, history_events.recording_sha256, "
            "history_events.confirmed, history_events.snapshot_deleted, history_events.recording_deleted) IS "
            "DISTINCT FROM (EXCLUDED.snapshot, EXCLUDED.recording, EXCLUDED.snapshot_sha256, "
            "EXCLUDED.recording_sha256, EXCLUDED.confirmed, EXCLUDED.snapshot_deleted, "
            "EXCLUDED.recording_deleted)")
            .arg(QLatin1String(kColumns)));
    for (const HistoryEvent& e : events) {
        BindEvent(q, e);
        if (!q.exec())
            return Fail(error, Describe(q.lastError()));
    }
    if (!t.Commit())
        return Fail(error, Describe(t.Error()));
    return true;
}

bool TPgHistory::Insert(const HistoryEvent& event, QString* error)
{
    return Upsert({event}, error);
}

bool TPgHistory::AttachFiles(const QString& id, const QString& snapshot, const QString& recording,
                             QString* error, const QString& snapshotSha256, const QString& recordingSha256)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    TTransaction t(db);
    QSqlQuery q(db);
    if (!t.Begun(error) || !LockWriters(q, error))
        return false;
    q.prepare(
        QStringLiteral("UPDATE history_events SET snapshot = CASE WHEN ? = '' THEN snapshot ELSE ? END, "
                       "snapshot_sha256 = CASE WHEN ? = '' THEN snapshot_sha256 ELSE ? END, "
                       "recording = CASE WHEN ? = '' THEN recording ELSE ? END, "
                       "recording_sha256 = CASE WHEN ? = '' THEN recording_sha256 ELSE ? END, seq = "
                       "nextval('history_events_seq') WHERE id = ?"));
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
    if (!t.Commit())
        return Fail(error, Describe(t.Error()));
    return true;
}

bool TPgHistory::MarkFileDeleted(const QString& path, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    TTransaction t(db);
    QSqlQuery q(db);
    if (!t.Begun(error) || !LockWriters(q, error))
        return false;
    if (!ExecEach(
            q,
            {"UPDATE history_events SET snapshot_deleted = 1, seq = nextval('history_events_seq') WHERE "
             "snapshot = ? AND snapshot_deleted = 0",
             "UPDATE history_events SET recording_deleted = 1, seq = nextval('history_events_seq') WHERE "
             "recording = ? AND recording_deleted = 0"},
            path, error))
        return false;
    if (!t.Commit())
        return Fail(error, Describe(t.Error()));
    return true;
}

QList<HistoryEvent> TPgHistory::ChangedSince(qint64 after, int limit, qint64* last, QString* error)
{
    QList<HistoryEvent> rows;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    // Other workstations' rows, bounded here: a row whose id is no id of ours is left out, texts are cut
    // to their limits by the server, and no batch is larger than kMaxBatch whatever the caller asks.
    q.prepare(QStringLiteral("SELECT %1, seq FROM history_events WHERE seq > ? AND length(id) <= %2 ORDER BY "
                             "seq LIMIT ?")
                  .arg(BoundedColumns())
                  .arg(kMaxIdChars));
    q.addBindValue(after);
    q.addBindValue(std::clamp(limit, 1, kMaxBatch));
    if (!q.exec()) {
        Fail(error, Describe(q.lastError()));
        return rows;
    }
    while (q.next()) {
        rows.append(RowOf(q));
        *last = q.value(kColumnCount).toLongLong();
    }
    if (q.lastError().isValid()) {
        Fail(error, Describe(q.lastError()));
        rows.clear();
    }
    return rows;
}

QList<HistoryEvent> TPgHistory::OldestFirst(const HistoryFilter& f, QString* error)
{
    const FilterSql filter = WhereOf(f);
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT %1 FROM history_events").arg(QLatin1String(kColumns)) + filter.where +
              QStringLiteral(" ORDER BY time_ms ASC, id ASC"));
    BindAll(q, filter.values);
    return ReadRows(q, error);
}
