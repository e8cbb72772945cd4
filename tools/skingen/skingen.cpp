// qel-skingen <outdir>: draws every picture and sound of the QELPanel skin into <outdir>.
// The skin is plain vector drawing plus synthesised audio, so it is reproducible from this file alone.

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRadialGradient>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

namespace pal {
const QColor bgDeep(0x11, 0x16, 0x1d);
const QColor surfaceTop(0x3b, 0x47, 0x57);
const QColor surfaceBottom(0x2a, 0x33, 0x41);
const QColor border(0x50, 0x5e, 0x71);
const QColor text(0xe8, 0xee, 0xf4);
const QColor textMuted(0x93, 0xa1, 0xb1);
const QColor accent(0x3b, 0xa4, 0xf0);
const QColor accentDark(0x1d, 0x6f, 0xc2);
const QColor green(0x3d, 0xd0, 0x6a);
const QColor greenDark(0x1c, 0x95, 0x45);
const QColor amber(0xff, 0xb8, 0x3a);
const QColor amberDark(0xdc, 0x84, 0x0a);
const QColor red(0xea, 0x55, 0x55);
const QColor redDark(0xbf, 0x33, 0x38);
} // namespace pal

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

QImage canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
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

// ---------------------------------------------------------------------------------------------
// Buttons of the panel's bar

enum class Look
{
    Idle,
    Pressed,
    Ringing,
    Active,
    Passive
};

struct LookStyle
{
    QColor top, bottom, border, glyph, glow;
    bool raised;
};

LookStyle styleOf(Look look)
{
    switch (look) {
    case Look::Idle:
        return {pal::surfaceTop, pal::surfaceBottom, pal::border, pal::text, QColor(), true};
    case Look::Pressed:
        return {QColor(0x14, 0x1a, 0x22),
                QColor(0x22, 0x2a, 0x35),
                pal::accent,
                QColor(0xb9, 0xd8, 0xf2),
                QColor(),
                false};
    case Look::Ringing:
        return {pal::amber, pal::amberDark, QColor(0xff, 0xd8, 0x8a), QColor(0x3a, 0x23, 0x00), pal::amber,
                true};
    case Look::Active:
        return {pal::green, pal::greenDark, QColor(0x8a, 0xf0, 0xa8), QColor(0x06, 0x2a, 0x12), pal::green,
                true};
    case Look::Passive:
        return {QColor(0x1a, 0x2a, 0x23),
                QColor(0x16, 0x22, 0x1d),
                withAlpha(pal::green, 150),
                pal::green,
                QColor(),
                false};
    }
    return {};
}

