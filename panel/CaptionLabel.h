// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLabel>
#include <QPixmap>

// A label drawn over the live video. The video repaints the area under it for every frame, and laying
// out the text each time cost more than painting the frame; the label therefore paints itself once into
// a pixmap and then only puts that pixmap back, until its text, size, font or colours change.
class CaptionLabel : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Key
    {
        QString text;
        QSize size;
        QFont font;
        qint64 palette = 0;
        bool enabled = false;
        qreal dpr = 1;
        bool operator==(const Key&) const = default;
    };
    Key currentKey() const;

    QPixmap cache_;
    Key cacheKey_;
};
