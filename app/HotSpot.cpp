// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/HotSpot.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

void HotSpot::mouseReleaseEvent(QMouseEvent* event)
{
    // A click is emitted only when the left button is released inside the hot spot, so pressing
    // and then dragging off it before releasing emits nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

void HotSpot::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeat is ignored, so holding Space clicks once; every other key goes to QWidget, which
    // keeps Tab focus moves working.
    if (!event->isAutoRepeat() &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter))
        Q_EMIT clicked();
    else
        QWidget::keyPressEvent(event);
}

void HotSpot::paintEvent(QPaintEvent* /*event*/)
{
    // Only the focus frame is drawn, so without focus the hot spot paints nothing and stays
    // invisible.
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setPen(QPen(QColor(0xFF, 0xD0, 0x40), 2, Qt::DashLine));
    painter.drawRect(rect().adjusted(1, 1, -1, -1));
}
