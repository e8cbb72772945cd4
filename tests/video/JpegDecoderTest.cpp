// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/JpegDecoder.h"
#include "QtPrint.h"
#include "TestJpeg.h"

#include <QColor>
#include <QPainter>
#include <gtest/gtest.h>
#include <turbojpeg.h>

using namespace videotest;

namespace {

// Each of red, green and blue may differ by at most tolerance; the default 24 leaves room for JPEG
// loss and scaling filters.
bool Near(QColor a, QColor b, int tolerance = 24)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Qt's encoder always subsamples 4:2:0; stations may send any layout.
QByteArray MakeJpegWithSubsampling(QSize size, QColor top, QColor bottom, int subsampling)
{
    // Format_RGB888 holds three bytes per pixel in R, G, B order, matching TJPF_RGB below; the
    // pitch comes from bytesPerLine because Qt pads rows to four bytes.
    QImage image(size, QImage::Format_RGB888);
    QPainter painter(&image);
    painter.fillRect(0, 0, size.width(), size.height() / 2, top);
    // The bottom fill takes height - height / 2 rows so odd heights are covered: 241 gives 120
    // rows on top and 121 below.
    painter.fillRect(0, size.height() / 2, size.width(), size.height() - size.height() / 2, bottom);
    // The painter must end before the pixels are handed to the compressor.
    painter.end();
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long length = 0;
    // Quality 90 with the layout under test; turbojpeg allocates out and sets length to its size.
    const int rc = tjCompress2(handle, image.constBits(), size.width(), int(image.bytesPerLine()),
                               size.height(), TJPF_RGB, &out, &length, subsampling, 90, 0);
    // A failed compression gives an empty array, which the test's ASSERT_FALSE(jpeg.isEmpty())
    // catches.
    QByteArray bytes =
        rc == 0 ? QByteArray(reinterpret_cast<const char*>(out), qsizetype(length)) : QByteArray();
    // The turbojpeg buffer is freed only after its bytes were copied into the QByteArray.
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

struct DisplayCase
{
    const char* name;
    QSize picture;
    bool grey;
    // Below zero the case goes to MakeJpeg; a TJSAMP value goes to MakeJpegWithSubsampling.
    int subsampling = -1; // -1: Qt's encoder
};

} // namespace

// Whatever the station sends, the camera area gets a picture of exactly its size, upright, with its
// colours where the station put them and fully opaque (the area paints without a background).
TEST(JpegDecoder, PicturesAreStretchedToTheCameraArea)
{
    const QSize area(384, 288);
    const DisplayCase cases[] = {
        {"640 x 480 (half-size decode, scaled up)", {640, 480}, false},
        {"320 x 240 (scaled up)", {320, 240}, false},
        {"384 x 288 (as is)", {384, 288}, false},
        {"1280 x 960 (quarter-size decode)", {1280, 960}, false},
        {"1920 x 1080 (other aspect)", {1920, 1080}, false},
        {"176 x 144 (small)", {176, 144}, false},
        {"352 x 288 grey", {352, 288}, true},
        {"640 x 480 4:2:2", {640, 480}, false, TJSAMP_422},
        {"640 x 480 4:4:4", {640, 480}, false, TJSAMP_444},
        {"640 x 480 4:4:0", {640, 480}, false, TJSAMP_440},
        {"640 x 480 4:1:1", {640, 480}, false, TJSAMP_411},
        {"321 x 241 4:2:0 (odd size)", {321, 241}, false, TJSAMP_420},
        {"1280 x 720 4:2:2", {1280, 720}, false, TJSAMP_422},
    };
    // One decoder decodes every case in turn, so each case also checks that it copes with a new
    // size or layout after the previous one.
    TJpegDecoder decoder;
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor top = c.grey ? QColor(40, 40, 40) : QColor(220, 30, 30);
        const QColor bottom = c.grey ? QColor(200, 200, 200) : QColor(20, 40, 230);
        const QByteArray jpeg = c.subsampling < 0
                                    ? MakeJpeg(c.picture, top, bottom, c.grey)
                                    : MakeJpegWithSubsampling(c.picture, top, bottom, c.subsampling);
        ASSERT_FALSE(jpeg.isEmpty());
        const QImage image = decoder.Decode(WithTrailer(jpeg), area);
        ASSERT_EQ(image.size(), area);
        EXPECT_EQ(image.format(), QImage::Format_RGB32);
        // Columns 0, 191 and 383 are the left edge, middle and right edge of the 384-wide area;
        // rows 10 and 277 lie well inside the halves split at row 144, away from the blurred
        // boundary.
        for (int x : {0, 191, 383}) {
            EXPECT_TRUE(Near(image.pixelColor(x, 10), top))
                << x << " " << image.pixelColor(x, 10).name().toStdString();
            EXPECT_TRUE(Near(image.pixelColor(x, 277), bottom))
                << x << " " << image.pixelColor(x, 277).name().toStdString();
        }
        // Alpha is checked at two opposite corners.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 255);
        EXPECT_EQ(qAlpha(image.pixel(383, 287)), 255);
    }
}

TEST(JpegDecoder, WithoutASizeThePictureKeepsItsOwn)
{
    TJpegDecoder decoder;
    // Without a target size the result keeps the JPEG's own 640 x 480.
    const QImage image = decoder.Decode(MakeJpeg({640, 480}, Qt::red, Qt::blue));
    EXPECT_EQ(image.size(), QSize(640, 480));
}

TEST(JpegDecoder, BytesThatAreNoPictureGiveNone)
{
    TJpegDecoder decoder;
    QByteArray cut = MakeJpeg({640, 480}, Qt::red, Qt::blue);
    // The inputs: empty bytes, plain text, a run of 0xFF bytes, and a real JPEG cut to its first
    // 200 bytes.
    const QByteArray cases[] = {QByteArray(), QByteArray("Server Error"), QByteArray(4000, '\xFF'),
                                cut.left(200)};
    for (const QByteArray& bytes : cases) {
        EXPECT_TRUE(decoder.Decode(bytes, {384, 288}).isNull()) << bytes.size();
        // The same bytes must also fail the bottom-up BGR path, asked for 320 x 240 with a null
        // target.
        EXPECT_FALSE(decoder.DecodeBgrBottomUp(bytes, 320, 240, nullptr)) << bytes.size();
    }
}
