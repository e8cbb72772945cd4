#include "base/DataFolders.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QString ensured(const QString& path)
{
    QDir().mkpath(path);
    return QDir::cleanPath(path);
}
} // namespace

QString ProgramDataFolder()
{
    const QString overridden = qEnvironmentVariable("QELPANEL_DATA_DIR");
    if (!overridden.isEmpty())
        return ensured(overridden);
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return ensured(base + QStringLiteral("/QELPanel"));
}

QString DocumentsFolder()
{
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
