// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/SecretMask.h"

#include <gtest/gtest.h>

namespace {

// What is left of the masked text once the mask texts are taken out.
QByteArray withoutMasks(QByteArray s)
{
    return s.replace(TSecretMask::kMaskText, "");
}

TEST(SecretMask, CompleteTexts)
{
    TSecretMask mask;
    mask.AddSecret("secret");
    mask.AddSecret("");
    EXPECT_EQ(mask.MaskComplete("register sip:101@h h secret\r\n"), "register sip:101@h h ********\r\n");
    EXPECT_EQ(mask.MaskComplete("nothing"), "nothing");
    EXPECT_EQ(mask.Secrets().size(), 1);
}

TEST(SecretMask, NoPartOfTheSecretLeaksWhereverTheStreamIsCut)
{
    // The secret's characters occur nowhere else, so exactly the secret must vanish.
    const QByteArray line = "linphonec>  register sip:101@127.0.0.1:5070 127.0.0.1:5070 Qx9#Zk\nlinphonec> ";
    const QByteArray expected = "linphonec>  register sip:101@127.0.0.1:5070 127.0.0.1:5070 \nlinphonec> ";
    // Every cut into two pieces, and one character per piece as readline echoes.
    for (qsizetype cut = 0; cut <= line.size(); ++cut) {
        TSecretMask mask;
        mask.AddSecret("Qx9#Zk");
        QByteArray shown = mask.MaskStreamPiece(line.left(cut));
        shown += mask.MaskStreamPiece(line.mid(cut));
        EXPECT_EQ(withoutMasks(shown), expected) << "cut at " << cut << ": " << shown.constData();
    }
    TSecretMask mask;
    mask.AddSecret("Qx9#Zk");
    QByteArray shown;
    for (char c : line)
        shown += mask.MaskStreamPiece(QByteArray(1, c));
    EXPECT_EQ(withoutMasks(shown), expected);
}

TEST(SecretMask, OneCharacterPiecesOfACommonSecret)
{
    // A secret that begins like ordinary text, echoed one character per piece: every character that might
    // begin the secret is hidden as it comes (here each "s"); the secret itself never shows.
    const QByteArray line = "status register\n register sip:101@h h secret\nsecret\n";
    TSecretMask mask;
    mask.AddSecret("secret");
    QByteArray shown;
    for (char c : line)
        shown += mask.MaskStreamPiece(QByteArray(1, c));
    EXPECT_EQ(withoutMasks(shown), "tatu regiter\n regiter ip:101@h h \n\n");
}

TEST(SecretMask, TextThatOnlyStartsLikeTheSecretIsShownAfterwards)
{
    TSecretMask mask;
    mask.AddSecret("secret");
    // "se" might begin the secret and is hidden; the next piece shows it was not, and stays visible.
    EXPECT_EQ(mask.MaskStreamPiece("status: se"), "status: ********");
    EXPECT_EQ(mask.MaskStreamPiece("nd\n"), "nd\n");
    EXPECT_EQ(mask.MaskStreamPiece("registered=0\n"), "registered=0\n");
}

} // namespace
