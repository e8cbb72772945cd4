// SPDX-License-Identifier: GPL-3.0-or-later
// Which files the history window may open: regular files inside the recording and snapshot folders only,
// with links and ".." resolved.
#include "history/ViewableFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

using history::FileCheck;

TEST(ViewableFile, OnlyRegularFilesInsideTheFolders)
{
    QTemporaryDir tmp;
    // "other" sits beside the two allowed folders and holds the file that must never open, while
    // "rec/sub" shows that a file in a nested folder still counts as inside.
    const QString rec = tmp.filePath("rec"), snap = tmp.filePath("snap"), other = tmp.filePath("other");
    for (const QString& d : {rec, snap, other, rec + "/sub"})
        ASSERT_TRUE(QDir().mkpath(d));
    const auto make = [](const QString& path) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    };
    make(rec + "/a.AVI");
    make(snap + "/b.JPG");
    make(rec + "/sub/c.AVI");
    make(other + "/secret.txt");
    make(tmp.filePath("recording-not.AVI")); // beside the folder, its name begins like it
    // A named pipe with a video suffix, so the verdict has to come from the file type and not from
    // the name.
    ASSERT_EQ(::mkfifo(QFile::encodeName(rec + "/fifo.AVI").constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(other + "/secret.txt", rec + "/link-out.JPG"));
    ASSERT_TRUE(QFile::link(rec + "/a.AVI", snap + "/link-in.AVI"));
    // The link points at nothing, so the case expects Gone rather than NotAFile.
    ASSERT_TRUE(QFile::link(rec + "/none", rec + "/dangling.AVI"));
    // A link to the whole recording folder: a path through it has to be resolved to rec before the
    // folder test, and then it opens.
    ASSERT_TRUE(QFile::link(rec, tmp.filePath("rec-link")));

    // rec carries a trailing slash and snap none, so both spellings must match; recording-not.AVI
    // shares the prefix "rec" as plain text and still has to be refused.
    const QStringList folders = {rec + "/", snap};
    const struct
    {
        QString path;
        FileCheck check;
    } cases[] = {
        {rec + "/a.AVI", FileCheck::Ok},
        {snap + "/b.JPG", FileCheck::Ok},
        {rec + "/sub/c.AVI", FileCheck::Ok},
        {snap + "/link-in.AVI", FileCheck::Ok}, // a link that stays inside
        {tmp.filePath("rec-link") + "/a.AVI", FileCheck::Ok},
        {rec + "/fifo.AVI", FileCheck::NotAFile},
        {rec, FileCheck::NotAFile},
        {rec + "/sub", FileCheck::NotAFile},
        {"/dev/zero", FileCheck::NotAFile},
        {other + "/secret.txt", FileCheck::OutsideFolders},
        {rec + "/../other/secret.txt", FileCheck::OutsideFolders},
        {rec + "/link-out.JPG", FileCheck::OutsideFolders}, // a link out of the folders
        {tmp.filePath("recording-not.AVI"), FileCheck::OutsideFolders},
        {"/etc/passwd", FileCheck::OutsideFolders},
        {rec + "/missing.AVI", FileCheck::Gone},
        {rec + "/dangling.AVI", FileCheck::Gone},
        {"", FileCheck::Gone},
    };
    // A null third argument means the caller does not want the resolved path.
    for (const auto& c : cases)
        EXPECT_EQ(history::CheckViewableFile(c.path, folders, nullptr), c.check) << c.path.toStdString();
    // No folders set: nothing opens.
    EXPECT_EQ(history::CheckViewableFile(rec + "/a.AVI", {}, nullptr), FileCheck::OutsideFolders);
    // Through link-in.AVI the resolved path must be the canonical path of the link's target in
    // rec, not the path of the link in snap.
    QString resolved;
    EXPECT_EQ(history::CheckViewableFile(snap + "/link-in.AVI", folders, &resolved), FileCheck::Ok);
    EXPECT_EQ(resolved, QFileInfo(rec + "/a.AVI").canonicalFilePath());
}
