// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/JpegDecoder.h"

#include <QSysInfo>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

namespace {

// A picture that would need more pixels than this, even at 1/8 scale, is refused: a few bytes of a broken
// or hostile header must not make the decoder reserve gigabytes.
constexpr qint64 MaxDecodedPixels = qint64(4096) * 4096;

// Pixels of Format_RGB32 in memory order.
int Rgb32PixelFormat()
{
    return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? TJPF_BGRX : TJPF_XRGB;
}

// The picture stretched to `size`. libyuv's filtered scaling runs on the processor's vector units and
// costs a third of QImage's smooth scaling, which matters at four stations times 25 pictures a second.
QImage ScaledRgb32(const QImage& image, QSize size)
{
    QImage scaled(size, QImage::Format_RGB32);
    if (scaled.isNull() || libyuv::ARGBScale(image.constBits(), int(image.bytesPerLine()), image.width(),
                                             image.height(), scaled.bits(), int(scaled.bytesPerLine()),
                                             size.width(), size.height(), libyuv::kFilterBox) != 0)
        return {};
    return scaled;
}

} // namespace

TJpegDecoder::TJpegDecoder() : handle_(tjInitDecompress()) {}

TJpegDecoder::~TJpegDecoder()
{
    if (handle_)
        tjDestroy(handle_);
}

bool TJpegDecoder::readHeader(const QByteArray& jpeg, Header* header)
{
    if (!handle_ || jpeg.isEmpty())
        return false;
    return tjDecompressHeader3(handle_, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                               static_cast<unsigned long>(jpeg.size()), &header->width, &header->height,
                               &header->subsampling, &header->colorspace) == 0 &&
           header->width > 0 && header->height > 0;
}

QSize TJpegDecoder::decodeSize(const Header& header, QSize want) const
{
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    // The smallest size that is still big enough; when the picture is smaller than wanted, the biggest.
    QSize smallestEnough, biggest;
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        // Only 1/1, 1/2, 1/4 and 1/8 have the library's fast paths; finer factors cost more than they save.
        if (f.num != 1 || (f.denom != 1 && f.denom != 2 && f.denom != 4 && f.denom != 8))
            continue;
        const QSize s(TJSCALED(header.width, f), TJSCALED(header.height, f));
        const qint64 area = qint64(s.width()) * s.height();
        if (area > MaxDecodedPixels)
            continue;
        // Up to a fifth smaller than wanted is enough: a 640 x 480 station shown at 384 x 288 decodes at
        // half size on the library's fast path and is scaled up a little, instead of decoding everything
        // and scaling 300 000 pixels down for every frame.
        const bool enough =
            want.isEmpty() || (s.width() * 5 >= want.width() * 4 && s.height() * 5 >= want.height() * 4);
        if (enough &&
            (smallestEnough.isEmpty() || area < qint64(smallestEnough.width()) * smallestEnough.height()))
            smallestEnough = s;
        if (biggest.isEmpty() || area > qint64(biggest.width()) * biggest.height())
            biggest = s;
    }
    if (want.isEmpty())
        return biggest;
    return smallestEnough.isEmpty() ? biggest : smallestEnough;
}

bool TJpegDecoder::decodeInto(const QByteArray& jpeg, uchar* out, QSize size, int pitch, int pixelFormat,
                              int flags)
{
    const int rc = tjDecompress2(handle_, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                 static_cast<unsigned long>(jpeg.size()), out, size.width(), pitch,
                                 size.height(), pixelFormat, flags | TJFLAG_LIMITSCANS);
    // A warning (a picture cut short, for one) still leaves a full picture, as other viewers show it.
    return rc == 0 || tjGetErrorCode(handle_) == TJERR_WARNING;
}

