// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/CaptionLabel.h"

#include <QPainter>
#include <QStyle>

CaptionLabel::Key CaptionLabel::currentKey() const
{
    // The palette's cache key changes with every palette change, so a new style sheet colour
    // repaints the pixmap. The pixel ratio is in the key, so moving to a screen with another scale
    // redraws it sharp.
    return {text(), size(), font(), palette().cacheKey(), isEnabled(), devicePixelRatioF()};
}

void CaptionLabel::paintEvent(QPaintEvent*)
{
    const Key key = currentKey();
    if (cache_.isNull() || !(key == cacheKey_)) {
        // The pixmap is sized in device pixels. A 100×20 label at ratio 1.5 gets 150×30 pixels,
        // and setDevicePixelRatio makes it paint back over 100×20.
        QPixmap fresh(size() * key.dpr);
        fresh.setDevicePixelRatio(key.dpr);
        fresh.fill(Qt::transparent);
        // The text as QLabel lays out plain text, with the colours the style sheet gave the palette.
        QPainter text(&fresh);
        text.setFont(font());
        const int m = margin();
        style()->drawItemText(&text, contentsRect().adjusted(m, m, -m, -m),
                              int(QStyle::visualAlignment(layoutDirection(), alignment())), palette(),
                              isEnabled(), key.text, foregroundRole());
        cache_ = fresh;
        cacheKey_ = key;
    }
    QPainter painter(this);
    // Outside the text the pixmap stays transparent, so the video under the label shows through.
    painter.drawPixmap(0, 0, cache_);
}
