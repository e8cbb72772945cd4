// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/CameraView.h"

#include "base/Support.h"
#include "panel/ImageButton.h"
#include "panel/PaintProbe.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QTimer>

namespace {

// Live pictures of all panels are painted together: a new picture waits up to PaintIntervalMs, and every
// area with a new picture by then is repainted in the same pass. Four stations at 25 pictures a second
// then need about a third of the window passes (each with its own flush to the display), while streams of
// up to 50 pictures a second still show every picture.
class LivePaintPacer : public QObject
{
public:
    static constexpr int PaintIntervalMs = 20;

    static LivePaintPacer& instance()
    {
        static QPointer<LivePaintPacer> pacer;
        if (!pacer)
            pacer = new LivePaintPacer(QCoreApplication::instance());
        return *pacer;
    }

    void schedule(CameraView* view)
    {
        if (!pending_.contains(view))
            pending_.append(view);
        if (!timer_.isActive())
            timer_.start();
    }

private:
    explicit LivePaintPacer(QObject* parent) : QObject(parent)
    {
        timer_.setSingleShot(true);
        timer_.setInterval(PaintIntervalMs);
        timer_.setTimerType(Qt::PreciseTimer);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const QList<QPointer<CameraView>> views = std::exchange(pending_, {});
            for (const QPointer<CameraView>& view : views)
                if (view)
                    view->update();
        });
    }

    QTimer timer_;
    QList<QPointer<CameraView>> pending_;
};

} // namespace

CameraView::CameraView(QWidget* parent) : QWidget(parent)
{
    // Every paint covers the whole area, so the panel behind it is not painted for each video frame.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

bool CameraView::LoadSkinPicture(const QString& fileName)
{
    const QPixmap pixmap = SkinPixmap(fileName, devicePixelRatioF());
    if (pixmap.isNull())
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
    livePainted_ = false;
    pictureName_.clear();
    if (QCoreApplication::instance())
        LivePaintPacer::instance().schedule(this);
    else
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

void CameraView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!live_.isNull() && live_.size() == size())
        painter.drawImage(QPoint(0, 0), live_);
    else if (!live_.isNull())
        painter.drawImage(rect(), live_);
    else if (!skin_.isNull())
        painter.drawPixmap(rect(), skin_);
    else
        painter.fillRect(rect(), Qt::black);
    if (!livePainted_ && !live_.isNull()) {
        livePainted_ = true;
        if (TPaintProbe* probe = TPaintProbe::Instance())
            probe->Painted(live_);
    }
}
