// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/Http.h"

#include <algorithm>

namespace doorsim {

QByteArray HttpRequest::header(QByteArrayView name) const
{
    // Linear scan in received order, so the first of duplicate headers wins.
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const
{
    for (const auto& h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

HttpRequestReader::Status HttpRequestReader::next(HttpRequest& out)
{
    // Empty lines before a request line are tolerated, as HTTP asks of servers.
    qsizetype start = 0;
    // Leading CR and LF bytes are dropped for good, even if the head is still incomplete.
    while (start < buffer_.size() && (buffer_[start] == '\r' || buffer_[start] == '\n'))
        ++start;
    buffer_.remove(0, start);

    // The head ends at the earlier of CR LF CR LF and LF LF: "GET / HTTP/1.1\n\n" has LF LF at 14,
    // so the head is 16 bytes.
    const qsizetype crlf = buffer_.indexOf("\r\n\r\n");
    const qsizetype lf = buffer_.indexOf("\n\n");
    qsizetype end = crlf >= 0 ? crlf + 4 : -1;
    if (lf >= 0 && (end < 0 || lf + 2 < end))
        end = lf + 2;
    // Without an end, more bytes are awaited unless over 16384 are already buffered; the buffer is
    // left as it is.
    if (end < 0)
        return buffer_.size() > kMaxHeadBytes ? Status::Malformed : Status::NeedMore;
    // A complete head that still ends past the limit is rejected.
    if (end > kMaxHeadBytes)
        return Status::Malformed;

    HttpRequest r;
    r.raw = buffer_.left(end);
    // Bytes after the head stay buffered, so requests sent back to back come out one per call.
    buffer_.remove(0, end);

    // Splitting on LF and chopping one trailing CR accepts both CR LF and bare LF line ends.
    QList<QByteArray> lines = r.raw.split('\n');
    for (QByteArray& l : lines) {
        if (l.endsWith('\r'))
            l.chop(1);
    }
    const QList<QByteArray> parts = lines.value(0).split(' ');
    // "GET /a b HTTP/1.1" splits into four parts and is rejected, as is a target without a leading
    // '/'; the head is already removed from the buffer.
    if (parts.size() != 3 || parts[0].isEmpty() || !parts[1].startsWith('/') || !parts[2].startsWith("HTTP/"))
        return Status::Malformed;
    r.method = parts[0];
    r.target = parts[1];
    r.version = parts[2];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty())
            continue;
        const qsizetype colon = lines[i].indexOf(':');
        // With no colon, indexOf gives -1, left(0) gives an empty name, and the line makes the
        // request malformed.
        const QByteArray name = lines[i].left(std::max<qsizetype>(colon, 0)).trimmed();
        // A header needs a name; blanks or a lone CR before the colon are none.
        if (name.isEmpty())
            return Status::Malformed;
        // The value is everything after the first colon, trimmed; repeated headers are all kept in
        // order.
        r.headers.append({name, lines[i].mid(colon + 1).trimmed()});
    }
    // out is only assigned on Ready.
    out = std::move(r);
    return Status::Ready;
}

QByteArray httpResponse(int status, QByteArrayView reason, QByteArrayView contentType, QByteArrayView body,
                        bool keepAlive)
{
    // Content-Type is left out for an empty type; Content-Length always matches the body.
    QByteArray r = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason.toByteArray() + "\r\n";
    if (!contentType.isEmpty())
        r += "Content-Type: " + contentType.toByteArray() + "\r\n";
    r += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    r += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    r += "\r\n";
    r += body.toByteArray();
    return r;
}

QByteArray unauthorizedResponse()
{
    // Unlike the other answers this one closes the connection.
    return "HTTP/1.1 401 Unauthorized\r\n"
           "WWW-Authenticate: Basic realm=\"door station\"\r\n"
           "Content-Length: 0\r\n"
           "Connection: close\r\n"
           "\r\n";
}

QByteArray serverErrorResponse()
{
    // A 500 that keeps the connection open, so the client may ask again.
    return httpResponse(500, "Internal Server Error", "text/plain", "Server Error\r\n", true);
}

} // namespace doorsim
