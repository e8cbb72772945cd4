#include "panel/CameraView.h"

#include "app/Support.h"

#include <QPaintEvent>
#include <QPainter>

CameraView::CameraView(QWidget* parent) : QWidget(parent)
{
    // Every paint covers the whole area, so the panel behind it is not painted for each video frame.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

bool CameraView::LoadSkinPicture(const QString& fileName)
{
    QPixmap pixmap;
    if (!pixmap.load(SkinFile(fileName)))
        return false;
    skin_ = pixmap;
    live_ = QImage();
    pictureName_ = fileName;
    update();
    return true;
}

void CameraView::SetLivePicture(const QImage& image)
{
    live_ = image;
    pictureName_.clear();
    update();
}

QPixmap CameraView::pixmap() const
{
    if (!live_.isNull())
        return QPixmap::fromImage(live_);
    return skin_;
}

QImage CameraView::image() const
{
    return live_.isNull() ? skin_.toImage() : live_;
}

void CameraView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setClipRegion(event->region());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!live_.isNull() && live_.size() == size())
        painter.drawImage(QPoint(0, 0), live_);
    else if (!live_.isNull())
        painter.drawImage(rect(), live_);
    else if (!skin_.isNull())
        painter.drawPixmap(rect(), skin_);
    else
        painter.fillRect(rect(), Qt::black);
}
