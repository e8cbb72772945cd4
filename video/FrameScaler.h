// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QSize>

#include <vector>

struct AVFrame;
struct SwsContext;

// A decoded video picture brought to the panel's size as a Format_RGB32 QImage (the same stretch and the
// same BT.601 colours for every path). Planar 8-bit YUV pictures (4:2:0, 4:2:2, 4:4:4, limited or full range)
// are scaled plane by plane with libyuv's box filter and then converted, which costs a fraction of
// libswscale's bilinear scaling of every pixel; other pixel formats go through libswscale. One instance per
// reader; not thread-safe (it keeps its buffers and libswscale's context between pictures).
class TFrameScaler
{
public:
    TFrameScaler() = default;
    ~TFrameScaler();
    TFrameScaler(const TFrameScaler&) = delete;
    TFrameScaler& operator=(const TFrameScaler&) = delete;

    // A null image when the frame cannot be converted.
    QImage Scale(const AVFrame& frame, QSize size);
    // libswscale only, whatever the pixel format.
    QImage ScaleWithSwscale(const AVFrame& frame, QSize size);
    // Whether Scale takes libyuv's path for this AVPixelFormat.
    static bool ScalesWithLibyuv(int pixelFormat);

private:
    QImage scaleWithLibyuv(const AVFrame& frame, QSize size);
    // The image of `size` to write the next picture into, held by this scaler alone: one of the last
    // pictures' when no one else holds it any more (the panel has moved on), so that a picture costs no fresh
    // memory and its page faults. The picture handed out is a shallow copy of it.
    QImage& target(QSize size);

    SwsContext* swscale_ = nullptr;
    std::vector<uint8_t> planes_;
    QImage recent_[3];
    int nextRecent_ = 0;
};
