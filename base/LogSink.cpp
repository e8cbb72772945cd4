// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/LogSink.h"

TLogSink::TLogSink(WriteFn write, ClockFn clock, QObject* parent)
    : QObject(parent), write_(std::move(write)), clock_(std::move(clock))
{
    // An empty function object falls back to the log file and the current local time, so the sink
    // works with no arguments.
    if (!write_)
        write_ = [](const QString& message, QString* error) { return LogToFile(message, error); };
    if (!clock_)
        clock_ = [] { return QDateTime::currentDateTime(); };
}

void TLogSink::Log(const QString& message)
{
    QStringList lines;
    try {
        QString error;
        const bool written = write_(message, &error);
        const QString stamp = LogTimeText(clock_()) + QStringLiteral(": ");
        lines << stamp + message;
        // fetch_add returns the count before this failure, so only the first failure since a good
        // write adds the error line. Three failures in a row leave lost_ at 3 and show that line
        // once.
        if (!written) {
            // A full disk: the view says so once, and the log file says how much it missed once it can.
            if (lost_.fetch_add(1) == 0)
                lines << stamp + QStringLiteral("ERROR the log file cannot be written: ") + error;
        } else if (const int lost = lost_.exchange(0); lost > 0) {
            const QString note =
                QStringLiteral("ERROR %1 earlier log entries could not be written to the log file").arg(lost);
            // The note's own write result is ignored and lost_ is already zero.
            write_(note, nullptr);
            lines << stamp + note;
        }
    } catch (...) {
        // A throwing writer, clock or string step reaches only the log file; no lines are emitted
        // for this message.
        LogToFile(QStringLiteral("ERROR log view: ") + CurrentExceptionText());
        return;
    }
    Q_EMIT linesAdded(lines);
}