// Draws the button body and returns the point where its content is centred.
QPointF drawButtonBody(QPainter& p, int w, int h, Look look)
{
    const LookStyle s = styleOf(look);
    const QRectF body(3, 2, w - 6, h - 6);
    const qreal radius = 8;

    if (s.glow.isValid()) {
        for (int i = 3; i >= 1; --i) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(s.glow, 70 - i * 18));
            p.drawRoundedRect(body.adjusted(-i, -i, i, i), radius + i, radius + i);
        }
    }
    if (s.raised) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 60));
        p.drawRoundedRect(body.translated(0, 2.5), radius, radius);
        p.setBrush(QColor(0, 0, 0, 110));
        p.drawRoundedRect(body.translated(0, 1.2), radius, radius);
    } else {
        // A light lip under a sunken key.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 22));
        p.drawRoundedRect(body.translated(0, 1), radius, radius);
    }

    QLinearGradient fill(body.topLeft(), body.bottomLeft());
    fill.setColorAt(0, s.top);
    fill.setColorAt(1, s.bottom);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(body, radius, radius);

    QPainterPath clip;
    clip.addRoundedRect(body, radius, radius);
    p.save();
    p.setClipPath(clip);
    if (look == Look::Ringing || look == Look::Active) {
        QRadialGradient shine(body.center() + QPointF(0, -body.height() * 0.35), body.width() * 0.6);
        shine.setColorAt(0, QColor(255, 255, 255, 90));
        shine.setColorAt(1, QColor(255, 255, 255, 0));
        p.setBrush(shine);
        p.drawRect(body);
    }
    if (!s.raised) {
        QLinearGradient inner(body.topLeft(), body.topLeft() + QPointF(0, 7));
        inner.setColorAt(0, QColor(0, 0, 0, 150));
        inner.setColorAt(1, QColor(0, 0, 0, 0));
        p.setBrush(inner);
        p.drawRect(body);
    }
    p.restore();

    if (s.raised) {
        QLinearGradient hl(body.topLeft(), body.bottomLeft());
        hl.setColorAt(0, QColor(255, 255, 255, look == Look::Idle ? 50 : 110));
        hl.setColorAt(0.45, QColor(255, 255, 255, 0));
        p.setPen(QPen(QBrush(hl), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(body.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1.5, radius - 1.5);
    }
    p.setPen(QPen(s.border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    QPointF centre = body.center();
    if (look == Look::Pressed)
        centre += QPointF(0, 1);
    return centre;
}

// An icon followed by a digit, centred as one group.
void iconWithDigit(QPainter& p, QPointF centre, qreal iconSize, const QString& digit, const QColor& c,
                   const std::function<void()>& icon)
{
    const QFont f = uiFont(17, true);
    const QFontMetricsF fm(f);
    const qreal gap = 5;
    const qreal digitW = fm.horizontalAdvance(digit);
    const qreal total = iconSize + gap + digitW;
    const qreal left = centre.x() - total / 2;
    inBox(p, QPointF(left + iconSize / 2, centre.y()), iconSize, icon);
    p.setFont(f);
    p.setPen(c);
    const qreal baseline = centre.y() + (fm.capHeight()) / 2;
    p.drawText(QPointF(left + iconSize + gap, baseline), digit);
}

using ButtonContent = std::function<void(QPainter&, QPointF centre, const QColor& glyph)>;

QImage button(int w, Look look, const ButtonContent& content)
{
    const int h = 41;
    QImage img = canvas(w, h);
    QPainter p(&img);
    smooth(p);
    const QPointF centre = drawButtonBody(p, w, h, look);
    content(p, centre, styleOf(look).glyph);
    return img;
}

ButtonContent stationContent(bool ringing)
{
    return [ringing](QPainter& p, QPointF c, const QColor& g) {
        inBox(p, c, 25, [&] {
            if (ringing) {
                ringArcs(p, g);
                p.translate(12, 11);
                p.rotate(-14);
                p.translate(-12, -11);
            }
            bellIcon(p, g);
        });
    };
}

ButtonContent cameraContent()
{
    return [](QPainter& p, QPointF c, const QColor& g) { inBox(p, c, 25, [&] { cameraIcon(p, g); }); };
}

ButtonContent phoneContent(bool waves)
{
    return [waves](QPainter& p, QPointF c, const QColor& g) {
        inBox(p, c, 28, [&] {
            if (waves) {
                callWaves(p, g);
                p.translate(-1.5, 1.5);
            }
            handsetIcon(p, g);
        });
    };
}

ButtonContent lockContent(int n, bool open)
{
    return [n, open](QPainter& p, QPointF c, const QColor& g) {
        iconWithDigit(p, c, 23, QString::number(n), g, [&] { padlockIcon(p, g, open); });
    };
}

ButtonContent doorContent(int n)
{
    return [n](QPainter& p, QPointF c, const QColor& g) {
        iconWithDigit(p, c, 23, QString::number(n), g, [&] { doorAjarIcon(p, g); });
    };
}

// ---------------------------------------------------------------------------------------------
// Application icon, title bar, button bar, no-video picture

void drawAppIcon(QPainter& p, const QRectF& r)
{
    const qreal s = r.width() / 256.0;
    p.save();
    p.translate(r.topLeft());
    p.scale(s, s);

    const QRectF tile(8, 8, 240, 240);
    QLinearGradient tg(tile.topLeft(), tile.bottomLeft());
    tg.setColorAt(0, QColor(0x34, 0x41, 0x52));
    tg.setColorAt(1, QColor(0x16, 0x1c, 0x24));
    p.setPen(Qt::NoPen);
    p.setBrush(tg);
    p.drawRoundedRect(tile, 54, 54);
    QRadialGradient halo(QPointF(128, 150), 120);
    halo.setColorAt(0, withAlpha(pal::accent, 70));
    halo.setColorAt(1, withAlpha(pal::accent, 0));
    p.setBrush(halo);
    p.drawRoundedRect(tile, 54, 54);
    p.setPen(QPen(QColor(255, 255, 255, 40), 3));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(tile.adjusted(1.5, 1.5, -1.5, -1.5), 52.5, 52.5);

    // The door station: camera at the top, speaker grille, call button at the bottom.
    const QRectF unit(76, 34, 104, 188);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawRoundedRect(unit.translated(0, 8), 26, 26);
    QLinearGradient ug(unit.topLeft(), unit.bottomRight());
    ug.setColorAt(0, QColor(0xf4, 0xf7, 0xfa));
    ug.setColorAt(1, QColor(0xc3, 0xcd, 0xd8));
    p.setBrush(ug);
    p.drawRoundedRect(unit, 26, 26);

    const QPointF lens(128, 80);
    p.setBrush(QColor(0x1b, 0x22, 0x2c));
    p.drawEllipse(lens, 25, 25);
    QRadialGradient lg(lens + QPointF(-4, -4), 16);
    lg.setColorAt(0, QColor(0x8f, 0xd0, 0xff));
    lg.setColorAt(0.5, pal::accent);
    lg.setColorAt(1, QColor(0x0d, 0x3a, 0x66));
    p.setBrush(lg);
    p.drawEllipse(lens, 13, 13);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(lens + QPointF(-5, -5), 3.5, 3.5);

    p.setBrush(QColor(0x7d, 0x8b, 0x9b));
    for (int row = 0; row < 3; ++row)
        p.drawRoundedRect(QRectF(100, 122 + row * 13, 56, 6), 3, 3);

    const QPointF call(128, 182);
    QRadialGradient cg(call + QPointF(0, -8), 26);
    cg.setColorAt(0, QColor(0x6c, 0xbd, 0xf7));
    cg.setColorAt(1, pal::accentDark);
    p.setBrush(cg);
    p.drawEllipse(call, 22, 22);
    inBox(p, call, 28, [&] { bellIcon(p, Qt::white); });
    p.restore();
}

QImage appIcon()
{
    QImage img = canvas(256, 256);
    QPainter p(&img);
    smooth(p);
    drawAppIcon(p, QRectF(0, 0, 256, 256));
    return img;
}

enum class TitleGlyph
{
    Check,
    Dash,
    Cross
};

void titleButton(QPainter& p, QPointF c, TitleGlyph glyph)
{
    const qreal r = 9;
    const bool close = glyph == TitleGlyph::Cross;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawEllipse(c + QPointF(0, 1), r, r);
    QLinearGradient g(c - QPointF(0, r), c + QPointF(0, r));
    g.setColorAt(0, close ? pal::red : QColor(0x47, 0x55, 0x67));
    g.setColorAt(1, close ? pal::redDark : QColor(0x2f, 0x39, 0x47));
    p.setBrush(g);
    p.drawEllipse(c, r, r);
    p.setPen(QPen(close ? QColor(0xf3, 0x8a, 0x8a) : QColor(0x62, 0x71, 0x85), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r - 0.5, r - 0.5);

    const QColor ink = close ? QColor(Qt::white) : pal::text;
    p.setPen(linePen(ink, 1.7));
    switch (glyph) {
    case TitleGlyph::Check: {
        QPainterPath tick;
        tick.moveTo(c + QPointF(-4, 0.2));
        tick.lineTo(c + QPointF(-1.2, 3));
        tick.lineTo(c + QPointF(4.2, -2.8));
        p.drawPath(tick);
        break;
    }
    case TitleGlyph::Dash:
        p.drawLine(c + QPointF(-4, 0), c + QPointF(4, 0));
        break;
    case TitleGlyph::Cross:
        p.drawLine(c + QPointF(-3.3, -3.3), c + QPointF(3.3, 3.3));
        p.drawLine(c + QPointF(-3.3, 3.3), c + QPointF(3.3, -3.3));
        break;
    }
}

// The three round buttons with their centres x0, x0 + 24 and x0 + 47, matching the hot spots for
// settings, minimise and close.
void titleButtons(QPainter& p, qreal x0, qreal y)
{
    titleButton(p, QPointF(x0, y), TitleGlyph::Check);
    titleButton(p, QPointF(x0 + 24, y), TitleGlyph::Dash);
    titleButton(p, QPointF(x0 + 47, y), TitleGlyph::Cross);
}

// The main window shows this picture moved by (-3, -1), so its visible band is x 3.., y 1..25.
QImage titleBar()
{
    const int w = 922, h = 26;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    smooth(p);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(0x2e, 0x38, 0x46));
    g.setColorAt(1, QColor(0x1d, 0x24, 0x2e));
    p.fillRect(img.rect(), g);
    p.fillRect(QRect(0, 1, w, 1), QColor(255, 255, 255, 28));
    p.fillRect(QRect(0, h - 1, w, 1), pal::bgDeep);

    drawAppIcon(p, QRectF(7, 3, 20, 20));

    const QFont f = uiFont(13, true);
    const QFontMetricsF fm(f);
    const qreal baseline = 13 + fm.capHeight() / 2;
    p.setFont(f);
    p.setPen(pal::accent);
    const QString qel = QStringLiteral("QEL");
    p.drawText(QPointF(32, baseline), qel);
    p.setPen(pal::text);
    p.drawText(QPointF(32 + fm.horizontalAdvance(qel), baseline), QStringLiteral("Panel"));

    titleButtons(p, 862.5, 13);
    p.end();
    return img.convertToFormat(QImage::Format_RGB32);
}

QImage titleButtonsAlone()
{
    QImage img = canvas(70, 26);
    QPainter p(&img);
    smooth(p);
    // Sits at y 0 of the title bar, one pixel above the background picture.
    titleButtons(p, 11.5, 12);
    return img;
}

QImage buttonBar()
{
    const int w = 459, h = 62;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    smooth(p);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(0x26, 0x2f, 0x3b));
    g.setColorAt(1, QColor(0x16, 0x1c, 0x24));
    p.fillRect(img.rect(), g);
    p.fillRect(QRect(0, 0, w, 1), pal::bgDeep);
    p.fillRect(QRect(0, 1, w, 1), QColor(255, 255, 255, 30));
    // A thin accent rule under the camera picture.
    QLinearGradient rule(0, 0, w, 0);
    rule.setColorAt(0, withAlpha(pal::accent, 0));
    rule.setColorAt(0.5, withAlpha(pal::accent, 150));
    rule.setColorAt(1, withAlpha(pal::accent, 0));
    p.fillRect(QRectF(40, 2, 384, 1), rule);
    p.end();
    return img.convertToFormat(QImage::Format_RGB32);
}

QImage noVideo()
{
    const int w = 384, h = 288;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    smooth(p);
    QRadialGradient g(QPointF(w / 2.0, h * 0.45), w * 0.65);
    g.setColorAt(0, QColor(0x24, 0x2d, 0x39));
    g.setColorAt(1, QColor(0x0f, 0x13, 0x19));
    p.fillRect(img.rect(), g);

    const QPointF c(w / 2.0, h / 2.0 - 18);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2a, 0x34, 0x41, 200));
    p.drawEllipse(c, 46, 46);
    const QColor bgAt(0x2a, 0x34, 0x41);
    inBox(p, c, 54, [&] { videoOffIcon(p, pal::textMuted, bgAt); });

    const QFont f = uiFont(16, false);
    p.setFont(f);
    p.setPen(pal::textMuted);
    p.drawText(QRectF(0, c.y() + 56, w, 24), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("No video"));
    p.end();
    return img.convertToFormat(QImage::Format_RGB32);
}

