#include "sip/UdpPortOwner.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

QList<quint64> UdpSocketInodesForPort(const QByteArray& procNetUdp, int port)
{
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ..."
    // local_address is <hex address>:<hex port>.
    QList<quint64> inodes;
    const QList<QByteArray> lines = procNetUdp.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        if (f.size() < 10)
            continue;
        const QByteArray& local = f[1];
        const qsizetype colon = local.lastIndexOf(':');
        bool ok = false;
        const int localPort = local.mid(colon + 1).toInt(&ok, 16);
        if (colon < 0 || !ok || localPort != port)
            continue;
        const quint64 inode = f[9].toULongLong(&ok);
        if (ok && inode != 0 && !inodes.contains(inode))
            inodes.append(inode);
    }
    return inodes;
}

QList<qint64> FindUdpPortHolders(int port, const QString& procRoot)
{
    QSet<QByteArray> links;
    for (const char* table : {"/net/udp", "/net/udp6"})
        for (quint64 inode : UdpSocketInodesForPort(readAll(procRoot + QLatin1String(table)), port))
            links.insert("socket:[" + QByteArray::number(inode) + "]");
    QList<qint64> holders;
    if (links.isEmpty())
        return holders;
    QList<qint64> pids;
    for (const QString& entry : QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid)
            pids.append(pid);
    }
    std::sort(pids.begin(), pids.end());
    for (qint64 pid : pids) {
        const QString fdDir = procRoot + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/fd");
        const QStringList fds = QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString& fd : fds) {
            char buf[64];
            const QByteArray path = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
            const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
            if (n > 0 && links.contains(QByteArray(buf, int(n)))) {
                holders.append(pid);
                break;
            }
        }
    }
    return holders;
}
