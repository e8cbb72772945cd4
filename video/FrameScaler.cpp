// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/FrameScaler.h"

#include <QSysInfo>

#include <atomic>
#include <iterator>

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// The shape of a planar 8-bit YUV picture as libyuv's path needs it: how far the two chroma planes
// are subsampled and which colour matrix the conversion must use.
struct PlanarLayout
{
    int chromaShiftX = 0; // log2 of the horizontal chroma subsampling
    // log2 of the vertical chroma subsampling: 1 only for 4:2:0, where each chroma row covers two
    // picture rows.
    int chromaShiftY = 0;
    bool fullRange = false;
};

// The pixel formats that the decoders give for ordinary cameras. The "J" formats are full range, as
// libswscale reads them; the others limited range (colour ranges signalled apart from the pixel format are
// not looked at, as libswscale is not told them either).
bool LayoutOf(int pixelFormat, PlanarLayout* layout)
{
    // Only the six listed formats fill *layout and return true; any other format leaves it
    // untouched and returns false, which sends the picture to libswscale.
    switch (pixelFormat) {
    case AV_PIX_FMT_YUV420P:
        *layout = {1, 1, false};
        return true;
    case AV_PIX_FMT_YUVJ420P:
        *layout = {1, 1, true};
        return true;
    case AV_PIX_FMT_YUV422P:
        *layout = {1, 0, false};
        return true;
    case AV_PIX_FMT_YUVJ422P:
        *layout = {1, 0, true};
        return true;
    case AV_PIX_FMT_YUV444P:
        *layout = {0, 0, false};
        return true;
    case AV_PIX_FMT_YUVJ444P:
        *layout = {0, 0, true};
        return true;
    default:
        return false;
    }
}

// The chroma length for a luma length, rounded up so that an odd size keeps its last column or
// row: size 641 with shift 1 gives (641 + 1) >> 1 = 321; shift 0 returns size unchanged.
int ChromaSize(int size, int shift)
{
    return (size + (1 << shift) - 1) >> shift;
}

} // namespace

TFrameScaler::~TFrameScaler()
{
    // sws_freeContext does nothing on a null context, so a scaler that never used libswscale needs
    // no check here.
    sws_freeContext(swscale_);
}

bool TFrameScaler::ScalesWithLibyuv(int pixelFormat)
{
    PlanarLayout layout;
    // libyuv's "ARGB" is blue, green, red, alpha in memory: Format_RGB32 on little-endian machines only.
    return QSysInfo::ByteOrder == QSysInfo::LittleEndian && LayoutOf(pixelFormat, &layout);
}

QImage TFrameScaler::Scale(const AVFrame& frame, QSize size)
{
    // A null result from libyuv's path falls back to libswscale for the same frame, so a caller
    // only sees a null image when both paths fail.
    if (ScalesWithLibyuv(frame.format)) {
        QImage image = scaleWithLibyuv(frame, size);
        if (!image.isNull())
            return image;
    }
    return ScaleWithSwscale(frame, size);
}

QImage TFrameScaler::scaleWithLibyuv(const AVFrame& frame, QSize size)
{
    PlanarLayout layout;
    // LayoutOf is asked again to fill layout; an empty target or a frame without pixels gives a
    // null image, which Scale answers with libswscale.
    if (!LayoutOf(frame.format, &layout) || size.isEmpty() || frame.width <= 0 || frame.height <= 0)
        return {};
    const int width = size.width(), height = size.height();
    // The scaled planes take the target size with the source's subsampling: a 640x360 target of a
    // 4:2:0 picture has 320x180 chroma, so planes_ holds 230400 + 2 * 57600 = 345600 bytes.
    const int chromaWidth = ChromaSize(width, layout.chromaShiftX);
    const int chromaHeight = ChromaSize(height, layout.chromaShiftY);
    const size_t lumaBytes = size_t(width) * size_t(height);
    const size_t chromaBytes = size_t(chromaWidth) * size_t(chromaHeight);
    // Y, U and V lie back to back, each tightly packed (stride equal to its width); the vector
    // keeps its capacity, so pictures of the same size reuse its memory.
    planes_.resize(lumaBytes + 2 * chromaBytes);
    uint8_t* y = planes_.data();
    uint8_t* u = y + lumaBytes;
    uint8_t* v = u + chromaBytes;
    const libyuv::FilterMode filter = libyuv::kFilterBox;
    // Vertical shift 1 means 4:2:0, otherwise horizontal shift 1 means 4:2:2, otherwise 4:4:4; the
    // same test picks the converter below.
    const auto scale = layout.chromaShiftY == 1   ? &libyuv::I420Scale
                       : layout.chromaShiftX == 1 ? &libyuv::I422Scale
                                                  : &libyuv::I444Scale;
    if (scale(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1], frame.data[2],
              frame.linesize[2], frame.width, frame.height, y, width, u, chromaWidth, v, chromaWidth, width,
              height, filter) != 0)
        return {};
    // The image is taken only after scaling succeeded, so a failed scale does not claim a slot of
    // recent_.
    QImage& image = target(size);
    if (image.isNull())
        return {};
    const libyuv::YuvConstants* matrix =
        layout.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    uint8_t* out = image.bits();
    // bytesPerLine may exceed width * 4; the converter is given it as the destination stride.
    const int pitch = int(image.bytesPerLine());
    int rc = -1;
    if (layout.chromaShiftY == 1)
        rc = libyuv::I420ToARGBMatrix(y, width, u, chromaWidth, v, chromaWidth, out, pitch, matrix, width,
                                      height);
    else if (layout.chromaShiftX == 1)
        rc = libyuv::I422ToARGBMatrix(y, width, u, chromaWidth, v, chromaWidth, out, pitch, matrix, width,
                                      height);
    else
        rc = libyuv::I444ToARGBMatrix(y, width, u, chromaWidth, v, chromaWidth, out, pitch, matrix, width,
                                      height);
    return rc == 0 ? image : QImage();
}

QImage& TFrameScaler::target(QSize size)
{
    // An earlier image is reused only when nothing else shares it and its size matches, so writing
    // its pixels neither copies it nor changes a picture handed out before.
    for (QImage& recent : recent_) {
        if (!recent.isNull() && recent.isDetached() && recent.size() == size) {
            // The other threads' last reads of its pixels come before the writes of the next picture.
            std::atomic_thread_fence(std::memory_order_acquire);
            return recent;
        }
    }
    // Without a free image of that size the slots are replaced in turn (0, 1, 2, 0...), dropping
    // this scaler's reference to the oldest; copies held elsewhere stay valid.
    QImage& slot = recent_[nextRecent_];
    nextRecent_ = (nextRecent_ + 1) % std::size(recent_);
    slot = QImage(size, QImage::Format_RGB32);
    return slot;
}

QImage TFrameScaler::ScaleWithSwscale(const AVFrame& frame, QSize size)
{
    if (size.isEmpty())
        return {};
    // sws_getCachedContext keeps the context while source and target parameters match and
    // otherwise replaces it, so a change of camera resolution needs nothing more here; it returns
    // null on failure.
    swscale_ =
        sws_getCachedContext(swscale_, frame.width, frame.height, AVPixelFormat(frame.format), size.width(),
                             size.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!swscale_)
        return {};
    QImage& image = target(size);
    if (image.isNull())
        return {};
    uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    // sws_scale returns the number of rows written; zero or a negative error gives a null image.
    if (sws_scale(swscale_, frame.data, frame.linesize, 0, frame.height, planes, strides) <= 0)
        return {};
    return image;
}
