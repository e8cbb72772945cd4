// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/Snapshot.h"

#include "base/SafeFile.h"
#include "base/Support.h"

#include <QBuffer>

QString SnapshotFileName(const QString& directory, const QString& labelText, const QDateTime& when)
{
    // The time has one-second resolution, so two snapshots within one second give the same name;
    // WriteSnapshot then picks a numbered one.
    return directory + QLatin1Char('/') + FileNamePart(labelText) + QLatin1Char('_') +
           when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QStringLiteral(".JPG");
}

QByteArray EncodePicture(const QImage& picture, const char* format)
{
    QByteArray bytes;
    // A null picture gives empty bytes, which WriteSnapshot refuses with "no picture".
    if (picture.isNull())
        return bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // A failed encode returns empty bytes, never a partial buffer.
    if (!picture.save(&buffer, format))
        return {};
    return bytes;
}

bool WriteSnapshot(const QString& path, const QByteArray& bytes, QString* error, QString* savedAs,
                   QString* sha256)
{
    if (bytes.isEmpty()) {
        if (error)
            *error = QStringLiteral("no picture");
        return false;
    }
    TSafeFile file(TSafeFile::Options{.keepExisting = true});
    // Short-circuit order: Write runs only after Open succeeds, Commit only after Write.
    const bool ok = file.Open(path) && file.Write(bytes) && file.Commit();
    if (!ok && error)
        *error = file.ErrorText();
    if (ok && savedAs)
        *savedAs = file.FinalPath();
    if (ok && sha256)
        *sha256 = file.Sha256();
    return ok;
}
