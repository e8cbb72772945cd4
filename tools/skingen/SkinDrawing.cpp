// SPDX-License-Identifier: GPL-3.0-or-later
#include "SkinDrawing.h"

#include <QFontDatabase>
#include <QPainterPathStroker>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace skin {

QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

QFont uiFont(qreal px, bool bold)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(qRound(px));
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

namespace {
int gScale = 1;
}

void setScale(int scale)
{
    gScale = scale;
}

int scale()
{
    return gScale;
}

QImage canvas(int w, int h)
{
    // Drawn in logical pixels: a painter on a picture with a device pixel ratio scales every stroke, text and
    // gradient to the picture's own pixels, so the 2x picture is drawn, not enlarged.
    QImage img(w * gScale, h * gScale, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(gScale);
    img.fill(Qt::transparent);
    return img;
}

void smooth(QPainter& p)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
}

// Icons are drawn as line art in a 24 x 24 design box that is mapped onto the target square.
void inBox(QPainter& p, QPointF centre, qreal size, const std::function<void()>& draw)
{
    p.save();
    p.translate(centre);
    p.scale(size / 24.0, size / 24.0);
    p.translate(-12, -12);
    draw();
    p.restore();
}

QPen linePen(const QColor& c, qreal width)
{
    QPen pen(c, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

void bellIcon(QPainter& p, const QColor& c)
{
    QPainterPath body;
    body.moveTo(6, 17);
    body.lineTo(6, 11.5);
    body.cubicTo(6, 7.6, 8.6, 5, 12, 5);
    body.cubicTo(15.4, 5, 18, 7.6, 18, 11.5);
    body.lineTo(18, 17);
    body.moveTo(4.2, 17.2);
    body.lineTo(19.8, 17.2);
    body.moveTo(12, 3.2);
    body.lineTo(12, 5);
    p.setPen(linePen(c, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);
    QPainterPath clapper;
    clapper.moveTo(9.8, 20);
    clapper.cubicTo(10.3, 21.6, 13.7, 21.6, 14.2, 20);
    p.drawPath(clapper);
}

// Sound arcs on both sides of a ringing bell, centred on the bell's dome.
void ringArcs(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 2));
    p.setBrush(Qt::NoBrush);
    for (qreal r : {11.0, 15.0}) {
        QRectF box(12 - r, 12 - r, 2 * r, 2 * r);
        p.drawArc(box, (180 - 28) * 16, 56 * 16);
        p.drawArc(box, -28 * 16, 56 * 16);
    }
}

void cameraIcon(QPainter& p, const QColor& c)
{
    QPainterPath body;
    body.moveTo(3, 9.5);
    body.quadTo(3, 7.5, 5, 7.5);
    body.lineTo(8, 7.5);
    body.lineTo(9.6, 5);
    body.lineTo(14.4, 5);
    body.lineTo(16, 7.5);
    body.lineTo(19, 7.5);
    body.quadTo(21, 7.5, 21, 9.5);
    body.lineTo(21, 17);
    body.quadTo(21, 19, 19, 19);
    body.lineTo(5, 19);
    body.quadTo(3, 19, 3, 17);
    body.closeSubpath();
    p.setPen(linePen(c, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(body);
    p.drawEllipse(QPointF(12, 13.2), 3.5, 3.5);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(17.6, 10.3), 0.9, 0.9);
}

// A handset as a filled silhouette: two cups joined by a curved grip, lying diagonally with the
// earpiece at the upper left.
QPainterPath handsetPath()
{
    QPainterPath grip;
    grip.moveTo(-7.2, 0.8);
    grip.cubicTo(-4.5, -4.3, 4.5, -4.3, 7.2, 0.8);
    QPainterPathStroker stroker;
    stroker.setWidth(3.6);
    stroker.setCapStyle(Qt::FlatCap);
    QPainterPath shape = stroker.createStroke(grip);
    QPainterPath cups;
    cups.addRoundedRect(QRectF(-10.2, -0.6, 6.4, 4.6), 1.8, 1.8);
    cups.addRoundedRect(QRectF(3.8, -0.6, 6.4, 4.6), 1.8, 1.8);
    shape = shape.united(cups).simplified();
    QTransform t;
    t.translate(12, 12.5);
    t.rotate(-135);
    return t.map(shape);
}

void handsetIcon(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(handsetPath());
}

void callWaves(QPainter& p, const QColor& c)
{
    p.setPen(linePen(c, 2));
    p.setBrush(Qt::NoBrush);
    const QPointF o(13.5, 10.5);
    for (qreal r : {5.5, 9.5})
        p.drawArc(QRectF(o.x() - r, o.y() - r, 2 * r, 2 * r), 8 * 16, 74 * 16);
}

void padlockIcon(QPainter& p, const QColor& c, bool open)
{
    QPainterPath shackle;
    if (open) {
        shackle.moveTo(8, 11);
        shackle.lineTo(8, 6.5);
        shackle.arcTo(QRectF(8, 2.5, 8, 8), 180, -180);
        shackle.lineTo(16, 7.8);
    } else {
        shackle.moveTo(8, 11);
        shackle.lineTo(8, 8);
        shackle.arcTo(QRectF(8, 4, 8, 8), 180, -180);
        shackle.lineTo(16, 11);
    }
    p.setPen(linePen(c, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shackle);
    p.drawRoundedRect(QRectF(5, 11, 14, 10), 2, 2);
    p.setPen(linePen(c, 1.8));
    p.drawLine(QPointF(12, 15.2), QPointF(12, 17.2));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(12, 15), 1.4, 1.4);
}

void doorAjarIcon(QPainter& p, const QColor& c)
{
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(c, 2));
    QPainterPath frame;
    frame.moveTo(5, 21);
    frame.lineTo(5, 3);
    frame.lineTo(19, 3);
    frame.lineTo(19, 21);
    p.drawPath(frame);
    p.drawLine(QPointF(3, 21), QPointF(21, 21));
    // The leaf swings toward the viewer, so it looks narrower and taller than the opening.
    QPolygonF leaf({QPointF(5, 3), QPointF(13, 4.8), QPointF(13, 22.8), QPointF(5, 21)});
    p.setBrush(withAlpha(c, 110));
    p.drawPolygon(leaf);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QPointF(11, 13.2), 1.2, 1.2);
}

void videoOffIcon(QPainter& p, const QColor& c, const QColor& background)
{
    QPainterPath cam;
    cam.addRoundedRect(QRectF(2, 7, 14, 11), 2.2, 2.2);
    cam.moveTo(16, 10.8);
    cam.lineTo(22, 7.6);
    cam.lineTo(22, 17.4);
    cam.lineTo(16, 14.2);
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(c, 1.6));
    p.drawPath(cam);
    // The slash cuts through the camera, with a gap in the background colour on either side.
    p.setPen(linePen(background, 4.2));
    p.drawLine(QPointF(3, 3), QPointF(21, 21));
    p.setPen(linePen(c, 1.6));
    p.drawLine(QPointF(3, 3), QPointF(21, 21));
}

} // namespace skin
