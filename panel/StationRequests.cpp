// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/StationRequests.h"

#include "base/StopFlag.h"
#include "video/TcpClient.h"

namespace {

QByteArray withCredential(QByteArray request, const QString& credentialToken)
{
    // The token is sent as given, in the local 8-bit encoding; nothing is encoded here, and an
    // empty token adds no header.
    if (!credentialToken.isEmpty())
        request += QByteArrayLiteral("Authorization: Basic ") + credentialToken.toLocal8Bit() +
                   QByteArrayLiteral("\r\n");
    return request;
}

} // namespace

QByteArray EventsRequest(const QString& credentialToken)
{
    return withCredential(QByteArrayLiteral("GET /events.txt HTTP/1.1\r\n"), credentialToken);
}

QByteArray LockRequest(int lock, const QString& credentialToken)
{
    // For lock 2 and an empty token: "GET /cgi-bin/remctrl.sh?id=relay2 HTTP/1.1\r\n".
    return withCredential(QByteArrayLiteral("GET /cgi-bin/remctrl.sh?id=relay") + QByteArray::number(lock) +
                              QByteArrayLiteral(" HTTP/1.1\r\n"),
                          credentialToken);
}

bool SendTcpLine(const QString& host, const QString& port, const QByteArray& line, int pauseMs)
{
    TTcpClient tcp;
    // No other thread sees this flag, so the connect is never cancelled and the pause always runs
    // in full.
    StopFlag stop;
    return SendTcpLine(tcp, stop, host, port, line, pauseMs);
}

bool SendTcpLine(TTcpClient& tcp, StopFlag& stop, const QString& host, const QString& port,
                 const QByteArray& line, int pauseMs)
{
    bool sendFailed = false;
    if (tcp.Connect(host, port, kRequestConnectTimeoutMs, [&stop] { return stop.load(); }))
        sendFailed = !tcp.SendAll(line + QByteArrayLiteral("\r\n"), kRequestSendTimeoutMs);
    // The pause runs even when the connect failed; a set stop flag ends it at once.
    stop.WaitFor(pauseMs);
    tcp.Disconnect();
    // A failed connect still returns true; only a failed send on a standing connection gives
    // false.
    return !sendFailed;
}
