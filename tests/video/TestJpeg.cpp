// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestJpeg.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

namespace videotest {

// The lower band starts at height / 2 and takes the remaining rows, so an odd height gives it the
// extra row: a height of 241 paints 120 rows of top and 121 of bottom.
QByteArray MakeJpeg(QSize size, QColor top, QColor bottom, bool grey, int quality)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.fillRect(0, 0, size.width(), size.height() / 2, top);
    painter.fillRect(0, size.height() / 2, size.width(), size.height() - size.height() / 2, bottom);
    painter.end();
    // The conversion comes after painting, so both bands are already in place when the colour
    // channels are dropped.
    if (grey)
        image = image.convertToFormat(QImage::Format_Grayscale8);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", quality);
    return bytes;
}

QByteArray WithTrailer(const QByteArray& jpeg)
{
    return jpeg + "\r\n--tojekonec\r\n";
}

} // namespace videotest
