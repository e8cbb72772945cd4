// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// Which processes hold a local UDP port: the sockets bound to the port (IPv4 and IPv6, from
// <procRoot>/net/udp and udp6) matched with the socket links in <procRoot>/<pid>/fd. Processes whose fd
// folder cannot be read (other users', without root) stay unnamed.
QList<qint64> FindUdpPortHolders(int port, const QString& procRoot = QStringLiteral("/proc"));

// The socket inodes bound to the local port, from the text of /proc/net/udp or /proc/net/udp6.
QList<quint64> UdpSocketInodesForPort(const QByteArray& procNetUdp, int port);

// A process holding the port, with the local address of its socket as /proc/net/udp{,6} writes it (hex).
struct UdpPortHolder
{
    qint64 Pid = 0;
    QByteArray LocalAddress;
};
QList<UdpPortHolder> FindUdpPortHoldersWithAddresses(int port,
                                                     const QString& procRoot = QStringLiteral("/proc"));

// Socket inode -> local address (hex), for the sockets bound to the local port.
QHash<quint64, QByteArray> UdpSocketsForPort(const QByteArray& procNetUdp, int port);

// A numeric IPv4 or IPv6 address as /proc/net/udp{,6} writes a socket's local address (hex, the words in the
// machine's byte order): "127.0.0.11" -> "0B00007F" here. Empty for an empty or unreadable address.
QByteArray UdpProcAddress(const QString& address);

// Whether sockets bound to these two local addresses (hex, as in /proc/net/udp{,6}) contend for a port: the
// same address, or either one the wildcard address.
bool UdpAddressesOverlap(const QByteArray& a, const QByteArray& b);
