// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/DataFolders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The data folder holds the settings (passwords), the log and the history: its owner's only. Its parents
// are made as any folder.
QString ensuredPrivate(const QString& path)
{
    // An existing folder keeps its mode here; TightenDataFolder narrows it afterwards.
    const QString clean = QDir::cleanPath(path);
    if (!QFileInfo::exists(clean)) {
        // Parents come from mkpath with the usual mode; only the last level is made with 0700,
        // which the umask can only narrow. A failing mkdir is not reported: the cleaned path is
        // returned either way.
        QDir().mkpath(QFileInfo(clean).absolutePath());
        ::mkdir(QFile::encodeName(clean).constData(), 0700);
    }
    return clean;
}

QString ensured(const QString& path)
{
    QDir().mkpath(path);
    return QDir::cleanPath(path);
}
} // namespace

QString ProgramDataFolder()
{
    // A non-empty QELPANEL_DATA_DIR is used as given, else GenericDataLocation (Documents when
    // that is empty) with QELPanel appended.
    const QString overridden = qEnvironmentVariable("QELPANEL_DATA_DIR");
    if (!overridden.isEmpty())
        return ensuredPrivate(overridden);
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return ensuredPrivate(base + QStringLiteral("/QELPanel"));
}

QString DocumentsFolder()
{
    // Only an overriding folder is created; the default documents folder is returned cleaned but
    // not made.
    const QString overridden = qEnvironmentVariable("QELPANEL_DOCUMENTS_DIR");
    if (!overridden.isEmpty())
        return ensured(overridden);
    QString base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (base.isEmpty())
        base = QDir::homePath();
    return QDir::cleanPath(base);
}

QString DefaultAVIDirectory()
{
    return ensured(DocumentsFolder() + QStringLiteral("/QELPanel/Record"));
}
QString DefaultJPGDirectory()
{
    return ensured(DocumentsFolder() + QStringLiteral("/QELPanel/Snapshot"));
}

QStringList TightenDataFolder(const QString& dataFolder)
{
    QStringList tightened;
    const auto tighten = [&tightened](const QString& path) {
        struct stat st
        {
        };
        const QByteArray name = QFile::encodeName(path);
        // lstat does not follow a link; a path already without group and other bits is left alone.
        if (::lstat(name.constData(), &st) != 0 || (st.st_mode & 077) == 0)
            return;
        // Keeping st_mode & 0700 drops group and other bits along with setuid, setgid and sticky:
        // 0644 becomes 0600 and is logged as "(was 0644)", the mode printed as four octal digits.
        if (::chmod(name.constData(), st.st_mode & 0700) == 0)
            tightened
                << QStringLiteral("%1 (was %2)").arg(path).arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
    };
    tighten(dataFolder);
    // Not recursive: only entries directly in the folder, links skipped; System lists special
    // entries too, and the check below keeps regular files only.
    QDirIterator files(dataFolder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    while (files.hasNext()) {
        const QString path = files.next();
        // Only regular files: the local socket's mode is its own.
        if (QFileInfo(path).isFile())
            tighten(path);
    }
    return tightened;
}

void CreatePrivateFile(const QString& path)
{
    // O_EXCL leaves an existing file untouched; any failure is silent.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}
