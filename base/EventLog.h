// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// The program's log file "QELPanel.log" in the log folder. Appends from any thread are serialised; the file
// is opened and closed for every entry.

void SetLogFolder(const QString& folderWithSlash);
QString LogFolder();
QString LogFilePath();

// Date and time as the log writes them: the locale's short date, a blank, the long time (h:mm:ss).
QString LogTimeText(const QDateTime& when);

// Appends "<date time>\t\"<message>\"\r\n". True when the entry was written whole; a failure (a full disk)
// loses this entry only, leaves no part of it in the file and says why in *error. The next entry is tried
// afresh.
bool LogToFile(const QString& message, QString* error = nullptr);

// Inside a catch block: what was thrown, as text for a log line (the what() of a std::exception, else
// "unknown error").
QString CurrentExceptionText();

// The log callback the workers and components are given.
using LogFn = std::function<void(const QString&)>;
