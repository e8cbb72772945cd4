// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/ViewableFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace history {

// An empty path, a path whose target does not exist, and a dangling link all count as Gone.
FileCheck CheckViewableFile(const QString& path, const QStringList& folders, QString* resolved)
{
    if (path.isEmpty())
        return FileCheck::Gone;
    // canonicalFilePath resolves every link and ".." and returns an empty string when nothing
    // exists at the end. The folder test below therefore compares real locations, not how the row
    // spells them.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return FileCheck::Gone;
    if (resolved)
        *resolved = real;
    // stat, not open: opening a FIFO would wait for a writer.
    struct stat st;
    if (::stat(QFile::encodeName(real).constData(), &st) != 0)
        return FileCheck::Gone;
    if (!S_ISREG(st.st_mode))
        return FileCheck::NotAFile;
    for (const QString& folder : folders) {
        if (folder.isEmpty())
            continue;
        const QString root = QFileInfo(folder).canonicalFilePath();
        // The added slash keeps sibling folders out. With root "/rec", "/recordings/a.mp4" does
        // not start with "/rec/". "/" already ends in a slash, so it is used as it is. A folder
        // that does not exist resolves to empty and is skipped.
        if (!root.isEmpty() && real.startsWith(root == QLatin1String("/") ? root : root + QLatin1Char('/')))
            return FileCheck::Ok;
    }
    // This is also the result when folders is empty or none of them exists.
    return FileCheck::OutsideFolders;
}

} // namespace history