// ---------------------------------------------------------------------------------------------
// Sounds: 16-bit PCM, mono, 22050 Hz

constexpr int kRate = 22050;

bool writeWav(const QString& path, const std::vector<float>& samples)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray data;
    auto u32 = [&data](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data.append(char((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&data](uint16_t v) {
        data.append(char(v & 0xff));
        data.append(char(v >> 8));
    };
    const uint32_t bytes = uint32_t(samples.size() * 2);
    data.append("RIFF");
    u32(36 + bytes);
    data.append("WAVEfmt ");
    u32(16);
    u16(1); // PCM
    u16(1); // mono
    u32(kRate);
    u32(kRate * 2);
    u16(2);
    u16(16);
    data.append("data");
    u32(bytes);
    for (float s : samples)
        u16(uint16_t(int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f))));
    return f.write(data) == data.size();
}

std::vector<float> silence(double seconds)
{
    return std::vector<float>(size_t(std::lround(seconds * kRate)), 0.0f);
}

void normalise(std::vector<float>& s, float peak)
{
    float m = 0;
    for (float v : s)
        m = std::max(m, std::abs(v));
    if (m > 0)
        for (float& v : s)
            v *= peak / m;
}

// A struck chime: a few partials with exponential decay and a short fade-out so it ends at zero.
void addChime(std::vector<float>& out, double start, double freq, double length, double gain)
{
    struct Partial
    {
        double ratio, amp, tau;
    };
    const Partial partials[] = {{1.0, 1.0, 0.32}, {2.0, 0.32, 0.16}, {3.0, 0.12, 0.09}, {4.16, 0.06, 0.05}};
    const size_t first = size_t(start * kRate);
    const size_t n = size_t(length * kRate);
    for (size_t i = 0; i < n && first + i < out.size(); ++i) {
        const double t = double(i) / kRate;
        const double attack = std::min(1.0, t / 0.004);
        const double tail = std::min(1.0, (length - t) / 0.08);
        double v = 0;
        for (const Partial& pt : partials)
            v += pt.amp * std::exp(-t / pt.tau) * std::sin(2 * M_PI * freq * pt.ratio * t);
        out[first + i] += float(gain * attack * tail * v);
    }
}

