#pragma once

#include <QString>

// The program data folder holds the log and the settings file; QELPANEL_DATA_DIR overrides it.
// Created when missing. Returned without a trailing slash.
QString ProgramDataFolder();

// The documents folder under which the default recording and snapshot folders live;
// QELPANEL_DOCUMENTS_DIR overrides it.
QString DocumentsFolder();

// <documents>/QELPanel/Record and <documents>/QELPanel/Snapshot, both levels created when missing.
QString DefaultAVIDirectory();
QString DefaultJPGDirectory();
