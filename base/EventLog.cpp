// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/EventLog.h"

#include "base/SafeFile.h"

#include <exception>

#include <QLocale>
#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex& logMutex()
{
    // Built on first use, which C++ makes thread-safe for function-local statics.
    static QMutex m;
    return m;
}
QString& logFolder()
{
    static QString folder;
    return folder;
}
} // namespace

// The folder must end with a slash: the log name is appended directly.
void SetLogFolder(const QString& folderWithSlash)
{
    QMutexLocker lock(&logMutex());
    logFolder() = folderWithSlash;
}

QString LogFolder()
{
    QMutexLocker lock(&logMutex());
    return logFolder();
}

QString LogFilePath()
{
    return LogFolder() + QStringLiteral("QELPanel.log");
}

QString LogTimeText(const QDateTime& when)
{
    const QLocale locale = QLocale::system();
    // The system locale's short date and a 24-hour time without a leading zero on the hour, e.g.
    // "9:05:03".
    return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           when.time().toString(QStringLiteral("H:mm:ss"));
}

bool LogToFile(const QString& message, QString* error)
{
    // Built before the lock: time, tab, the message in double quotes, CRLF.
    const QByteArray entry = (LogTimeText(QDateTime::currentDateTime()) + QStringLiteral("\t\"") + message +
                              QStringLiteral("\"\r\n"))
                                 .toLocal8Bit();
    QMutexLocker lock(&logMutex());
    // logFolder() is read directly because the non-recursive mutex is already held; LogFolder()
    // would lock it twice.
    return AppendToFileWhole(logFolder() + QStringLiteral("QELPanel.log"), entry, error);
}

QString CurrentExceptionText()
{
    try {
        // Rethrows the exception being handled, so this may be called only inside a catch block;
        // with none active std::terminate ends the program.
        throw;
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
