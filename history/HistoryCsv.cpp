// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryCsv.h"

#include "base/SafeFile.h"
#include "history/HistoryStore.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace history {

// "=SUM(A1)" is written as "'=SUM(A1)", and "-5" as "'-5". The apostrophe goes on before the
// quoting test, so a cell that starts with CR gets it and is then quoted because it holds CR.
QString CsvField(const QString& cell)
{
    // A spreadsheet takes a cell that begins with one of these as a formula: a leading apostrophe makes
    // it text (OWASP's rule for CSV injection). Station names and other workstations' rows are not ours.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    const QString text =
        !cell.isEmpty() && formulaStarts.contains(cell.front()) ? QLatin1Char('\'') + cell : cell;
    // a"b becomes "a""b". A cell with a leading or trailing blank is quoted too, so the blank
    // stays in the field.
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n')) ||
                       (!text.isEmpty() && (text.front().isSpace() || text.back().isSpace()));
    if (!quote)
        return text;
    return QLatin1Char('"') + QString(text).replace(QLatin1String("\""), QLatin1String("\"\"")) +
           QLatin1Char('"');
}

QString CsvTime(const QDateTime& time)
{
    const QDateTime local = time.toLocalTime();
    // A +01:00 zone gives offset 3600, so minutes is 60 and the suffix is "+01:00". An offset of
    // -19800 gives 330 minutes and "-05:30"; UTC gives "+00:00".
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QByteArray HistoryCsv(const QList<HistoryEvent>& events)
{
    // With no events the output is the header line alone.
    QByteArray out = QByteArray(kCsvHeader) + "\r\n";
    for (const HistoryEvent& e : events) {
        // The order must match kCsvHeader's columns; the duration is written as a plain number.
        const QStringList fields = {
            CsvTime(e.time), e.station,  e.event,    e.outcome, QString::number(e.durationS),
            e.workstation,   e.snapshot, e.recording};
        QStringList quoted;
        for (const QString& f : fields)
            quoted << CsvField(f);
        out += quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
    return out;
}

bool ParseCsvDate(const QString& text, QDate* date)
{
    *date = QDate();
    if (text.isEmpty())
        return true;
    // The pattern demands exactly 4-2-2 digits; fromString then rejects dates that cannot exist,
    // such as 2023-02-30.
    static const QRegularExpression shape(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}$"));
    if (!shape.match(text).hasMatch())
        return false;
    *date = QDate::fromString(text, Qt::ISODate);
    return date->isValid();
}

bool WriteHistoryCsv(const QList<HistoryEvent>& events, const QString& file, QString* error)
{
    // The whole CSV is built in memory before the file is opened.
    const QByteArray csv = HistoryCsv(events);
    // Whole or not at all: an older file of that name stays as it was when anything fails.
    // The rows name visitors and stations: the owner's only, like the history itself.
    TSafeFile out(TSafeFile::Options{.mode = 0600});
    if (!out.Open(file) || !out.Write(csv) || !out.Commit()) {
        *error = QStringLiteral("cannot write \"%1\": %2").arg(file, out.ErrorText());
        return false;
    }
    return true;
}

bool ExportHistoryCsv(const QString& databasePath, const QString& file, const QDate& since,
                      const QDate& until, QString* error, int* rows)
{
    QList<HistoryEvent> events;
    // A missing database leaves events empty: a file with only the header is written and rows
    // becomes 0.
    if (QFileInfo::exists(databasePath)) {
        QString openError;
        auto store = TSqliteHistory::OpenForReading(databasePath, &openError);
        if (!store) {
            *error = QStringLiteral("cannot read the history \"%1\": %2").arg(databasePath, openError);
            return false;
        }
        HistoryFilter filter;
        filter.since = since;
        filter.until = until;
        QString readError;
        events = store->OldestFirst(filter, &readError);
        // Any read error counts as failure, whatever rows came back.
        if (!readError.isEmpty()) {
            *error = QStringLiteral("cannot read the history \"%1\": %2").arg(databasePath, readError);
            return false;
        }
    }
    if (!WriteHistoryCsv(events, file, error))
        return false;
    // rows is set only after the file was written.
    if (rows)
        *rows = int(events.size());
    return true;
}

} // namespace history
