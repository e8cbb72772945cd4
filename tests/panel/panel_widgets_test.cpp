// SPDX-License-Identifier: GPL-3.0-or-later
// The camera area and the caption drawn over the live video.
#include "panel/CameraView.h"
#include "panel/CaptionLabel.h"
#include "panel/PaintProbe.h"

#include <QApplication>
#include <QPainter>
#include <gtest/gtest.h>

namespace {

QImage Grab(QWidget& w)
{
    return w.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage Picture(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// The caption is styled as the panel styles it; `label` is either a plain QLabel or the caching one.
void StyleLikeThePanel(QLabel& label, const QString& text)
{
    QFont font = label.font();
    font.setPixelSize(20);
    font.setBold(true);
    label.setFont(font);
    label.setStyleSheet(QStringLiteral("color: #FF2222; background: transparent;"));
    label.setText(text);
    label.resize(160, 30);
}

} // namespace

// The cached caption must look exactly like a plain label, and follow every change of its text, colour
// and size instead of showing a stale picture.
TEST(CaptionLabel, PaintsLikeAPlainLabelAndFollowsChanges)
{
    QLabel plain;
    CaptionLabel cached;
    const char* texts[] = {" Gate 7 ", " Back-Door ", "  ", " Gate 7 "};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        StyleLikeThePanel(plain, QString::fromUtf8(text));
        StyleLikeThePanel(cached, QString::fromUtf8(text));
        EXPECT_EQ(Grab(cached), Grab(plain));
    }
    cached.setStyleSheet(QStringLiteral("color: #22FF22; background: transparent;"));
    plain.setStyleSheet(QStringLiteral("color: #22FF22; background: transparent;"));
    EXPECT_EQ(Grab(cached), Grab(plain));
    cached.resize(220, 40);
    plain.resize(220, 40);
    EXPECT_EQ(Grab(cached), Grab(plain));
    cached.setEnabled(false);
    plain.setEnabled(false);
    EXPECT_EQ(Grab(cached), Grab(plain));
}

TEST(CameraView, ShowsTheLivePictureOrTheSkinPictureStretched)
{
    CameraView view;
    view.resize(384, 288);
    ASSERT_TRUE(view.LoadSkinPicture(QStringLiteral("camera_not present.png")));
    EXPECT_EQ(view.PictureName(), QStringLiteral("camera_not present.png"));
    const QImage skin = Grab(view);
    EXPECT_EQ(skin.size(), QSize(384, 288));

    view.SetLivePicture(Picture({384, 288}, Qt::red));
    EXPECT_TRUE(view.PictureName().isEmpty());
    QImage shown = Grab(view);
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(shown.pixelColor(383, 287), QColor(Qt::red));
    EXPECT_EQ(view.pixmap().size(), QSize(384, 288));

    // A picture of another size still fills the whole area.
    view.SetLivePicture(Picture({160, 120}, Qt::blue));
    shown = Grab(view);
    EXPECT_EQ(shown.pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(shown.pixelColor(383, 287), QColor(Qt::blue));

    EXPECT_FALSE(view.LoadSkinPicture(QStringLiteral("no such picture.png")));
    EXPECT_EQ(Grab(view).pixelColor(0, 0), QColor(Qt::blue)) << "a failed load keeps what was shown";
    ASSERT_TRUE(view.LoadSkinPicture(QStringLiteral("camera_not present.png")));
    EXPECT_EQ(Grab(view), skin);
}

TEST(PaintProbe, ReadsTheNumberStampedIntoThePicturesTopBand)
{
    // The benchmark camera's stamp: a black band over the top twelfth, eight cells, a white cell a 1 bit,
    // lowest bit at the left; read from the picture as sent and as stretched for the camera area.
    for (const int number : {0, 1, 5, 128, 170, 255}) {
        QImage sent(640, 480, QImage::Format_RGB32);
        sent.fill(Qt::white);
        QPainter painter(&sent);
        painter.fillRect(0, 0, 640, 40, Qt::black);
        for (int bit = 0; bit < 8; ++bit)
            if (number & (1 << bit))
                painter.fillRect(bit * 80, 0, 80, 40, Qt::white);
        painter.end();
        const QImage shown = sent.scaled(384, 288, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        EXPECT_EQ(TPaintProbe::StampOf(sent), number);
        EXPECT_EQ(TPaintProbe::StampOf(shown), number);
    }
    EXPECT_EQ(TPaintProbe::StampOf(QImage()), -1);
}
