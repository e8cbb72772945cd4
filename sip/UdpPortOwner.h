#pragma once

#include <QList>
#include <QString>

// Which processes hold a local UDP port: the sockets bound to the port (IPv4 and IPv6, from
// <procRoot>/net/udp and udp6) matched with the socket links in <procRoot>/<pid>/fd. Processes whose fd
// folder cannot be read (other users', without root) stay unnamed.
QList<qint64> FindUdpPortHolders(int port, const QString& procRoot = QStringLiteral("/proc"));

// The socket inodes bound to the local port, from the text of /proc/net/udp or /proc/net/udp6.
QList<quint64> UdpSocketInodesForPort(const QByteArray& procNetUdp, int port);
