// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <vector>

// JPEG decoding with libjpeg-turbo. One decoder per thread; it is reused for every picture. Bytes behind
// the picture's end marker (the stream trailer) are ignored.
class TJpegDecoder
{
public:
    TJpegDecoder();
    ~TJpegDecoder();
    TJpegDecoder(const TJpegDecoder&) = delete;
    TJpegDecoder& operator=(const TJpegDecoder&) = delete;

    // The picture stretched to exactly `size` (no scaling when size is empty), in Format_RGB32. The
    // decoder scales by 1/2, 1/4 or 1/8 while the result stays at least `size`, then smooth-scales the
    // rest. A null image when the data is not a JPEG picture that can be decoded.
    QImage Decode(const QByteArray& jpeg, QSize size = {});

    // The picture as width x height pixels, 3 bytes each in blue, green, red order, bottom row first
    // and no padding (a device-independent bitmap). Other sizes and grey pictures are scaled and
    // converted. False when the data cannot be decoded; `out` then holds no picture.
    bool DecodeBgrBottomUp(const QByteArray& jpeg, int width, int height, uchar* out);

private:
    struct Header
    {
        int width = 0;
        int height = 0;
        int subsampling = 0;
        int colorspace = 0;
    };
    bool readHeader(const QByteArray& jpeg, Header* header);
    // Scaled size at which to decode so that the result is still at least `want` (or the full size).
    QSize decodeSize(const Header& header, QSize want) const;
    bool decodeInto(const QByteArray& jpeg, uchar* out, QSize size, int pitch, int pixelFormat, int flags);
    // Decodes the planes the picture is stored in and converts them to RGB32 in one vector pass; false when
    // the picture's layout has no such conversion (the caller then lets the library convert).
    bool decodePlanesInto(const QByteArray& jpeg, const Header& header, QImage& image);

    void* handle_ = nullptr;
    std::vector<uchar> planes_;
};