// A sine tone with raised-cosine edges.
void addTone(std::vector<float>& out, double start, double freq, double length, double gain)
{
    const size_t first = size_t(start * kRate);
    const size_t n = size_t(length * kRate);
    const double edge = 0.012;
    for (size_t i = 0; i < n && first + i < out.size(); ++i) {
        const double t = double(i) / kRate;
        double env = 1;
        if (t < edge)
            env = 0.5 - 0.5 * std::cos(M_PI * t / edge);
        else if (length - t < edge)
            env = 0.5 - 0.5 * std::cos(M_PI * (length - t) / edge);
        const double v = std::sin(2 * M_PI * freq * t) + 0.15 * std::sin(4 * M_PI * freq * t);
        out[first + i] += float(gain * env * v);
    }
}

// Two chime strokes (G5, then E5) and a pause; 2 s in all, so that looping gives an even ring.
std::vector<float> ringSound()
{
    std::vector<float> s = silence(2.0);
    addChime(s, 0.00, 783.99, 0.80, 1.0);
    addChime(s, 0.45, 659.25, 1.00, 0.95);
    normalise(s, 0.6f);
    return s;
}

// Two short rising beeps confirming that a lock has opened.
std::vector<float> confirmSound()
{
    std::vector<float> s = silence(0.6);
    addTone(s, 0.02, 880.0, 0.16, 1.0);
    addTone(s, 0.24, 1318.5, 0.30, 1.0);
    normalise(s, 0.5f);
    return s;
}

