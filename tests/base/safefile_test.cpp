// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/SafeFile.h"

#include "tests/common/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QSet>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Sets up a folder's existing contents with plain QFile, apart from the code under test.
void WritePlain(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Hidden entries are listed too, since temporary names start with a dot. Sorting by name lets
// before and after lists be compared directly.
QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

// Files larger than limit bytes cannot be written while it lives: a write that crosses the limit is cut
// short, the next one fails with EFBIG (the signal that would end the process is ignored), as on a disk
// that fills up in the middle of a file.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored before the limit is lowered, so a write over the limit fails with EFBIG
    // and does not end the process.
    explicit FileSizeLimit(rlim_t limit)
    {
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit now = old_;
        // Only the soft limit changes; the hard limit stays as it was, so the destructor can raise
        // the soft limit back.
        now.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &now);
    }
    // The old limit comes back before the old handler, so no write between the two can meet the
    // low limit under the default action.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

// Contents of the file already at the target; every failing case checks they are unchanged.
const QByteArray kOld = "old contents that must survive\n";

// Each case runs both without and with durable. On failure, the old f.ini must still hold kOld and
// the folder listing must equal the one taken before the write.
TEST(SafeFile, OneShotWriteTable)
{
    struct Case
    {
        const char* name;
        // Prepares the folder; returns the final path to write.
        std::function<QString(const QString& folder)> prepare;
        rlim_t sizeLimit; // 0: none
        QByteArray bytes;
        bool ok;
        const char* errorHas; // part of the error text when !ok
    };
    // 200 KiB, so a 64 KiB limit cuts the write partway, while a limit of 1 byte fails it at once.
    const QByteArray big(200 * 1024, 'x');
    const Case cases[] = {
        {"success replaces the old file", [](const QString& d) { return d + "/f.ini"; }, 0, big, true, ""},
        {"success creates a new file", [](const QString& d) { return d + "/new.ini"; }, 0, "new\n", true, ""},
        {"open fails in a missing folder", [](const QString& d) { return d + "/missing/f.ini"; }, 0, "new\n",
         false, "cannot create a file in"},
        {"write fails midway", [](const QString& d) { return d + "/f.ini"; }, 64 * 1024, big, false,
         "File too large"},
        {"write fails at once", [](const QString& d) { return d + "/f.ini"; }, 1, big, false,
         "File too large"},
        {"rename fails onto a folder",
         [](const QString& d) {
             // A folder at the target path lets the data be written but makes the final rename
             // fail.
             QDir(d).mkdir("taken");
             return d + "/taken";
         },
         0, "new\n", false, "rename to"},
    };
    for (const bool durable : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (durable ? " (durable)" : ""));
            QTemporaryDir dir;
            WritePlain(dir.path() + "/f.ini", kOld);
            const QString path = c.prepare(dir.path());
            const QStringList before = Entries(dir.path());
            QString error;
            bool ok;
            {
                // The limit is in force only around the write, so the checks that read back and
                // the temporary folder's cleanup run without it.
                std::optional<FileSizeLimit> limit;
                if (c.sizeLimit)
                    limit.emplace(c.sizeLimit);
                // Mode 0600 gives the owner read and write only; below, this is checked as no
                // group or other read.
                ok = WriteFileSafely(path, c.bytes, {.durable = durable, .mode = 0600}, &error);
            }
            EXPECT_EQ(ok, c.ok) << error.toStdString();
            if (c.ok) {
                EXPECT_TRUE(error.isEmpty());
                EXPECT_EQ(testsupport::ReadFile(path), c.bytes);
                EXPECT_EQ(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
            } else {
                EXPECT_TRUE(error.contains(c.errorHas)) << error.toStdString();
                // The old file is untouched and nothing else is left behind.
                EXPECT_EQ(testsupport::ReadFile(dir.path() + "/f.ini"), kOld);
                EXPECT_EQ(Entries(dir.path()), before);
            }
            const QStringList after = Entries(dir.path());
            // Temporary names contain ".tmp-", and none may remain after success or failure.
            for (const QString& e : after)
                EXPECT_FALSE(e.contains(".tmp-")) << e.toStdString();
        }
    }
}

