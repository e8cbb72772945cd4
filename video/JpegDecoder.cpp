#include "video/JpegDecoder.h"

#include <QSysInfo>

#include <cstring>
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
    int subsampling = 0, colorspace = 0;
    return tjDecompressHeader3(handle_, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                               static_cast<unsigned long>(jpeg.size()), &header->width, &header->height,
                               &subsampling, &colorspace) == 0 &&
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

QImage TJpegDecoder::Decode(const QByteArray& jpeg, QSize size)
{
    Header header;
    if (!readHeader(jpeg, &header))
        return {};
    const QSize at = decodeSize(header, size);
    if (at.isEmpty())
        return {};
    QImage image(at, QImage::Format_RGB32);
    if (image.isNull() ||
        !decodeInto(jpeg, image.bits(), at, int(image.bytesPerLine()), Rgb32PixelFormat(),
                    size.isEmpty() ? 0 : TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE))
        return {};
    if (!size.isEmpty() && image.size() != size)
        image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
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

    const QImage image = Decode(jpeg, QSize(width, height)).convertToFormat(QImage::Format_BGR888);
    if (image.isNull())
        return false;
    for (int y = 0; y < height; ++y)
        std::memcpy(out + qsizetype(height - 1 - y) * pitch, image.constScanLine(y), size_t(pitch));
    return true;
}
