#include "panel/StationRequests.h"

namespace {

QByteArray withCredential(QByteArray request, const QString& credentialToken)
{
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
    return withCredential(QByteArrayLiteral("GET /cgi-bin/remctrl.sh?id=relay") + QByteArray::number(lock) +
                              QByteArrayLiteral(" HTTP/1.1\r\n"),
                          credentialToken);
}
