// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMouseEvent>
#include <QWidget>

// An invisible clickable area of the title bar. Tab reaches it (a frame shows the focus) and Space or Enter
// clicks it.
class HotSpot : public QWidget
{
    Q_OBJECT
public:
    explicit HotSpot(QWidget* parent = nullptr) : QWidget(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

Q_SIGNALS:
    void clicked();

protected:
    // The press is the hot spot's own: it does not reach the window (which would start a drag).
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};
