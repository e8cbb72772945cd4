// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/IniFile.h"

#include "tests/common/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Writes raw bytes, so a test controls line endings, spacing and quotes exactly. ASSERT_TRUE
// inside a void helper returns only from this helper, so the calling test carries on after a
// failed open.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Lookups match section and key names without regard to case: "global" finds [GLOBAL] and "KEY"
// finds Key. Spaces around keys and values are trimmed, while double quotes keep the spaces inside
// them. An empty value is returned as an empty string, but an integer read of it falls back to the
// default.
TEST(IniFile, ReadsWithProfileSemantics)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/a.ini";
    writeFile(
        path,
        "; comment\r\n[Other]\r\nKey=other\r\n[GLOBAL]\r\n  Key =  spaced value  \r\nquoted=\"  q \"\r\n"
        "num= 42 \r\nbad=4x\r\nhex=$1F\r\nzero=0\r\nneg=-3\r\nempty=\r\n");
    IniFile ini(path);
    ASSERT_TRUE(ini.load());
    EXPECT_EQ(ini.readString("global", "key", "d"), "spaced value");
    EXPECT_EQ(ini.readString("Other", "KEY", "d"), "other");
    EXPECT_EQ(ini.readString("global", "quoted", "d"), "  q ");
    EXPECT_EQ(ini.readString("global", "missing", "d"), "d");
    EXPECT_EQ(ini.readString("global", "empty", "d"), "");
    EXPECT_EQ(ini.readInteger("global", "num", 7), 42);
    EXPECT_EQ(ini.readInteger("global", "bad", 7), 7);
    // A leading '$' reads the rest as hexadecimal: 1*16 + 15 = 31.
    EXPECT_EQ(ini.readInteger("global", "hex", 7), 31);
    EXPECT_EQ(ini.readInteger("global", "empty", 7), 7);
    // readBool follows the integer value: -3 is nonzero and gives true, 0 gives false. "4x" does
    // not parse, so the default true comes back.
    EXPECT_TRUE(ini.readBool("global", "neg", false));
    EXPECT_FALSE(ini.readBool("global", "zero", true));
    EXPECT_TRUE(ini.readBool("global", "bad", true));
    EXPECT_FALSE(ini.readBool("nosection", "num", false));
}

// Only the named keys change. Comments, unknown keys, blank lines and other sections keep their
// place. B joins the end of the existing [global] even though it is spelled "Global". The unknown
// section [fresh] is appended at the end, and every saved line ends in CRLF.
TEST(IniFile, WriteKeepsEverythingElseAndCreatesOwnerOnlyFile)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/b.ini";
    writeFile(
        path,
        "[support]\nSmtpUrl=smtp://127.0.0.1:2525\n\n[global]\n; keep me\nUnknown=1\nA=old\n\n[tail]\nx=y\n");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    IniFile ini(path);
    ASSERT_TRUE(ini.load());
    ini.writeString("global", "A", "new");
    ini.writeString("Global", "B", "added");
    ini.writeBool("fresh", "C", true);
    ASSERT_TRUE(ini.save());
    EXPECT_EQ(testsupport::ReadFile(path),
              QByteArray("[support]\r\nSmtpUrl=smtp://127.0.0.1:2525\r\n\r\n[global]\r\n"
                         "; keep me\r\nUnknown=1\r\nA=new\r\nB=added\r\n\r\n[tail]\r\n"
                         "x=y\r\n[fresh]\r\nC=1\r\n"));
    // The file was made readable by others before loading, so save must leave it without group or
    // other read bits.
    EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);

    const QString created = dir.path() + "/new.ini";
    IniFile fresh(created);
    // load reports false for a missing file, but the object still takes writes, and save then
    // creates the file.
    EXPECT_FALSE(fresh.load());
    fresh.writeInteger("global", "N", 5);
    ASSERT_TRUE(fresh.save());
    EXPECT_EQ(testsupport::ReadFile(created), QByteArray("[global]\r\nN=5\r\n"));
    EXPECT_EQ(QFile::permissions(created) & (QFileDevice::ReadOther | QFileDevice::ReadGroup |
                                             QFileDevice::WriteOther | QFileDevice::WriteGroup),
              0);
}

// save does not create missing parent folders; it reports failure instead.
TEST(IniFile, SaveIntoMissingFolderFails)
{
    QTemporaryDir dir;
    IniFile ini(dir.path() + "/no/such/folder/c.ini");
    ini.writeString("global", "A", "1");
    EXPECT_FALSE(ini.save());
}

} // namespace
