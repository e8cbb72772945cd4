// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/HistoryEvent.h"
#include "history/HistoryStore.h"

#include <QList>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QVariantList>

#include <initializer_list>
#include <optional>

class QSqlQuery;

// What the SQLite store and the PostgreSQL backend share: the event columns, in one order, how a row is
// bound and read, the transaction and the filter.
namespace historysql {

// The event columns in the order BindEvent binds and RowOf reads them.
extern const char* const kColumns;
// How many they are: a column selected after them has this index.
inline constexpr int kColumnCount = 14;

// The error's text on one line.
QString Describe(const QSqlError& e);
// Sets *error (when given) and returns false.
bool Fail(QString* error, const QString& text);
// A null QString binds as SQL NULL; the columns hold empty texts instead.
QString NotNull(const QString& s);
// Binds the fourteen columns of kColumns, in order, as the next positional values.
void BindEvent(QSqlQuery& q, const HistoryEvent& e);
HistoryEvent RowOf(const QSqlQuery& q);
// Runs a prepared SELECT of kColumns and reads every row; on failure *error says why.
QList<HistoryEvent> ReadRows(QSqlQuery& q, QString* error);

// One transaction on a connection: begun on construction, rolled back when it goes unless Commit()
// succeeded first, so every early return of a failed step leaves nothing half written. Lives on the
// connection's thread, one at a time per connection.
class TTransaction
{
public:
    // begin: the statement that opens it (SQLite's "BEGIN IMMEDIATE"); empty: the driver's own.
    explicit TTransaction(const QSqlDatabase& db, const QString& begin = {});
    ~TTransaction();
    TTransaction(const TTransaction&) = delete;
    TTransaction& operator=(const TTransaction&) = delete;

    // False when it could not begin; Error() says why.
    bool IsOpen() const { return open_; }
    // IsOpen(); when not, *error (when given) says why.
    bool Begun(QString* error) const;
    // Ends it; false when the commit failed (Error() says why), and then it is rolled back on going.
    bool Commit();
    const QSqlError& Error() const { return error_; }

private:
    QSqlDatabase db_;
    bool open_ = false;
    QSqlError error_;
};

// A filter (and a page's cursor) as SQL: " WHERE ..." (empty without conditions) over the event columns,
// with its values in the order of its placeholders. The same text for SQLite and PostgreSQL: the station
// text is matched in any case (as the database's lower() sees letters) with its %, _ and \ taken literally.
struct FilterSql
{
    QString where;
    QVariantList values;
};
FilterSql WhereOf(const HistoryFilter& filter, const std::optional<HistoryCursor>& after = std::nullopt);
// Runs each statement with the one value bound; stops at the first that fails, and *error says why.
bool ExecEach(QSqlQuery& q, std::initializer_list<const char*> statements, const QVariant& value,
              QString* error);
// Binds the values as the next positional ones.
void BindAll(QSqlQuery& q, const QVariantList& values);

} // namespace historysql
