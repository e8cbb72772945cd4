// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QColor>
#include <QSize>

// JPEG pictures for the video tests, made with Qt's encoder.
namespace videotest {

// A picture whose upper half has one colour and lower half another; grey makes a one-channel JPEG.
QByteArray MakeJpeg(QSize size, QColor top, QColor bottom, bool grey = false, int quality = 90);

// The picture as the video client keeps it: the JPEG bytes followed by the stream trailer.
QByteArray WithTrailer(const QByteArray& jpeg);

} // namespace videotest
