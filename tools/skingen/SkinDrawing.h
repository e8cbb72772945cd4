// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>

#include <functional>

// The skin's palette and its drawing primitives and icons, all drawn into a 24 x 24 box.
namespace skin {

namespace pal {
inline const QColor bgDeep(0x11, 0x16, 0x1d);
inline const QColor surfaceTop(0x3b, 0x47, 0x57);
inline const QColor surfaceBottom(0x2a, 0x33, 0x41);
inline const QColor border(0x50, 0x5e, 0x71);
inline const QColor text(0xe8, 0xee, 0xf4);
inline const QColor textMuted(0x93, 0xa1, 0xb1);
inline const QColor accent(0x3b, 0xa4, 0xf0);
inline const QColor accentDark(0x1d, 0x6f, 0xc2);
inline const QColor green(0x3d, 0xd0, 0x6a);
inline const QColor greenDark(0x1c, 0x95, 0x45);
inline const QColor amber(0xff, 0xb8, 0x3a);
inline const QColor amberDark(0xdc, 0x84, 0x0a);
inline const QColor red(0xea, 0x55, 0x55);
inline const QColor redDark(0xbf, 0x33, 0x38);
} // namespace pal

QColor withAlpha(QColor c, int alpha);
QFont uiFont(qreal px, bool bold);
// Pictures are drawn at this many device pixels per logical pixel (1, or 2 for the "@2x" pictures).
void setScale(int scale);
int scale();
// A transparent picture of w x h logical pixels at the current scale.
QImage canvas(int w, int h);
void smooth(QPainter& p);
void inBox(QPainter& p, QPointF centre, qreal size, const std::function<void()>& draw);
QPen linePen(const QColor& c, qreal width);
void bellIcon(QPainter& p, const QColor& c);
void ringArcs(QPainter& p, const QColor& c);
void cameraIcon(QPainter& p, const QColor& c);
QPainterPath handsetPath();
void handsetIcon(QPainter& p, const QColor& c);
void callWaves(QPainter& p, const QColor& c);
void padlockIcon(QPainter& p, const QColor& c, bool open);
void doorAjarIcon(QPainter& p, const QColor& c);
void videoOffIcon(QPainter& p, const QColor& c, const QColor& background);

} // namespace skin
