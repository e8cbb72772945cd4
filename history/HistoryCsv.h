// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/HistoryEvent.h"

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QString>

namespace history {

// The export's columns, in order.
inline const char* const kCsvHeader = "time,station,event,outcome,duration_s,workstation,snapshot,recording";

// One field, quoted when it holds a comma, a quote, CR or LF (quotes doubled), or starts/ends with a blank.
// A field that begins with '=', '+', '-', '@', TAB or CR is written with a leading "'" first, so that a
// spreadsheet shows it as text and never runs it as a formula.
QString CsvField(const QString& text);
// ISO 8601 local time with its offset from UTC: "2026-12-13T14:05:09+01:00".
QString CsvTime(const QDateTime& time);
// The header and one line per event, in the given order, UTF-8, lines ended by CR LF.
QByteArray HistoryCsv(const QList<HistoryEvent>& events);

// "YYYY-MM-DD" or nothing: an invalid date for an empty text, nullopt-like false for a wrong one.
bool ParseCsvDate(const QString& text, QDate* date);

// Writes the events as CSV to file, completely or not at all. False with error set.
bool WriteHistoryCsv(const QList<HistoryEvent>& events, const QString& file, QString* error);

// Writes the history database's events within the dates (oldest first) to file, completely or not at all.
// False with error set when the database cannot be read or the file not written. A missing database is an
// empty history.
bool ExportHistoryCsv(const QString& databasePath, const QString& file, const QDate& since,
                      const QDate& until, QString* error, int* rows = nullptr);

} // namespace history
