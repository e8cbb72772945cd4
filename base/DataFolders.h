// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <QStringList>

// The program data folder holds the log and the settings file; QELPANEL_DATA_DIR overrides it.
// Created when missing, readable by its owner only (0700). Returned without a trailing slash.
QString ProgramDataFolder();

// The data folder and the regular files directly in it (settings, log, history and its -wal/-shm, the
// engine's configuration) lose every right of group and others (the folder becomes 0700 and a file keeps
// only its owner's rights). Returns what was changed, "<path> (was <mode>)", for one log line.
QStringList TightenDataFolder(const QString& dataFolder);

// The documents folder under which the default recording and snapshot folders live;
// QELPANEL_DOCUMENTS_DIR overrides it.
QString DocumentsFolder();

// <documents>/QELPanel/Record and <documents>/QELPanel/Snapshot, both levels created when missing.
QString DefaultAVIDirectory();
QString DefaultJPGDirectory();

// Creates path as an empty file of its owner's only (0600) when it does not exist (a database file whose
// journal files SQLite then makes with the same mode). Nothing when it exists.
void CreatePrivateFile(const QString& path);
