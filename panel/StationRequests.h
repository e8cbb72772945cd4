// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

class StopFlag;
class TTcpClient;

// The requests a panel sends to its station. Each is the request line and, when the credential token is
// not empty, "Authorization: Basic <token>", every line ended by CR LF; the sender adds the closing empty
// line (CR LF).

// The event channel's request ("HTTPDotaz"), sent again after every block.
QByteArray EventsRequest(const QString& credentialToken);
// Opens lock relay 1 or 2.
QByteArray LockRequest(int lock, const QString& credentialToken);

// How a lock request goes out: the connect and each send are bounded.
inline constexpr int kRequestConnectTimeoutMs = 3000;
inline constexpr int kRequestSendTimeoutMs = 3000;

// Connects to host:port, sends line + CR LF only if the connection stands, then waits pauseMs whether
// connected or not. No reply is read. False when the connection stands but the send fails.
bool SendTcpLine(const QString& host, const QString& port, const QByteArray& line, int pauseMs);
// The same on a worker: stop (set, with tcp.Close(), from another thread) cuts the connect and the pause
// short.
bool SendTcpLine(TTcpClient& tcp, StopFlag& stop, const QString& host, const QString& port,
                 const QByteArray& line, int pauseMs);
