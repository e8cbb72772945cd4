// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Autostart.h"

#include "base/SafeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace autostart {

QString EntryPath()
{
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The specification ignores a relative value.
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    // The folder is not created here; Apply makes it.
    return config + QStringLiteral("/autostart/qelpanel.desktop");
}

namespace {
// The Exec key's quoting: a path with reserved characters goes in double quotes, with ", `, $ and \ escaped.
QString ExecArgument(const QString& path)
{
    // The characters the desktop entry specification reserves in Exec arguments; a path with none
    // of them goes unquoted.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`=");
    if (std::none_of(path.begin(), path.end(), [](QChar c) { return reserved.contains(c); }))
        return path;
    QString quoted;
    for (QChar c : path) {
        // First the Exec-level escape: "/opt/a$b" becomes /opt/a\$b.
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    // A backslash in a desktop entry's string value is itself escaped.
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}
} // namespace

QByteArray EntryText(const QString& programPath)
{
    QString text =
        QStringLiteral("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=QELPanel\n"
                       "Comment=Operator console for IP door stations, started in the tray at login\n"
                       "Exec=%1 --hidden\n"
                       "Icon=qelpanel\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n")
            .arg(ExecArgument(programPath));
    // Written as UTF-8, the encoding desktop entries use.
    return text.toUtf8();
}

bool Apply(bool on, const QString& programPath, QString* error)
{
    const QString path = EntryPath();
    if (!on) {
        // Off succeeds when no entry is there or it was removed.
        if (!QFileInfo::exists(path) || QFile::remove(path))
            return true;
        if (error)
            *error = QStringLiteral("cannot remove %1").arg(path);
        return false;
    }
    // The autostart folder is made with its parents when missing.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    TSafeFile file;
    // Each step runs only after the previous one succeeded; the first failure's text comes from
    // the file.
    if (file.Open(path) && file.Write(EntryText(programPath)) && file.Commit())
        return true;
    if (error)
        *error = file.ErrorText();
    return false;
}

} // namespace autostart
