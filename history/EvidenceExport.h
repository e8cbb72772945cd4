// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/HistoryEvent.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The evidence export: the recordings and snapshots of chosen history rows copied into a folder with the
// rows as history.csv and a SHA256SUMS file ("sha256sum -c" format) for every file whose content is still
// the one its writer hashed. Window-free; runs on the caller's thread (the command line's, or a worker of
// the history window) and reads every file once, while copying it.
namespace evidence {

// What was found for one file a row names.
enum class FileState
{
    Matches,    // copied; its content is the one written (listed in SHA256SUMS)
    Changed,    // copied; its content is not the one written (CHANGED.txt, not in SHA256SUMS)
    Missing,    // gone or not a regular file (MISSING.txt)
    Deleted,    // deleted by retention, as the row says (MISSING.txt, not a fault)
    Unverified, // copied; the row keeps no hash (written before hashes were kept): hashed now, listed in
                // SHA256SUMS and in UNVERIFIED.txt
};

struct FileResult
{
    QString source; // the path the row names
    QString name;   // the copy's name in the folder; empty when not copied
    QString kept;   // the hash kept in the row
    QString found;  // the hash of the copy
    FileState state = FileState::Missing;
};

struct Outcome
{
    QList<FileResult> files;
    QString error; // a failure that stopped the export (the folder or a file could not be written)
    // 0 every file as written, 1 failed (error), 2 the folder is not empty, 4 a file changed or missing.
    int exitStatus = 0;
};

// The folder's exit status for these results (no error).
int ExitStatusOf(const QList<FileResult>& files);

// Exports rows (oldest first) into folder: created 0700 when missing; an existing folder must be empty
// (else exit status 2 and nothing is written). note gets one line for each file changed or missing, for
// stderr or the log. Copies are 0600 and keep their file's modification time.
Outcome Export(const QList<HistoryEvent>& rows, const QString& folder,
               const std::function<void(const QString& line)>& note = {});

// Whether the file at path still has the content the row's hash says (Changed when not, Missing when it
// cannot be read, Unverified when there is no hash). Reads the whole file: never on the GUI thread.
FileState Check(const QString& path, const QString& keptSha256);

} // namespace evidence
