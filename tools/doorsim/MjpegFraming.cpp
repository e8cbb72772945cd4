// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/MjpegFraming.h"

namespace doorsim {

QByteArray mjpegResponseHead()
{
    // The head ends with the first boundary line, so every part can start straight with its own
    // header.
    return "HTTP/1.1 200 OK\r\n"
           "Content-Type: multipart/x-mixed-replace; boundary=tojekonec\r\n"
           "Cache-Control: no-cache\r\n"
           "Connection: close\r\n"
           "\r\n"
           "--tojekonec\r\n";
}

QByteArray mjpegPart(const QByteArray& jpeg, char callLetter, QByteArrayView title)
{
    QByteArray safeTitle;
    safeTitle.reserve(title.size());
    // "a\r\nb" becomes "ab".
    for (char c : title) {
        if (c != '\r' && c != '\n')
            safeTitle += c;
    }
    QByteArray part;
    // 128 bytes cover the fixed header text, the digits of the length and the trailer.
    part.reserve(jpeg.size() + safeTitle.size() + 128);
    part += "Content-Type: image/jpeg\r\nContent-Length: ";
    part += QByteArray::number(jpeg.size());
    part += "\r\nX-Call-State: ";
    part += callLetter;
    part += "\r\nTitle: ";
    part += safeTitle;
    part += "\r\n\r\n";
    part += jpeg;
    // The trailer both closes this picture and opens the next part.
    part += kMjpegTrailer;
    return part;
}

} // namespace doorsim
