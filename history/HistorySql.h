#pragma once

#include "history/HistoryEvent.h"

#include <QList>
#include <QString>

class QSqlError;
class QSqlQuery;

// What the SQLite store and the PostgreSQL backend share: the event columns, in one order, and how a row is
// bound and read.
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

} // namespace historysql
