// SPDX-License-Identifier: GPL-3.0-or-later
// qel-skingen <outdir>: draws every picture (at 1x, and at 2x as "<name>@2x.png") and sound of the QELPanel
// skin into <outdir>.
// The skin is plain vector drawing plus synthesised audio, so it is reproducible from this file alone.

#include "SkinDrawing.h"
#include "SkinSounds.h"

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

using namespace skin;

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

// An invalid glow colour means no glow. raised chooses between a drop shadow with a highlight rim
// and a sunken lip with an inner shade.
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
    // Reached only for a value outside the enum; every colour in the result is invalid.
    return {};
}

// Draws the button body and returns the point where its content is centred.
QPointF drawButtonBody(QPainter& p, int w, int h, Look look)
{
    const LookStyle s = styleOf(look);
    // The body is inset 3 px at the sides and 2 px at the top, leaving room below for the shadow.
    // For h = 41 the body spans y 2..37, and the shadow shifted by 2.5 reaches 39.5.
    const QRectF body(3, 2, w - 6, h - 6);
    const qreal radius = 8;

    if (s.glow.isValid()) {
        // Three rings with alphas 16, 34 and 52 from the outside in, drawn before the body so the
        // body covers their inner part.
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

    // Clips the shine and the inner shade to the rounded body, so neither spills past its corners.
    QPainterPath clip;
    clip.addRoundedRect(body, radius, radius);
    p.save();
    p.setClipPath(clip);
    if (look == Look::Ringing || look == Look::Active) {
        // The shine is centred 35% of the body height above its middle, so the top of the key is
        // lit.
        QRadialGradient shine(body.center() + QPointF(0, -body.height() * 0.35), body.width() * 0.6);
        shine.setColorAt(0, QColor(255, 255, 255, 90));
        shine.setColorAt(1, QColor(255, 255, 255, 0));
        p.setBrush(shine);
        p.drawRect(body);
    }
    if (!s.raised) {
        // A sunken key darkens its top 7 px.
        QLinearGradient inner(body.topLeft(), body.topLeft() + QPointF(0, 7));
        inner.setColorAt(0, QColor(0, 0, 0, 150));
        inner.setColorAt(1, QColor(0, 0, 0, 0));
        p.setBrush(inner);
        p.drawRect(body);
    }
    p.restore();

    if (s.raised) {
        QLinearGradient hl(body.topLeft(), body.bottomLeft());
        // The rim highlight is fainter on the grey idle key than on the coloured ones.
        hl.setColorAt(0, QColor(255, 255, 255, look == Look::Idle ? 50 : 110));
        hl.setColorAt(0.45, QColor(255, 255, 255, 0));
        p.setPen(QPen(QBrush(hl), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(body.adjusted(1.5, 1.5, -1.5, -1.5), radius - 1.5, radius - 1.5);
    }
    p.setPen(QPen(s.border, 1));
    p.setBrush(Qt::NoBrush);
    // The 1 px border sits half a pixel inside the body, so it lands on whole pixels at 1x.
    p.drawRoundedRect(body.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);

    QPointF centre = body.center();
    // The content of a pressed key moves down 1 px along with the sunken look.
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
    // The icon and digit are centred as one group. With a 23 px icon, a 5 px gap and an 11 px
    // digit, the total is 39 and the icon box starts 19.5 left of centre.
    const qreal total = iconSize + gap + digitW;
    const qreal left = centre.x() - total / 2;
    inBox(p, QPointF(left + iconSize / 2, centre.y()), iconSize, icon);
    p.setFont(f);
    p.setPen(c);
    // Putting the baseline half the cap height below the centre centres the digit vertically.
    const qreal baseline = centre.y() + (fm.capHeight()) / 2;
    p.drawText(QPointF(left + iconSize + gap, baseline), digit);
}

using ButtonContent = std::function<void(QPainter&, QPointF centre, const QColor& glyph)>;

QImage button(int w, Look look, const ButtonContent& content)
{
    // Every bar button is 41 px high; only the width varies with its content.
    const int h = 41;
    QImage img = canvas(w, h);
    QPainter p(&img);
    smooth(p);
    const QPointF centre = drawButtonBody(p, w, h, look);
    // The content takes its glyph colour from the look, so one content function serves all looks.
    content(p, centre, styleOf(look).glyph);
    return img;
}

ButtonContent stationContent(bool ringing)
{
    return [ringing](QPainter& p, QPointF c, const QColor& g) {
        inBox(p, c, 25, [&] {
            // The arcs are drawn first, and only the bell is then tilted by -14° about (12, 11).
            // inBox restores the painter afterwards, so the tilt goes no further.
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
                // With the waves shown, the handset moves 1.5 left and down to make room at the
                // upper right.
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
    // Drawn in a 256-unit design square that is scaled to r. The same code makes the 256 px icon
    // and the 20 px title-bar icon (scale 0.078).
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
    // The station's shadow is the same rounded shape shifted 8 units down.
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
    // Three grille slots at y 122, 135 and 148.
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
    // A 256 × 256 logical picture, which is 512 px wide at scale 2.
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
    Cross,
    Clock
};

void titleButton(QPainter& p, QPointF c, TitleGlyph glyph)
{
    const qreal r = 9;
    // Only the close button is red, with a white mark; the others are grey.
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
    case TitleGlyph::Clock:
        p.setPen(linePen(ink, 1.3));
        p.drawEllipse(c, 4.6, 4.6);
        p.setPen(linePen(ink, 1.5));
        p.drawLine(c, c + QPointF(0, -3));
        p.drawLine(c, c + QPointF(2.2, 1.2));
        break;
    }
}

// The three round buttons with their centres x0, x0 + 24 and x0 + 47, matching the hot spots for
// settings, minimise and close.
void titleButtons(QPainter& p, qreal x0, qreal y)
{
    // The centres are 24 and then 23 apart.
    titleButton(p, QPointF(x0, y), TitleGlyph::Check);
    titleButton(p, QPointF(x0 + 24, y), TitleGlyph::Dash);
    titleButton(p, QPointF(x0 + 47, y), TitleGlyph::Cross);
}

// The main window shows this picture moved by (-3, -1), so its visible band is x 3.., y 1..25.
QImage titleBar()
{
    const int w = 922, h = 26;
    QImage img = canvas(w, h);
    QPainter p(&img);
    smooth(p);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(0x2e, 0x38, 0x46));
    g.setColorAt(1, QColor(0x1d, 0x24, 0x2e));
    p.fillRect(QRect(0, 0, w, h), g);
    p.fillRect(QRect(0, 1, w, 1), QColor(255, 255, 255, 28));
    p.fillRect(QRect(0, h - 1, w, 1), pal::bgDeep);

    // The app icon drawn at 20 px, filling y 3..23 of the 26 px bar.
    drawAppIcon(p, QRectF(7, 3, 20, 20));

    const QFont f = uiFont(13, true);
    const QFontMetricsF fm(f);
    // The text is centred on y 13, the middle of the bar.
    const qreal baseline = 13 + fm.capHeight() / 2;
    p.setFont(f);
    p.setPen(pal::accent);
    const QString qel = QStringLiteral("QEL");
    p.drawText(QPointF(32, baseline), qel);
    p.setPen(pal::text);
    // "Panel" starts at the end of "QEL", so the two colours read as one word.
    p.drawText(QPointF(32 + fm.horizontalAdvance(qel), baseline), QStringLiteral("Panel"));

    // The button centres fall at 862.5, 886.5 and 909.5.
    titleButtons(p, 862.5, 13);
    // The painter is ended before the conversion, which drops the alpha channel since the gradient
    // covers every pixel.
    p.end();
    return img.convertToFormat(QImage::Format_RGB32);
}

// The history button, left of the three: the title bar's background with one round button, shown at
// x 823 .. 847 of the window's title bar.
QImage historyTitleButton()
{
    const int w = 24, h = 26;
    QImage img = canvas(w, h);
    QPainter p(&img);
    smooth(p);
    // Same gradient and lines as titleBar, so the picture blends into the bar around it.
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(0x2e, 0x38, 0x46));
    g.setColorAt(1, QColor(0x1d, 0x24, 0x2e));
    p.fillRect(QRect(0, 0, w, h), g);
    p.fillRect(QRect(0, 1, w, 1), QColor(255, 255, 255, 28));
    p.fillRect(QRect(0, h - 1, w, 1), pal::bgDeep);
    titleButton(p, QPointF(12.5, 13), TitleGlyph::Clock);
    p.end();
    return img.convertToFormat(QImage::Format_RGB32);
}

QImage titleButtonsAlone()
{
    // Stays ARGB with a transparent background, so only the three buttons cover what lies under
    // them.
    QImage img = canvas(70, 26);
    QPainter p(&img);
    smooth(p);
    // Sits at y 0 of the title bar, one pixel above the background picture.
    titleButtons(p, 11.5, 12);
    // The centres here are 11.5, 35.5 and 58.5, 851 px to the left of those in titleBar.
    return img;
}

QImage buttonBar()
{
    const int w = 459, h = 62;
    QImage img = canvas(w, h);
    QPainter p(&img);
    smooth(p);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, QColor(0x26, 0x2f, 0x3b));
    g.setColorAt(1, QColor(0x16, 0x1c, 0x24));
    p.fillRect(QRect(0, 0, w, h), g);
    // A dark line on top and a faint highlight under it separate the bar from what lies above.
    p.fillRect(QRect(0, 0, w, 1), pal::bgDeep);
    p.fillRect(QRect(0, 1, w, 1), QColor(255, 255, 255, 30));
    // A thin accent rule under the camera picture.
    QLinearGradient rule(0, 0, w, 0);
    rule.setColorAt(0, withAlpha(pal::accent, 0));
    rule.setColorAt(0.5, withAlpha(pal::accent, 150));
    rule.setColorAt(1, withAlpha(pal::accent, 0));
    // The rule is 384 px wide, the width of the no-video picture, and fades out at both ends.
    p.fillRect(QRectF(40, 2, 384, 1), rule);
    p.end();
    return img.convertToFormat(QImage::Format_RGB32);
}

QImage noVideo()
{
    const int w = 384, h = 288;
    QImage img = canvas(w, h);
    QPainter p(&img);
    smooth(p);
    QRadialGradient g(QPointF(w / 2.0, h * 0.45), w * 0.65);
    g.setColorAt(0, QColor(0x24, 0x2d, 0x39));
    g.setColorAt(1, QColor(0x0f, 0x13, 0x19));
    p.fillRect(QRect(0, 0, w, h), g);

    // The icon disc sits 18 px above the middle to leave room for the text below.
    const QPointF c(w / 2.0, h / 2.0 - 18);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2a, 0x34, 0x41, 200));
    p.drawEllipse(c, 46, 46);
    // The disc's colour without its alpha, used for the gaps beside the slash.
    const QColor bgAt(0x2a, 0x34, 0x41);
    inBox(p, c, 54, [&] { videoOffIcon(p, pal::textMuted, bgAt); });

    const QFont f = uiFont(16, false);
    p.setFont(f);
    p.setPen(pal::textMuted);
    // The text starts 56 px below the disc centre, 10 px under its 46 px radius.
    p.drawText(QRectF(0, c.y() + 56, w, 24), Qt::AlignHCenter | Qt::AlignTop, QStringLiteral("No video"));
    p.end();
    return img.convertToFormat(QImage::Format_RGB32);
}

