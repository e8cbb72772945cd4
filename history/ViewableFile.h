// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

namespace history {

// Whether the history window may open a file a row names: only a regular file inside one of the folders
// (the recording and snapshot folders), both with symbolic links and ".." resolved, so a row (perhaps from
// another workstation) cannot make the window open a FIFO, a device, a folder or any file elsewhere. Calls
// the file system, which may block on a slow share: call it off the GUI thread.
enum class FileCheck
{
    Ok,
    Gone,     // nothing there (or a link to nothing)
    NotAFile, // a folder, FIFO, device or socket
    OutsideFolders
};
// *resolved gets the path with links and ".." resolved (when it exists).
FileCheck CheckViewableFile(const QString& path, const QStringList& folders, QString* resolved = nullptr);

} // namespace history
