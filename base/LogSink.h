// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

// The program's log sink: every message goes to the log file ("QELPanel.log", LogToFile) and, stamped
// with the time, to whoever shows the log (linesAdded). Window-free; Log is safe from any thread.
//
// A message that cannot be written (a full disk) is still shown; the first such message since the last
// good write also shows "ERROR the log file cannot be written: <why>", and the next message that is
// written is followed in the file and on screen by "ERROR N earlier log entries could not be written to
// the log file".
class TLogSink : public QObject
{
    Q_OBJECT
public:
    // Writes one message to the log file; false (with the reason) when it could not.
    using WriteFn = std::function<bool(const QString& message, QString* error)>;
    using ClockFn = std::function<QDateTime()>;

    // Empty write and clock: the log file (LogToFile) and the current time.
    explicit TLogSink(WriteFn write = {}, ClockFn clock = {}, QObject* parent = nullptr);

    // Any thread. linesAdded is emitted on the calling thread: a receiver on another thread takes it
    // queued (Qt::AutoConnection), in the order the messages were logged from that thread.
    void Log(const QString& message);

Q_SIGNALS:
    // The stamped lines one message gives to the log view ("<time>: <message>" and the notes above).
    void linesAdded(const QStringList& lines);

private:
    WriteFn write_;
    ClockFn clock_;
    // Messages that could not be written since the last one that could.
    std::atomic<int> lost_{0};
};
