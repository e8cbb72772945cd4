// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/UdpPortOwner.h"

#include <QDir>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

// An unreadable table comes back empty and counts as having no sockets.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

} // namespace

QHash<quint64, QByteArray> UdpSocketsForPort(const QByteArray& procNetUdp, int port)
{
    // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ..."
    // local_address is <hex address>:<hex port>.
    QHash<quint64, QByteArray> sockets;
    const QList<QByteArray> lines = procNetUdp.split('\n');
    // Row 0 is the header. Example: local "0100007F:13C4" has port 0x13C4 = 5060 and address
    // "0100007F"; field 9 is the inode.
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
        // Inode 0 and repeated inodes are skipped; the first row's address is kept.
        if (ok && inode != 0 && !sockets.contains(inode))
            sockets.insert(inode, local.left(colon));
    }
    return sockets;
}

QList<quint64> UdpSocketInodesForPort(const QByteArray& procNetUdp, int port)
{
    // In the order of the table.
    QList<quint64> inodes;
    // A second pass over the rows yields the table's order, which the hash does not keep.
    const QHash<quint64, QByteArray> sockets = UdpSocketsForPort(procNetUdp, port);
    const QList<QByteArray> lines = procNetUdp.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        bool ok = false;
        const quint64 inode = f.size() >= 10 ? f[9].toULongLong(&ok) : 0;
        if (ok && sockets.contains(inode) && !inodes.contains(inode))
            inodes.append(inode);
    }
    return inodes;
}

QByteArray UdpProcAddress(const QString& address)
{
    // IPv4 gives one 32-bit word and IPv6 four. Each word is copied in host byte order and written
    // as 8 upper-case hex digits. For "::1" on a little-endian machine, that is 24 zeros then
    // "01000000".
    const QByteArray text = address.trimmed().toLatin1();
    unsigned char raw[16] = {};
    int words = 0;
    if (::inet_pton(AF_INET, text.constData(), raw) == 1)
        words = 1;
    else if (::inet_pton(AF_INET6, text.constData(), raw) == 1)
        words = 4;
    QByteArray hex;
    for (int w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        std::memcpy(&word, raw + 4 * w, sizeof word);
        hex += QByteArray::number(word, 16).rightJustified(8, '0').toUpper();
    }
    return hex;
}

bool UdpAddressesOverlap(const QByteArray& a, const QByteArray& b)
{
    // The wildcard is any non-empty address of zeros only, "00000000" for IPv4 or 32 zeros for
    // IPv6.
    auto wildcard = [](const QByteArray& x) { return !x.isEmpty() && x.count('0') == x.size(); };
    return a == b || wildcard(a) || wildcard(b);
}

QList<qint64> FindUdpPortHolders(int port, const QString& procRoot)
{
    QList<qint64> pids;
    // A process with several sockets on the port is listed once, in first-seen order.
    for (const UdpPortHolder& h : FindUdpPortHoldersWithAddresses(port, procRoot))
        if (!pids.contains(h.Pid))
            pids.append(h.Pid);
    return pids;
}

QList<UdpPortHolder> FindUdpPortHoldersWithAddresses(int port, const QString& procRoot)
{
    // Keys are in the form readlink gives for a socket fd, so a link can be looked up directly.
    QHash<QByteArray, QByteArray> links; // "socket:[inode]" -> local address
    for (const char* table : {"/net/udp", "/net/udp6"}) {
        const QHash<quint64, QByteArray> sockets =
            UdpSocketsForPort(readAll(procRoot + QLatin1String(table)), port);
        for (auto it = sockets.begin(); it != sockets.end(); ++it)
            links.insert("socket:[" + QByteArray::number(it.key()) + "]", it.value());
    }
    QList<UdpPortHolder> holders;
    // A free port ends the search before any process folder is read.
    if (links.isEmpty())
        return holders;
    QList<qint64> pids;
    // Only numeric folder names are taken as process ids; sorting them fixes the order of the
    // result.
    for (const QString& entry : QDir(procRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (isPid)
            pids.append(pid);
    }
    std::sort(pids.begin(), pids.end());
    for (qint64 pid : pids) {
        const QString fdDir = procRoot + QLatin1Char('/') + QString::number(pid) + QStringLiteral("/fd");
        // QDir::System lists the fd entries that are links to sockets. A folder that cannot be
        // read yields no entries, and that process is passed over.
        const QStringList fds = QDir(fdDir).entryList(QDir::System | QDir::NoDotAndDotDot);
        for (const QString& fd : fds) {
            char buf[64];
            const QByteArray path = QFile::encodeName(fdDir + QLatin1Char('/') + fd);
            // readlink writes no terminating zero, so exactly n bytes are taken. A failure gives
            // an empty link, and a link longer than the buffer is cut short; neither matches any
            // key.
            const ssize_t n = ::readlink(path.constData(), buf, sizeof buf);
            const QByteArray link = n > 0 ? QByteArray(buf, int(n)) : QByteArray();
            // Each matching fd adds an entry, so a process with two fds on the socket appears
            // twice.
            if (links.contains(link))
                holders.append({pid, links.value(link)});
        }
    }
    return holders;
}
