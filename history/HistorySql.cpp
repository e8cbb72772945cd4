// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistorySql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

namespace historysql {

// The order must match BindEvent's bind order, RowOf's value indexes 0 to 13 and kColumnCount.
const char* const kColumns = "id, time_ms, station, event, outcome, duration_s, workstation, snapshot, "
                             "recording, confirmed, snapshot_deleted, recording_deleted, snapshot_sha256, "
                             "recording_sha256";

// Example: "could not connect\n  to a\n\n to b" gives "could not connect; to a; to b". A text with
// nothing left gives "unknown error".
QString Describe(const QSqlError& e)
{
    // One line: libpq reports each address it tried on a line of its own.
    QStringList parts = e.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (QString& part : parts)
        part = part.trimmed();
    parts.removeAll(QString());
    const QString text = parts.join(QStringLiteral("; "));
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

// Returning false lets a caller write `return Fail(error, text);`.
bool Fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QString NotNull(const QString& s)
{
    return s.isNull() ? QStringLiteral("") : s;
}

// Positional binds in kColumns order: time as milliseconds since the epoch, flags as 0 or 1, texts
// never NULL because every column is NOT NULL.
void BindEvent(QSqlQuery& q, const HistoryEvent& e)
{
    q.addBindValue(NotNull(e.id));
    q.addBindValue(e.time.toMSecsSinceEpoch());
    q.addBindValue(NotNull(e.station));
    q.addBindValue(NotNull(e.event));
    q.addBindValue(NotNull(e.outcome));
    q.addBindValue(e.durationS);
    q.addBindValue(NotNull(e.workstation));
    q.addBindValue(NotNull(e.snapshot));
    q.addBindValue(NotNull(e.recording));
    q.addBindValue(int(e.confirmed));
    q.addBindValue(int(e.snapshotDeleted));
    q.addBindValue(int(e.recordingDeleted));
    q.addBindValue(NotNull(e.snapshotSha256));
    q.addBindValue(NotNull(e.recordingSha256));
}

// The value indexes follow kColumns; a SELECT that adds columns puts them from kColumnCount on.
HistoryEvent RowOf(const QSqlQuery& q)
{
    HistoryEvent e;
    e.id = q.value(0).toString();
    // In UTC: cheaper to make than local time for every row; shown and exported as local time.
    e.time = QDateTime::fromMSecsSinceEpoch(q.value(1).toLongLong(), Qt::UTC);
    e.station = q.value(2).toString();
    e.event = q.value(3).toString();
    e.outcome = q.value(4).toString();
    e.durationS = q.value(5).toInt();
    e.workstation = q.value(6).toString();
    e.snapshot = q.value(7).toString();
    e.recording = q.value(8).toString();
    e.confirmed = q.value(9).toInt() != 0;
    e.snapshotDeleted = q.value(10).toInt() != 0;
    e.recordingDeleted = q.value(11).toInt() != 0;
    e.snapshotSha256 = q.value(12).toString();
    e.recordingSha256 = q.value(13).toString();
    return e;
}

// Rows read before a failure in the middle are returned along with the error.
QList<HistoryEvent> ReadRows(QSqlQuery& q, QString* error)
{
    QList<HistoryEvent> rows;
    if (!q.exec()) {
        Fail(error, Describe(q.lastError()));
        return rows;
    }
    while (q.next())
        rows.append(RowOf(q));
    if (q.lastError().isValid())
        Fail(error, Describe(q.lastError()));
    return rows;
}

// An empty begin uses the driver's transaction(); otherwise the given statement opens it. Either
// way a failure is kept in error_.
TTransaction::TTransaction(const QSqlDatabase& db, const QString& begin) : db_(db)
{
    if (begin.isEmpty()) {
        open_ = db_.transaction();
        if (!open_)
            error_ = db_.lastError();
        return;
    }
    QSqlQuery q(db_);
    open_ = q.exec(begin);
    if (!open_)
        error_ = q.lastError();
}

// Still open means it was never committed, or the commit failed.
TTransaction::~TTransaction()
{
    if (open_)
        db_.rollback();
}

bool TTransaction::Begun(QString* error) const
{
    return open_ || Fail(error, Describe(error_));
}

// A failed commit leaves open_ set, so the destructor rolls back.
bool TTransaction::Commit()
{
    if (!open_)
        return false;
    if (!db_.commit()) {
        error_ = db_.lastError();
        return false;
    }
    open_ = false;
    return true;
}

// Conditions join with AND, and each value is appended in the same order as its placeholder.
FilterSql WhereOf(const HistoryFilter& f, const std::optional<HistoryCursor>& after)
{
    QStringList where;
    FilterSql sql;
    auto add = [&](const QString& clause, const QVariant& v) {
        where << clause;
        sql.values << v;
    };
    if (!f.station.isEmpty())
        add(QStringLiteral("station = ?"), f.station);
    if (!f.stationText.isEmpty()) {
        QString pattern = f.stationText;
        // Backslash is escaped first; otherwise the backslashes added for % and _ would be
        // doubled. Example: "a_b" becomes "%a\_b%".
        pattern.replace(QLatin1String("\\"), QLatin1String("\\\\"))
            .replace(QLatin1String("%"), QLatin1String("\\%"))
            .replace(QLatin1String("_"), QLatin1String("\\_"));
        // SQLite's LIKE ignores the case of ASCII letters and PostgreSQL's does not: lower() of both sides
        // by the same database, so a letter lower() leaves alone still matches itself.
        add(QStringLiteral("lower(station) LIKE lower(?) ESCAPE '\\'"),
            QLatin1Char('%') + pattern + QLatin1Char('%'));
    }
    if (!f.event.isEmpty())
        add(QStringLiteral("event = ?"), f.event);
    if (!f.outcome.isEmpty())
        add(QStringLiteral("outcome = ?"), f.outcome);
    // since and until are local days, and until is included whole. Example: both set to one day
    // give [that day 00:00, next day 00:00) in milliseconds.
    if (f.since.isValid())
        add(QStringLiteral("time_ms >= ?"), f.since.startOfDay().toMSecsSinceEpoch());
    if (f.until.isValid())
        add(QStringLiteral("time_ms < ?"), f.until.addDays(1).startOfDay().toMSecsSinceEpoch());
    // The cursor is the last row shown. Strictly smaller fits the newest-first order, so that row
    // is not read again.
    if (after) {
        // A row value: the time index is walked from the cursor on instead of from the top.
        where << QStringLiteral("(time_ms, id) < (?, ?)");
        sql.values << after->timeMs << after->id;
    }
    if (!where.isEmpty())
        sql.where = QStringLiteral(" WHERE ") + where.join(QStringLiteral(" AND "));
    return sql;
}

// The query is prepared again for each statement, and the single value is bound to its one
// placeholder.
bool ExecEach(QSqlQuery& q, std::initializer_list<const char*> statements, const QVariant& value,
              QString* error)
{
    for (const char* statement : statements) {
        q.prepare(QString::fromLatin1(statement));
        q.addBindValue(value);
        if (!q.exec())
            return Fail(error, Describe(q.lastError()));
    }
    return true;
}

void BindAll(QSqlQuery& q, const QVariantList& values)
{
    for (const QVariant& v : values)
        q.addBindValue(v);
}

} // namespace historysql