// Data goes to a hidden ".name.tmp-" file beside the target until Commit puts it in place. WriteAt
// patches "0000" to "1234" at offset 4, and the following Write still appends at the end.
TEST(SafeFile, StreamWritesPatchesAndCommits)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/rec.AVI";
    TSafeFile file({.durable = true});
    ASSERT_TRUE(file.Open(path)) << file.ErrorText().toStdString();
    EXPECT_TRUE(file.TempPath().startsWith(dir.path() + "/.rec.AVI.tmp-"));
    EXPECT_FALSE(QFile::exists(path)); // no final name while it is being written
    ASSERT_TRUE(file.Write("HEAD0000body", 12));
    ASSERT_TRUE(file.WriteAt(4, "1234", 4));
    ASSERT_TRUE(file.Write(QByteArray("tail")));
    ASSERT_TRUE(file.Commit()) << file.ErrorText().toStdString();
    EXPECT_EQ(testsupport::ReadFile(path), QByteArray("HEAD1234bodytail"));
    EXPECT_EQ(Entries(dir.path()), QStringList{"rec.AVI"});
    file.Abandon(); // after a commit: nothing to remove, the file stays
    EXPECT_TRUE(QFile::exists(path));
}

// The hash a committed file reports is the SHA-256 of the file on disk: made from the bytes as they are
// written when they are only appended, from one read of the finished file when a writer patched bytes or
// wrote through the descriptor itself. A file that failed reports none.
TEST(SafeFile, Sha256IsTheHashOfTheCommittedFile)
{
    struct Case
    {
        const char* name;
        std::function<bool(TSafeFile&)> write;
        bool committed;
    };
    const QByteArray big(3 * 1024 * 1024 + 17, 'x'); // more than one read-back buffer
    const Case cases[] = {
        {"nothing written", [](TSafeFile&) { return true; }, true},
        {"appended in pieces",
         [](TSafeFile& f) { return f.Write("first ", 6) && f.Write(QByteArray("second")); }, true},
        {"a header patched at the end",
         [](TSafeFile& f) {
             return f.Write("HEAD0000body", 12) && f.WriteAt(4, "1234", 4) && f.Write("t", 1);
         },
         true},
        {"a large file patched", [&](TSafeFile& f) { return f.Write(big) && f.WriteAt(0, "Y", 1); }, true},
        {"written through the descriptor",
         [](TSafeFile& f) { return f.Write("ab", 2) && ::write(f.Descriptor(), "cd", 2) == 2; }, true},
        {"a failed write",
         [](TSafeFile& f) {
             f.Write("ab", 2);
             // Fail marks the file as failed with a context and an errno value. Commit must then
             // refuse, and Sha256 must stay empty.
             f.Fail("write to", EIO);
             return true;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.path() + "/file.bin";
        TSafeFile file;
        ASSERT_TRUE(file.Open(path));
        ASSERT_TRUE(c.write(file));
        EXPECT_EQ(file.Commit(), c.committed);
        if (!c.committed) {
            EXPECT_TRUE(file.Sha256().isEmpty());
            continue;
        }
        // The expected hash is made independently from the bytes on disk, and Sha256OfFile must
        // agree with it.
        const QString expected = QString::fromLatin1(
            QCryptographicHash::hash(testsupport::ReadFile(path), QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(file.Sha256(), expected);
        EXPECT_EQ(Sha256OfFile(path), expected);
    }
    // Opening again starts a new hash.
    QTemporaryDir dir;
    // The same object is opened again after a commit; the hash of "one" must not carry over into
    // that of "two".
    TSafeFile file;
    ASSERT_TRUE(file.Open(dir.path() + "/a") && file.Write("one", 3) && file.Commit());
    ASSERT_TRUE(file.Open(dir.path() + "/b") && file.Write("two", 3) && file.Commit());
    EXPECT_EQ(file.Sha256(),
              QString::fromLatin1(QCryptographicHash::hash("two", QCryptographicHash::Sha256).toHex()));
}

// With keepExisting, a taken name gets _N before the extension, with N starting at 2 and the
// lowest free N chosen: beside a.JPG and a_3.JPG, a_2.JPG is used. The folder name has a dot, so
// "plain" must become "plain_2" rather than split at the folder's dot. A folder also counts as
// taking the name.
TEST(SafeFile, KeepExistingTakesTheNextFreeNameAndReplacesNothing)
{
    struct Case
    {
        const char* name;
        QStringList existing; // files in the folder before the commit
        const char* wanted;
        const char* expected;
    };
    const Case cases[] = {
        {"free name", {}, "Gate_2026-01-01 10-00-00.AVI", "Gate_2026-01-01 10-00-00.AVI"},
        {"taken once",
         {"Gate_2026-01-01 10-00-00.AVI"},
         "Gate_2026-01-01 10-00-00.AVI",
         "Gate_2026-01-01 10-00-00_2.AVI"},
        {"taken with its first alternative",
         {"Gate_2026-01-01 10-00-00.JPG", "Gate_2026-01-01 10-00-00_2.JPG"},
         "Gate_2026-01-01 10-00-00.JPG",
         "Gate_2026-01-01 10-00-00_3.JPG"},
        {"a hole is filled", {"a.JPG", "a_3.JPG"}, "a.JPG", "a_2.JPG"},
        {"no extension, a dot in the folder's name", {"plain"}, "plain", "plain_2"},
        {"taken by a folder", {"dir/"}, "dir", "dir_2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir parent;
        const QString folder = parent.path() + "/with.dot";
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString& e : c.existing) {
            if (e.endsWith('/'))
                QDir(folder).mkdir(e.chopped(1));
            else
                WritePlain(folder + "/" + e, kOld);
        }
        TSafeFile file({.keepExisting = true});
        ASSERT_TRUE(file.Open(folder + "/" + c.wanted));
        ASSERT_TRUE(file.Write(QByteArray("new")));
        ASSERT_TRUE(file.Commit()) << file.ErrorText().toStdString();
        EXPECT_EQ(file.FinalPath(), folder + "/" + c.expected);
        EXPECT_EQ(testsupport::ReadFile(folder + "/" + c.expected), QByteArray("new"));
        for (const QString& e : c.existing) {
            if (!e.endsWith('/')) {
                EXPECT_EQ(testsupport::ReadFile(folder + "/" + e), kOld) << e.toStdString();
            }
        }
        // Exactly one entry is added, so no existing file was replaced.
        EXPECT_EQ(Entries(folder).size(), c.existing.size() + 1);
    }
}

// All twelve are open before the first commit, so each commit finds the earlier ones' names taken,
// and twelve distinct files result.
TEST(SafeFile, KeepExistingWritersOfOneNameEachGetTheirOwnFile)
{
    // Many files committed under one wanted name, each one while the others are open: none is lost.
    QTemporaryDir dir;
    const QString wanted = dir.path() + "/Gate_2026-01-01 10-00-00.JPG";
    std::vector<std::unique_ptr<TSafeFile>> files;
    for (int k = 0; k < 12; ++k) {
        files.push_back(std::make_unique<TSafeFile>(TSafeFile::Options{.keepExisting = true}));
        ASSERT_TRUE(files.back()->Open(wanted));
        ASSERT_TRUE(files.back()->Write(QByteArray::number(k)));
    }
    QSet<QString> names;
    for (int k = 0; k < 12; ++k) {
        ASSERT_TRUE(files[size_t(k)]->Commit());
        names.insert(files[size_t(k)]->FinalPath());
        EXPECT_EQ(testsupport::ReadFile(files[size_t(k)]->FinalPath()), QByteArray::number(k));
    }
    EXPECT_EQ(names.size(), 12);
    EXPECT_EQ(Entries(dir.path()).size(), 12);
}

// In every case the old rec.AVI keeps kOld and no temporary file remains. "dropped without commit"
// relies on destruction alone.
TEST(SafeFile, AbandonedOrFailedStreamLeavesNothing)
{
    struct Case
    {
        const char* name;
        std::function<void(TSafeFile&)> act; // after Open and a first write
        bool commit;                         // try Commit afterwards (it must fail)
    };
    const Case cases[] = {
        {"abandoned", [](TSafeFile& f) { f.Abandon(); }, false},
        {"dropped without commit", [](TSafeFile&) {}, false},
        {"a failure of the writer's own write", [](TSafeFile& f) { f.Fail("write to", ENOSPC); }, true},
        {"a write past the size limit",
         [](TSafeFile& f) {
             // The 8192-byte write crosses the 4096-byte limit. The failure sticks, so the later
             // 1-byte write and Commit fail too.
             FileSizeLimit limit(4096);
             EXPECT_FALSE(f.Write(QByteArray(8192, 'y')));
             EXPECT_FALSE(f.Write("z", 1)); // once failed, always failed
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.path() + "/rec.AVI";
        WritePlain(path, kOld);
        {
            TSafeFile file;
            ASSERT_TRUE(file.Open(path));
            ASSERT_TRUE(file.Write("data", 4));
            c.act(file);
            if (c.commit) {
                EXPECT_FALSE(file.Commit());
                EXPECT_FALSE(file.ErrorText().isEmpty());
                EXPECT_TRUE(file.ErrorText().contains("No space left") ||
                            file.ErrorText().contains("File too large"))
                    << file.ErrorText().toStdString();
            }
        }
        EXPECT_EQ(testsupport::ReadFile(path), kOld);
        EXPECT_EQ(Entries(dir.path()), QStringList{"rec.AVI"});
    }
}

TEST(SafeFile, AppendIsWholeOrNothingAndWorksAgainWhenRoomIsBack)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/QELPanel.log";
    ASSERT_TRUE(AppendToFileWhole(path, "line 1\r\n"));
    QString error;
    {
        // The limit is 18 bytes and the file already holds 8. The 17-byte line would need 25, so
        // only 10 bytes fit, and those are cut off again.
        FileSizeLimit limit(8 + 10);
        // The entry crosses the limit: the part that fitted is taken back.
        EXPECT_FALSE(AppendToFileWhole(path, "a longer line 2\r\n", &error));
        EXPECT_TRUE(error.contains("File too large")) << error.toStdString();
        EXPECT_EQ(testsupport::ReadFile(path), QByteArray("line 1\r\n"));
    }
    // Outside the block the limit is gone, and appending works again on the same file.
    ASSERT_TRUE(AppendToFileWhole(path, "line 3\r\n", &error)) << error.toStdString();
    EXPECT_EQ(testsupport::ReadFile(path), QByteArray("line 1\r\nline 3\r\n"));
    EXPECT_FALSE(AppendToFileWhole(dir.path() + "/missing/QELPanel.log", "x", &error));
    EXPECT_TRUE(error.startsWith("cannot open")) << error.toStdString();
}

// FreeRoomShortage returns empty when writing may go ahead, and otherwise text of the form "only N
// MB free (minimum F MB)". A floor of 0 turns the check off, and a folder that cannot be examined
// is not refused.
TEST(SafeFile, FreeRoomFloorTable)
{
    QTemporaryDir dir;
    const std::optional<std::uint64_t> free = FreeBytesIn(dir.path());
    ASSERT_TRUE(free.has_value());
    ASSERT_GT(*free, 0u);
    // Free bytes rounded down to whole MB, so floors can be set relative to what the disk has.
    const int freeMB = int(*free / (1024 * 1024));
    struct Case
    {
        int floor;
        QString folder;
        bool refused;
    };
    const Case cases[] = {
        {0, dir.path(), false},                          // off
        {1, dir.path(), freeMB < 1},                     // a floor the test folder has
        {freeMB + 1000, dir.path(), true},               // more than there is
        {freeMB + 1000, dir.path() + "/missing", false}, // cannot be examined: not refused for that
    };
    // The floor is global state, so it is saved here and restored at the end for other tests.
    const int old = FreeRoomFloorMB();
    for (const Case& c : cases) {
        SetFreeRoomFloorMB(c.floor);
        const QString shortage = FreeRoomShortage(c.folder);
        EXPECT_EQ(!shortage.isEmpty(), c.refused) << c.floor << " " << shortage.toStdString();
        if (c.refused) {
            EXPECT_TRUE(shortage.startsWith("only ")) << shortage.toStdString();
            EXPECT_TRUE(shortage.endsWith(QString(" MB free (minimum %1 MB)").arg(c.floor)))
                << shortage.toStdString();
        }
    }
    // A negative floor is stored as 0, that is, off.
    SetFreeRoomFloorMB(-3);
    EXPECT_EQ(FreeRoomFloorMB(), 0);
    SetFreeRoomFloorMB(old);
}

} // namespace
