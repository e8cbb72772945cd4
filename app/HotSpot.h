#pragma once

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
    void mouseReleaseEvent(QMouseEvent* event) override;
};
