#include "panel/Snapshot.h"

#include "base/Support.h"

#include <QBuffer>
#include <QSaveFile>

QString SnapshotFileName(const QString& directory, const QString& labelText, const QDateTime& when)
{
    return directory + QLatin1Char('/') + FileNamePart(labelText) + QLatin1Char('_') +
           when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QStringLiteral(".JPG");
}

QByteArray EncodePicture(const QImage& picture, const char* format)
{
    QByteArray bytes;
    if (picture.isNull())
        return bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, format))
        return {};
    return bytes;
}

bool WriteSnapshot(const QString& path, const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}