// ---------------------------------------------------------------------------------------------

bool savePng(const QDir& dir, const QString& suffix, QString name, const QImage& img, bool& ok)
{
    name.insert(name.lastIndexOf(QLatin1Char('.')), suffix);
    const QString path = dir.filePath(name);
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "qel-skingen: cannot write %s\n", qPrintable(path));
        // A failure is reported and recorded in ok, but the caller carries on with the other
        // files.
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
    // The length is printed in seconds: 44100 samples show as 2.00 s.
    std::printf("%-48s %.2f s\n", qPrintable(name), double(samples.size()) / kRate);
}

bool loadFonts()
{
    // uiFont asks for DejaVu Sans in both regular and bold, so both files are loaded from this
    // fixed directory.
    const QString dir = QStringLiteral("/usr/share/fonts/truetype/dejavu/");
    bool found = true;
    for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf"}) {
        // addApplicationFont returns -1 when a file cannot be loaded. Every missing file is
        // reported before giving up.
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
    // Created before anything else, because fonts and text drawing need a running QGuiApplication.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qel-skingen <outdir>\n");
        return 2;
    }
    if (!loadFonts())
        return 1;
    QDir dir(QString::fromLocal8Bit(argv[1]));
    // mkpath(".") creates the directory with any missing parents and also succeeds when it already
    // exists.
    if (!dir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "qel-skingen: cannot create %s\n", argv[1]);
        return 1;
    }

    bool ok = true;
    // Each picture at 1x and, as "<name>@2x.png", at 2x for screens of a device pixel ratio of 2.
    for (int s : {1, 2}) {
        // setScale changes the global factor that canvas reads, so every picture made in this pass
        // is sized at s.
        setScale(s);
        // Empty at 1x and "@2x" at 2x.
        const QString suffix = s == 1 ? QString() : QStringLiteral("@%1x").arg(s);
        savePng(dir, suffix, QStringLiteral("titlebar.png"), titleBar(), ok);
        savePng(dir, suffix, QStringLiteral("tlacitka.png"), titleButtonsAlone(), ok);
        savePng(dir, suffix, QStringLiteral("titlebutton_history.png"), historyTitleButton(), ok);
        savePng(dir, suffix, QStringLiteral("qelpanel.png"), appIcon(), ok);
        savePng(dir, suffix, QStringLiteral("pozadi_male.png"), buttonBar(), ok);
        savePng(dir, suffix, QStringLiteral("camera_not present.png"), noVideo(), ok);

        savePng(dir, suffix, QStringLiteral("button_U01_male.png"),
                button(85, Look::Idle, stationContent(false)), ok);
        savePng(dir, suffix, QStringLiteral("button_U01_male_zvoni.png"),
                button(85, Look::Ringing, stationContent(true)), ok);
        savePng(dir, suffix, QStringLiteral("button_fotak_maly.png"), button(62, Look::Idle, cameraContent()),
                ok);
        savePng(dir, suffix, QStringLiteral("button_fotak_maly_foti.png"),
                button(62, Look::Pressed, cameraContent()), ok);
        savePng(dir, suffix, QStringLiteral("button_telefon_maly.png"),
                button(82, Look::Idle, phoneContent(false)), ok);
        savePng(dir, suffix, QStringLiteral("button_telefon_maly_zvoni_odchozi_hovor.png"),
                button(82, Look::Ringing, phoneContent(true)), ok);
        savePng(dir, suffix, QStringLiteral("button_telefon_maly_zvoni_prichozi_hovor.png"),
                button(82, Look::Active, phoneContent(false)), ok);
        // Locks 1 and 2 each get a closed, an open and a door-open picture.
        for (int n : {1, 2}) {
            const QString lock = QStringLiteral("button_zamek%1_maly").arg(n);
            savePng(dir, suffix, lock + QStringLiteral(".png"), button(90, Look::Idle, lockContent(n, false)),
                    ok);
            savePng(dir, suffix, lock + QStringLiteral("_otevreny.png"),
                    button(90, Look::Active, lockContent(n, true)), ok);
            savePng(dir, suffix, QStringLiteral("button_dvere%1_otevrene_pasivni.png").arg(n),
                    button(90, Look::Passive, doorContent(n)), ok);
        }
    }
    // Restores the default, so later drawing is at 1x.
    setScale(1);

    // Sounds do not depend on the scale, so each is written once.
    saveWav(dir, QStringLiteral("ring.wav"), ringSound(), ok);
    saveWav(dir, QStringLiteral("dialtone.wav"), confirmSound(), ok);
    saveWav(dir, QStringLiteral("camera1.wav"), shutterSound(), ok);
    // Every file is attempted; the exit code is 1 if any of them could not be written.
    return ok ? 0 : 1;
}
