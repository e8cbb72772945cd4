// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace doorsim {

// The boundary line that ends every picture part and opens the next one.
inline constexpr char kMjpegTrailer[] = "\r\n--tojekonec\r\n";

// Status line and reply headers of the video answer, followed by the first boundary line.
QByteArray mjpegResponseHead();

// One picture part, from its part header to its trailer:
//   "Content-Type: image/jpeg\r\nContent-Length: N\r\nX-Call-State: C\r\nTitle: T\r\n\r\n",
//   the N bytes of the JPEG, "\r\n--tojekonec\r\n".
// Clients skip fixed counts of bytes (16, 1, 9, 4) between the length and the picture, so the call
// position is always exactly one byte and the title never holds CR or LF (they are dropped).
QByteArray mjpegPart(const QByteArray& jpeg, char callLetter, QByteArrayView title);

} // namespace doorsim
