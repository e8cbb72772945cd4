// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SystemInfo.h"

#include "base/Support.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace {

// MemAvailable from /proc/meminfo in bytes, or -1.
qint64 memAvailable()
{
    // Reads the kernel's meminfo text line by line; its value is in kB, so "MemAvailable:
    // 8000000 kB" gives 8000000 * 1024 bytes. A number that does not parse yields 0, not -1.
    QFile f(QStringLiteral("/proc/meminfo"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        if (line.startsWith("MemAvailable:"))
            return line.mid(13).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    // A file that cannot be opened, or a kernel without the line, gives -1, which
    // MemoryAndDiskLines takes as the sign to estimate.
    return -1;
}

} // namespace

QString GetLocalIPText()
{
    const QString ip = GetLocalIP();
    return ip.isEmpty() ? QStringLiteral("No. IP Address") : QStringLiteral("IP Address: ") + ip;
}

QString GetOSVersionText()
{
    utsname u{};
    if (::uname(&u) != 0)
        return QStringLiteral("0.0.0.0");
    const QString release = QString::fromLatin1(u.release);
    // Only the leading numbers count: "6.1.0-13-amd64" gives 6, 1 and 0, "5.10" gives build 0, and
    // a release not starting with two numbers gives 0.0.0.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^(\\d+)\\.(\\d+)(?:\\.(\\d+))?")).match(release);
    const QString major = m.hasMatch() ? m.captured(1) : QStringLiteral("0");
    const QString minor = m.hasMatch() ? m.captured(2) : QStringLiteral("0");
    const QString build = m.hasMatch() && !m.captured(3).isEmpty() ? m.captured(3) : QStringLiteral("0");
    return QStringList{QString::fromLatin1(u.sysname), major, minor, build}.join(QLatin1Char('.'));
}

QStringList MemoryAndDiskLines(const QString& folder)
{
    struct sysinfo si
    {
    };
    // All four memory figures stay 0 when sysinfo fails.
    quint64 totalPhys = 0, availPhys = 0, totalVirtual = 0, availVirtual = 0;
    if (::sysinfo(&si) == 0) {
        // The sysinfo counts are in mem_unit bytes; a 0 unit is taken as 1.
        const quint64 unit = si.mem_unit ? si.mem_unit : 1;
        totalPhys = quint64(si.totalram) * unit;
        const qint64 avail = memAvailable();
        // Without MemAvailable the available memory is estimated as free plus buffer memory.
        availPhys = avail >= 0 ? quint64(avail) : quint64(si.freeram + si.bufferram) * unit;
        // The virtual figures add swap to the physical ones.
        totalVirtual = totalPhys + quint64(si.totalswap) * unit;
        availVirtual = availPhys + quint64(si.freeswap) * unit;
    }
    quint64 diskSize = 0, diskFree = 0;
    struct statvfs vfs
    {
    };
    // f_bavail counts the blocks an unprivileged user may still take, so DiskFree can be below the
    // blocks really free; a folder that cannot be examined gives 0 for both.
    if (::statvfs(folder.toLocal8Bit().constData(), &vfs) == 0) {
        diskSize = quint64(vfs.f_blocks) * vfs.f_frsize;
        diskFree = quint64(vfs.f_bavail) * vfs.f_frsize;
    }
    return {QStringLiteral("TotalPhys = %1").arg(totalPhys),
            QStringLiteral("AvailPhys = %1").arg(availPhys),
            QStringLiteral("TotalVirtual = %1").arg(totalVirtual),
            QStringLiteral("AvailVirtual = %1").arg(availVirtual),
            QStringLiteral("DiskSize = %1").arg(diskSize),
            QStringLiteral("DiskFree = %1").arg(diskFree)};
}
