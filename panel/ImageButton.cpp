// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/ImageButton.h"

#include "base/Support.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

// Pointing-hand cursor and strong focus let both Tab and a mouse click give the button the
// keyboard focus, which keyPressEvent and the focus frame in paintEvent rely on.
ImageButton::ImageButton(QWidget* parent) : QLabel(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QPixmap SkinPixmap(const QString& fileName, qreal devicePixelRatio)
{
    QPixmap pixmap;
    if (devicePixelRatio > 1.0) {
        QString name = fileName;
        name.insert(name.lastIndexOf(QLatin1Char('.')), QStringLiteral("@2x"));
        if (pixmap.load(SkinFile(name))) {
            // With ratio 2, Qt draws the pixmap at half its pixel size in logical units, so a
            // 160x120 file fills an 80x60 area.
            pixmap.setDevicePixelRatio(2.0);
            return pixmap;
        }
    }
    // Reached when the ratio is 1 or less or no @2x file loads; the pixmap stays null if this load
    // fails too.
    pixmap.load(SkinFile(fileName));
    return pixmap;
}

bool ImageButton::LoadPicture(const QString& fileName)
{
    const QPixmap pixmap = SkinPixmap(fileName, devicePixelRatioF());
    if (pixmap.isNull())
        return false;
    setPixmap(pixmap);
    // The logical size, not the pixel size: a 2x picture of 80x60 pixels makes the button 40x30.
    resize(pixmap.deviceIndependentSize().toSize());
    pictureName_ = fileName;
    return true;
}

void ImageButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT pressed();
}

void ImageButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // A click comes before the release, as the panel's snapshot button expects: the snapshot is taken
    // while the pressed picture shows, and the release puts the normal picture back afterwards.
    if (rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
    // Released comes even when the pointer left the button (no click then), so the normal picture
    // is always restored.
    Q_EMIT released();
}

void ImageButton::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeat and all other keys go to QLabel, so holding Space clicks only once.
    if (event->isAutoRepeat() ||
        (event->key() != Qt::Key_Space && event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)) {
        QLabel::keyPressEvent(event);
        return;
    }
    // A key press gives all three signals at once, in the same order as a mouse click inside the
    // button.
    Q_EMIT pressed();
    Q_EMIT clicked();
    Q_EMIT released();
}

void ImageButton::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setPen(QPen(QColor(0xFF, 0xD0, 0x40), 2, Qt::DashLine));
    // Inset by one pixel so the two-pixel pen stays inside the widget.
    painter.drawRect(rect().adjusted(1, 1, -1, -1));
}

bool LoadSkinPicture(QLabel* label, const QString& fileName)
{
    const QPixmap pixmap = SkinPixmap(fileName, label->devicePixelRatioF());
    if (pixmap.isNull())
        return false;
    label->setPixmap(pixmap);
    // Plain labels keep the loaded name as a dynamic property, as ImageButton keeps it in
    // pictureName_.
    label->setProperty("pictureName", fileName);
    return true;
}