// A shutter: two band-limited clicks (blades opening, then closing) with a little body thump.
std::vector<float> shutterSound()
{
    std::vector<float> s = silence(0.3);
    uint32_t state = 0x2545f491u;
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return float(state) / float(UINT32_MAX) * 2.0f - 1.0f;
    };
    auto click = [&](double start, double gain, double tau, double thumpHz) {
        const size_t first = size_t(start * kRate);
        float low = 0, prev = 0;
        for (size_t i = 0; first + i < s.size() && i < size_t(0.06 * kRate); ++i) {
            const double t = double(i) / kRate;
            low += 0.8f * (noise() - low); // take the edge off the hiss
            const float band = low - prev * 0.6f;
            prev = low;
            const double env = std::exp(-t / tau);
            const double thump = 0.25 * std::exp(-t / 0.012) * std::sin(2 * M_PI * thumpHz * t);
            s[first + i] += float(gain * (env * band + thump));
        }
    };
    click(0.005, 1.0, 0.004, 170);
    click(0.105, 0.8, 0.006, 140);
    normalise(s, 0.55f);
    return s;
}

// ---------------------------------------------------------------------------------------------

bool savePng(const QDir& dir, const QString& name, const QImage& img, bool& ok)
{
    const QString path = dir.filePath(name);
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "qel-skingen: cannot write %s\n", qPrintable(path));
        ok = false;
        return false;
    }
    std::printf("%-48s %4d x %-4d\n", qPrintable(name), img.width(), img.height());
    return true;
}

