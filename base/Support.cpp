// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>

#include <arpa/inet.h>
#include <csignal>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

namespace {

QString readLink(const QString& path)
{
    char buf[4096];
    const ssize_t n = ::readlink(path.toLocal8Bit().constData(), buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    QString target = QString::fromLocal8Bit(buf, n);
    if (target.endsWith(QStringLiteral(" (deleted)")))
        target.chop(10);
    return target;
}

QString readFirstLine(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(f.readLine()).trimmed();
}

struct ProcessEntry
{
    qint64 pid;
    QString exePath; // full path of the executable, when readable
    QString comm;    // the kernel's short name (15 characters at most)
    QString argv0;
};

QList<ProcessEntry> processSnapshot()
{
    QList<ProcessEntry> list;
    const QStringList dirs = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& d : dirs) {
        bool ok = false;
        const qint64 pid = d.toLongLong(&ok);
        if (!ok)
            continue;
        ProcessEntry e{pid,
                       readLink(QStringLiteral("/proc/%1/exe").arg(pid)),
                       readFirstLine(QStringLiteral("/proc/%1/comm").arg(pid)),
                       {}};
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmd.open(QIODevice::ReadOnly))
            e.argv0 = QString::fromLocal8Bit(cmd.read(4096).split('\0').value(0));
        if (e.exePath.isEmpty() && e.comm.isEmpty())
            continue; // gone while we looked
        list.append(e);
    }
    return list;
}

QString fileNamePart(const QString& path)
{
    return QFileInfo(path).fileName();
}

bool matchesName(const ProcessEntry& e, const QString& wanted)
{
    const QString w = wanted.toUpper();
    auto same = [&](const QString& s) { return !s.isEmpty() && s.toUpper() == w; };
    // The executable's file name, or its name as the process list reports it (full path, or the
    // kernel's name, which is cut to 15 characters).
    if (same(fileNamePart(e.exePath)) || same(e.exePath) || same(e.comm) || same(fileNamePart(e.argv0)))
        return true;
    return e.comm.size() == 15 && w.startsWith(e.comm.toUpper()) && e.exePath.isEmpty();
}

QMutex& playerMutex()
{
    static QMutex m;
    return m;
}
std::shared_ptr<WavePlayer>& currentPlayer()
{
    static std::shared_ptr<WavePlayer> player;
    return player;
}

} // namespace

bool IsProcessRunning(const QString& exeName)
{
    const auto list = processSnapshot();
    for (const ProcessEntry& e : list)
        if (matchesName(e, exeName))
            return true;
    return false;
}

int TerminateProcessesByName(const QString& exeName)
{
    int result = 0;
    const qint64 self = ::getpid();
    const auto list = processSnapshot();
    for (const ProcessEntry& e : list) {
        if (e.pid == self || !matchesName(e, exeName))
            continue;
        result = ::kill(pid_t(e.pid), SIGKILL) == 0 ? 1 : 0;
    }
    return result;
}

QString ExeNameOfProcess(qint64 pid)
{
    if (pid <= 0)
        return {};
    const QString exe = readLink(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!exe.isEmpty())
        return fileNamePart(exe);
    return readFirstLine(QStringLiteral("/proc/%1/comm").arg(pid));
}

std::shared_ptr<WavePlayer> SetWavePlayer(std::shared_ptr<WavePlayer> player)
{
    QMutexLocker lock(&playerMutex());
    std::swap(currentPlayer(), player);
    return player;
}

void PlayWave(const QString& fileName, bool loop)
{
    std::shared_ptr<WavePlayer> player;
    {
        QMutexLocker lock(&playerMutex());
        player = currentPlayer();
    }
    if (!player)
        return;
    const QString path = SkinFile(fileName);
    if (!QFileInfo::exists(path)) {
        player->stop(); // a missing file is silent, and still replaces what was playing
        return;
    }
    player->play(path, loop);
}

void StopWave()
{
    std::shared_ptr<WavePlayer> player;
    {
        QMutexLocker lock(&playerMutex());
        player = currentPlayer();
    }
    if (player)
        player->stop();
}

QString GetLocalIP()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    QString loopback, other;
    for (const ifaddrs* a = list; a && other.isEmpty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                       sizeof text))
            continue;
        QString& slot = (a->ifa_flags & IFF_LOOPBACK) ? loopback : other;
        if (slot.isEmpty())
            slot = QString::fromLatin1(text);
    }
    ::freeifaddrs(list);
    return other.isEmpty() ? loopback : other;
}

QString FileNamePart(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    }
    return out;
}

QString SkinFile(const QString& fileName)
{
    if (QFileInfo::exists(fileName))
        return fileName;
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/skin/") + fileName;
    if (QFileInfo::exists(beside))
        return beside;
    return fileName;
}
