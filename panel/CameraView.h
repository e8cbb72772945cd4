// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QPixmap>
#include <QWidget>

// The camera area of a panel: the station's live picture or a skin picture, stretched to the area.
//
// Live pictures arrive already decoded at the area's size, up to 25 times a second per station, so they
// are painted straight from the image: no conversion to a pixmap and no scaling on the GUI thread.
class CameraView : public QWidget
{
    Q_OBJECT
public:
    explicit CameraView(QWidget* parent = nullptr);

    // Shows a skin picture by bare file name; false when it cannot be loaded (the area stays as it was).
    bool LoadSkinPicture(const QString& fileName);
    // Shows a live picture.
    void SetLivePicture(const QImage& image);

    // What the area shows, at the size it was given.
    QPixmap pixmap() const;
    QImage image() const;
    // The skin picture shown, empty while a live picture shows.
    QString PictureName() const { return pictureName_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage live_;
    bool livePainted_ = true; // false while the newest live picture has not been painted
    QPixmap skin_;
    QString pictureName_;
};