void saveWav(const QDir& dir, const QString& name, const std::vector<float>& samples, bool& ok)
{
    const QString path = dir.filePath(name);
    if (!writeWav(path, samples)) {
        std::fprintf(stderr, "qel-skingen: cannot write %s\n", qPrintable(path));
        ok = false;
        return;
    }
    std::printf("%-48s %.2f s\n", qPrintable(name), double(samples.size()) / kRate);
}

bool loadFonts()
{
    const QString dir = QStringLiteral("/usr/share/fonts/truetype/dejavu/");
    bool found = true;
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
        if (QFontDatabase::addApplicationFont(dir + QLatin1String(file)) < 0) {
            std::fprintf(stderr, "qel-skingen: cannot load %s%s (package fonts-dejavu-core)\n",
                         qPrintable(dir), file);
            found = false;
        }
    }
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel-skingen <outdir>\n");
        return 2;
    }
    if (!loadFonts())
        return 1;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "qel-skingen: cannot create %s\n", argv[1]);
        return 1;
    }

    bool ok = true;
    savePng(dir, QStringLiteral("titlebar.png"), titleBar(), ok);
    savePng(dir, QStringLiteral("tlacitka.png"), titleButtonsAlone(), ok);
    savePng(dir, QStringLiteral("qelpanel.png"), appIcon(), ok);
    savePng(dir, QStringLiteral("pozadi_male.png"), buttonBar(), ok);
    savePng(dir, QStringLiteral("camera_not present.png"), noVideo(), ok);

    savePng(dir, QStringLiteral("button_U01_male.png"), button(85, Look::Idle, stationContent(false)), ok);
    savePng(dir, QStringLiteral("button_U01_male_zvoni.png"), button(85, Look::Ringing, stationContent(true)),
            ok);
    savePng(dir, QStringLiteral("button_fotak_maly.png"), button(62, Look::Idle, cameraContent()), ok);
    savePng(dir, QStringLiteral("button_fotak_maly_foti.png"), button(62, Look::Pressed, cameraContent()),
            ok);
    savePng(dir, QStringLiteral("button_telefon_maly.png"), button(82, Look::Idle, phoneContent(false)), ok);
    savePng(dir, QStringLiteral("button_telefon_maly_zvoni_odchozi_hovor.png"),
            button(82, Look::Ringing, phoneContent(true)), ok);
    savePng(dir, QStringLiteral("button_telefon_maly_zvoni_prichozi_hovor.png"),
            button(82, Look::Active, phoneContent(false)), ok);
    for (int n : {1, 2}) {
        const QString lock = QStringLiteral("button_zamek%1_maly").arg(n);
        savePng(dir, lock + QStringLiteral(".png"), button(90, Look::Idle, lockContent(n, false)), ok);
        savePng(dir, lock + QStringLiteral("_otevreny.png"), button(90, Look::Active, lockContent(n, true)),
                ok);
        savePng(dir, QStringLiteral("button_dvere%1_otevrene_pasivni.png").arg(n),
                button(90, Look::Passive, doorContent(n)), ok);
    }

    saveWav(dir, QStringLiteral("ring.wav"), ringSound(), ok);
    saveWav(dir, QStringLiteral("dialtone.wav"), confirmSound(), ok);
    saveWav(dir, QStringLiteral("camera1.wav"), shutterSound(), ok);
    return ok ? 0 : 1;
}
