#pragma once

#include <QMouseEvent>
#include <QWidget>

// An invisible clickable area of the title bar.
class HotSpot : public QWidget
{
    Q_OBJECT
public:
    explicit HotSpot(QWidget* parent = nullptr) : QWidget(parent) { setCursor(Qt::PointingHandCursor); }

Q_SIGNALS:
    void clicked();

protected:
    // The press is the hot spot's own: it does not reach the window (which would start a drag).
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override;
};
