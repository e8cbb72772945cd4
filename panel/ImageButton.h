// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLabel>

// A picture that acts as a button: it sizes itself to its picture and reports press, release and click. It
// takes the keyboard focus with Tab (a frame shows it there) and Space or Enter clicks it.
class ImageButton : public QLabel
{
    Q_OBJECT
public:
    explicit ImageButton(QWidget* parent = nullptr);
    // Loads a skin picture by bare file name; false when it cannot be loaded (the picture stays as it was).
    bool LoadPicture(const QString& fileName);
    QString PictureName() const { return pictureName_; }

Q_SIGNALS:
    void clicked();
    void pressed();
    void released();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString pictureName_;
};

// Loads a skin picture into any label; false when it cannot be loaded.
bool LoadSkinPicture(QLabel* label, const QString& fileName);
// A skin picture for a screen of the given device pixel ratio: above 1, "<name>@2x.png" where the skin has it
// (drawn for that density; the pixmap's ratio is 2, so it takes the 1x picture's place pixel for pixel),
// else the 1x picture. Null when neither loads.
QPixmap SkinPixmap(const QString& fileName, qreal devicePixelRatio);