bool TJpegDecoder::decodePlanesInto(const QByteArray& jpeg, const Header& header, QImage& image)
{
    // libyuv's "ARGB" is blue, green, red, alpha in memory: Format_RGB32 on little-endian machines only.
    if (QSysInfo::ByteOrder != QSysInfo::LittleEndian)
        return false;
    const int sub = header.subsampling;
    const bool colour =
        header.colorspace == TJCS_YCbCr && (sub == TJSAMP_420 || sub == TJSAMP_422 || sub == TJSAMP_444);
    const bool grey = header.colorspace == TJCS_GRAY && sub == TJSAMP_GRAY;
    if (!colour && !grey)
        return false;
    const int width = image.width(), height = image.height();
    const int planeCount = grey ? 1 : 3;
    int strides[3] = {};
    size_t offsets[3] = {};
    size_t total = 0;
    for (int i = 0; i < planeCount; ++i) {
        strides[i] = tjPlaneWidth(i, width, sub);
        const int rows = tjPlaneHeight(i, height, sub);
        if (strides[i] <= 0 || rows <= 0)
            return false;
        offsets[i] = total;
        total += size_t(strides[i]) * size_t(rows);
    }
    planes_.resize(total);
    unsigned char* planes[3] = {};
    for (int i = 0; i < planeCount; ++i)
        planes[i] = planes_.data() + offsets[i];
    // No TJFLAG_FASTDCT: with it, this library version returns wrong chroma planes for scaled decodes.
    const int rc = tjDecompressToYUVPlanes(handle_, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                           static_cast<unsigned long>(jpeg.size()), planes, width, strides,
                                           height, TJFLAG_LIMITSCANS);
    if (rc != 0 && tjGetErrorCode(handle_) != TJERR_WARNING)
        return false;
    uchar* out = image.bits();
    const int pitch = int(image.bytesPerLine());
    // JPEG pictures use full-range BT.601 YCbCr: libyuv's "J" conversions.
    switch (grey ? TJSAMP_GRAY : sub) {
    case TJSAMP_420:
        return libyuv::J420ToARGB(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], out,
                                  pitch, width, height) == 0;
    case TJSAMP_422:
        return libyuv::J422ToARGB(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], out,
                                  pitch, width, height) == 0;
    case TJSAMP_444:
        return libyuv::J444ToARGB(planes[0], strides[0], planes[1], strides[1], planes[2], strides[2], out,
                                  pitch, width, height) == 0;
    default:
        return libyuv::J400ToARGB(planes[0], strides[0], out, pitch, width, height) == 0;
    }
}

QImage TJpegDecoder::Decode(const QByteArray& jpeg, QSize size)
{
    Header header;
    if (!readHeader(jpeg, &header))
        return {};
    const QSize at = decodeSize(header, size);
    if (at.isEmpty())
        return {};
    QImage image(at, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    // Pictures wanted at a size (the camera area, AVI frames from pictures of another size) are decoded to
    // their planes and converted by libyuv, which is faster than the library's own upsampling and colour
    // conversion; a picture wanted at its own size is decoded by the library at full quality.
    const bool forDisplay = !size.isEmpty();
    if (!(forDisplay && decodePlanesInto(jpeg, header, image)) &&
        !decodeInto(jpeg, image.bits(), at, int(image.bytesPerLine()), Rgb32PixelFormat(),
                    forDisplay ? TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE : 0))
        return {};
    if (!size.isEmpty() && image.size() != size)
        return ScaledRgb32(image, size);
    return image;
}

bool TJpegDecoder::DecodeBgrBottomUp(const QByteArray& jpeg, int width, int height, uchar* out)
{
    Header header;
    if (width <= 0 || height <= 0 || !readHeader(jpeg, &header))
        return false;
    const int pitch = width * 3;
    if (decodeSize(header, QSize(width, height)) == QSize(width, height))
        return decodeInto(jpeg, out, QSize(width, height), pitch, TJPF_BGR, TJFLAG_BOTTOMUP);

    const QImage image = Decode(jpeg, QSize(width, height));
    // libyuv's RGB24 is blue, green, red in memory; a negative height writes the rows bottom-up.
    return !image.isNull() &&
           libyuv::ARGBToRGB24(image.constBits(), int(image.bytesPerLine()), out, pitch, width, -height) == 0;
}
