// SPDX-License-Identifier: GPL-3.0-or-later
// The camera pictures brought to the panel's size: libyuv's planar path shows the same picture, in the same
// colours, as libswscale's for every pixel format it takes; other formats go through libswscale unchanged.
#include "video/FrameScaler.h"
#include "QtPrint.h"

#include <QColor>
#include <QPainter>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

struct FrameDeleter
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Flat blocks of colours the eye judges (black, white, greys, primaries, a skin tone) over a smooth gradient,
// so that a wrong range or matrix shows in the blocks and a wrong stretch everywhere.
const QColor BlockColours[] = {
    Qt::black,           Qt::white,           QColor(128, 128, 128), QColor(230, 30, 20),
    QColor(20, 200, 40), QColor(30, 40, 220), QColor(240, 220, 30),  QColor(225, 170, 140)};

QImage TestPicture(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(255 * x / size.width(), 255 * y / size.height(), 128));
    QPainter painter(&image);
    const int w = size.width() / 4, h = size.height() / 4;
    for (int i = 0; i < 8; ++i)
        painter.fillRect((i % 4) * w, (i / 4) * h * 2 + h / 2, w, h, BlockColours[i]);
    return image;
}

// The test picture as the decoder would give it in pixelFormat.
FramePtr FrameOf(const QImage& picture, AVPixelFormat pixelFormat)
{
    FramePtr frame(av_frame_alloc());
    frame->width = picture.width();
    frame->height = picture.height();
    frame->format = pixelFormat;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    SwsContext* sws = sws_getContext(picture.width(), picture.height(), AV_PIX_FMT_BGRA, picture.width(),
                                     picture.height(), pixelFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const uint8_t* src[4] = {picture.constBits(), nullptr, nullptr, nullptr};
    const int strides[4] = {int(picture.bytesPerLine()), 0, 0, 0};
    const int rows =
        sws ? sws_scale(sws, src, strides, 0, picture.height(), frame->data, frame->linesize) : 0;
    sws_freeContext(sws);
    return rows > 0 ? std::move(frame) : nullptr;
}

int ChannelDifference(QRgb a, QRgb b)
{
    return std::max(
        {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

struct ScaleCase
{
    AVPixelFormat format;
    QSize from, to;
};

class FrameScalerTest : public ::testing::TestWithParam<ScaleCase>
{
};

TEST_P(FrameScalerTest, LibyuvPathShowsWhatLibswscaleShows)
{
    const ScaleCase c = GetParam();
    ASSERT_TRUE(TFrameScaler::ScalesWithLibyuv(c.format)) << av_get_pix_fmt_name(c.format);
    const FramePtr frame = FrameOf(TestPicture(c.from), c.format);
    ASSERT_TRUE(frame);
    TFrameScaler scaler, reference;
    const QImage shown = scaler.Scale(*frame, c.to);
    const QImage expected = reference.ScaleWithSwscale(*frame, c.to);
    ASSERT_EQ(shown.size(), c.to);
    ASSERT_EQ(expected.size(), c.to);
    EXPECT_EQ(shown.format(), QImage::Format_RGB32);

    // Inside each colour block: the same colour (range and matrix right).
    const int w = c.to.width() / 4, h = c.to.height() / 4;
    for (int i = 0; i < 8; ++i) {
        const QPoint centre((i % 4) * w + w / 2, (i / 4) * h * 2 + h / 2 + h / 2);
        EXPECT_LE(ChannelDifference(shown.pixel(centre), expected.pixel(centre)), 6)
            << av_get_pix_fmt_name(c.format) << " block " << i << ": "
            << QColor(shown.pixel(centre)).name().toStdString() << " instead of "
            << QColor(expected.pixel(centre)).name().toStdString();
        EXPECT_LE(ChannelDifference(shown.pixel(centre), BlockColours[i].rgb()), 8)
            << av_get_pix_fmt_name(c.format) << " block " << i << ": "
            << QColor(shown.pixel(centre)).name().toStdString() << " instead of "
            << BlockColours[i].name().toStdString();
    }
    // Everywhere: the same stretch. Only the filters differ, along the blocks' edges (a picture shifted by a
    // few pixels or stretched otherwise would differ along every edge, twice the blocks' outline).
    int far = 0;
    for (int y = 0; y < c.to.height(); ++y)
        for (int x = 0; x < c.to.width(); ++x)
            far += ChannelDifference(shown.pixel(x, y), expected.pixel(x, y)) > 24;
    EXPECT_LE(double(far) / (c.to.width() * c.to.height()), 0.025)
        << av_get_pix_fmt_name(c.format) << ": " << far;
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameScalerTest,
                         ::testing::Values(ScaleCase{AV_PIX_FMT_YUV420P, {640, 480}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUVJ420P, {640, 480}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUV422P, {640, 480}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUVJ422P, {640, 480}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUV444P, {640, 480}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUVJ444P, {640, 480}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUV420P, {1920, 1080}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUVJ422P, {1280, 720}, {383, 287}},
                                           ScaleCase{AV_PIX_FMT_YUV420P, {320, 240}, {384, 288}},
                                           ScaleCase{AV_PIX_FMT_YUVJ420P, {322, 242}, {640, 480}}));

TEST(FrameScalerFallbackTest, OtherPixelFormatsGoThroughLibswscale)
{
    for (const AVPixelFormat format : {AV_PIX_FMT_NV12, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P10LE}) {
        EXPECT_FALSE(TFrameScaler::ScalesWithLibyuv(format)) << av_get_pix_fmt_name(format);
        const FramePtr frame = FrameOf(TestPicture({640, 480}), format);
        ASSERT_TRUE(frame) << av_get_pix_fmt_name(format);
        TFrameScaler scaler, reference;
        const QImage shown = scaler.Scale(*frame, {384, 288});
        ASSERT_EQ(shown.size(), QSize(384, 288)) << av_get_pix_fmt_name(format);
        EXPECT_EQ(shown, reference.ScaleWithSwscale(*frame, {384, 288})) << av_get_pix_fmt_name(format);
    }
}

} // namespace

namespace {

// The scaler writes a picture into the memory of an earlier one only when no one holds that one any more.
TEST(FrameScalerReuseTest, APictureStillHeldIsNeverOverwritten)
{
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12}) {
        const QImage picture = TestPicture({640, 480});
        const FramePtr first = FrameOf(picture, format);
        const FramePtr second = FrameOf(picture.mirrored(true, true), format);
        ASSERT_TRUE(first && second);
        TFrameScaler scaler;
        QImage shown = scaler.Scale(*first, {384, 288});
        const QImage expectedFirst = shown.copy();
        // The panel holds the first picture while the next ones come.
        for (int i = 0; i < 4; ++i) {
            const QImage next = scaler.Scale(*second, {384, 288});
            ASSERT_FALSE(next.isNull());
            EXPECT_NE(next.constBits(), shown.constBits()) << av_get_pix_fmt_name(format);
        }
        EXPECT_EQ(shown, expectedFirst) << av_get_pix_fmt_name(format);
        // Once it is let go, its memory takes a later picture, and that picture is whole.
        const uchar* memory = shown.constBits();
        shown = QImage();
        QImage again;
        for (int i = 0; i < 3 && again.constBits() != memory; ++i)
            again = scaler.Scale(*first, {384, 288});
        EXPECT_EQ(again.constBits(), memory) << av_get_pix_fmt_name(format);
        EXPECT_EQ(again, expectedFirst) << av_get_pix_fmt_name(format);
    }
}

} // namespace
