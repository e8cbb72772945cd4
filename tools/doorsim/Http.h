// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>

namespace doorsim {

struct HttpRequest
{
    QByteArray raw; // request line through the empty line, exactly as received
    QByteArray method;
    QByteArray target; // as sent, query included
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers;

    // First header of that name (case-insensitive), value trimmed; empty when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
};

// Cuts requests out of a connection's byte stream. Requests carry no body: the station serves GET only.
class HttpRequestReader
{
public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;

    enum class Status
    {
        NeedMore,
        Ready,
        Malformed,
    };

    void append(const QByteArray& bytes) { buffer_.append(bytes); }
    Status next(HttpRequest& out);

private:
    QByteArray buffer_;
};

// A complete answer with Content-Length, so a connection can carry several answers in turn.
QByteArray httpResponse(int status, QByteArrayView reason, QByteArrayView contentType, QByteArrayView body,
                        bool keepAlive);

// The station's answer to a request without the right credential: the status and nothing else.
QByteArray unauthorizedResponse();

// An answer whose text the station's clients recognise as a failing station.
QByteArray serverErrorResponse();

} // namespace doorsim
