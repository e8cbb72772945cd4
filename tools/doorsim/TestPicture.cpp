// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/TestPicture.h"

#include <QBuffer>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>

namespace doorsim {

namespace {

// Fills the fixed part of the picture: the top two thirds hold seven vertical colour bars, the
// next twelfth a black-to-white ramp, and the rest a dark strip that lies behind the clock and
// frame number. For h = 288: bars 0..192, ramp 192..216, dark strip 216..288, which is exactly
// where renderJpeg's infoBox starts.
QImage drawBackground(QSize size)
{
    QImage img(size, QImage::Format_RGB32);
    QPainter p(&img);
    const QColor bars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                           {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
    const int w = size.width(), h = size.height();
    const int barsBottom = h * 2 / 3;
    for (int i = 0; i < 7; ++i) {
        // Each edge is computed from the full width, so the seven bars always add up to w even
        // when w is not divisible by 7. For w = 384 the edges are 0, 54, 109, 164, 219, 274, 329,
        // 384.
        const int x0 = w * i / 7, x1 = w * (i + 1) / 7;
        p.fillRect(x0, 0, x1 - x0, barsBottom, bars[i]);
    }
    QLinearGradient ramp(0, 0, w, 0);
    ramp.setColorAt(0, Qt::black);
    ramp.setColorAt(1, Qt::white);
    const int rampBottom = h * 3 / 4;
    p.fillRect(0, barsBottom, w, rampBottom - barsBottom, ramp);
    p.fillRect(0, rampBottom, w, h - rampBottom, QColor(16, 16, 24));
    return img;
}

} // namespace

TestPicture::TestPicture(QSize size, const QString& stationName, int jpegQuality)
    : background_(drawBackground(size)), frame_(size, QImage::Format_RGB32), name_(stationName),
      quality_(jpegQuality)
{
    bigFont_.setFamily("DejaVu Sans");
    bigFont_.setBold(true);
    // Text sizes follow the picture height, with 8 px as the floor. For h = 288 the name is 28 px
    // and the info line is 20 px (288 / 14 rounded down).
    bigFont_.setPixelSize(std::max(8, size.height() / 10));
    smallFont_.setFamily("DejaVu Sans Mono");
    smallFont_.setPixelSize(std::max(8, size.height() / 14));
}

QByteArray TestPicture::renderJpeg(quint64 frameNumber, const QDateTime& now, char callLetter)
{
    const int w = frame_.width(), h = frame_.height();
    // Restores the bars by a raw byte copy, which wipes the previous frame's texts. This relies on
    // frame_ and background_ having the same size and Format_RGB32, so their byte counts and line
    // layout match.
    std::copy_n(background_.constBits(), background_.sizeInBytes(), frame_.bits());
    {
        // The painter lives in its own scope, so painting is finished before the frame is encoded
        // below.
        QPainter p(&frame_);
        p.setRenderHint(QPainter::TextAntialiasing);

        const QRect nameBox(0, h / 12, w, h / 6);
        p.fillRect(nameBox, QColor(0, 0, 0, 160));
        p.setPen(Qt::white);
        p.setFont(bigFont_);
        p.drawText(nameBox, Qt::AlignCenter, name_);

        // 'O' gives an amber RINGING box and 'I' a green IN CALL box. Any other letter draws no
        // box.
        const QString callText = callLetter == 'O'   ? QStringLiteral("RINGING")
                                 : callLetter == 'I' ? QStringLiteral("IN CALL")
                                                     : QString();
        if (!callText.isEmpty()) {
            const QRect callBox(w / 4, h * 2 / 5, w / 2, h / 6);
            p.fillRect(callBox, callLetter == 'O' ? QColor(220, 120, 0) : QColor(0, 150, 60));
            p.drawText(callBox, Qt::AlignCenter, callText);
        }

        p.setFont(smallFont_);
        const QRect infoBox(w / 40, h * 3 / 4, w - w / 20, h / 4);
        p.drawText(infoBox, Qt::AlignLeft | Qt::AlignVCenter, now.toString("yyyy-MM-dd hh:mm:ss.zzz"));
        p.drawText(infoBox, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("#%1").arg(frameNumber));
    }
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // The save result is not checked. main refuses to start when Qt has no JPEG writer.
    frame_.save(&buffer, "JPG", quality_);
    return jpeg;
}

} // namespace doorsim
