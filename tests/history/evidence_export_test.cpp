// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/SafeFile.h"
#include "history/EvidenceExport.h"
#include "tests/common/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QString Sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Writes the bytes through ASSERT macros, so a failed open or short write ends only this void
// helper and marks the test failed while the caller carries on.
void Write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QString Text(const QString& path)
{
    return QString::fromUtf8(testsupport::ReadFile(path));
}

// Every entry of the folder, hidden ones included, sorted by name; stray files such as leftovers
// of a temporary write show up in the comparison.
QStringList Entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// One recorded file per case, as the row keeps it and as it is found at the export: what the folder holds
// and the exit status.
TEST(EvidenceExport, EachFileIsListedByWhatIsFound)
{
    // One row naming one recording at a fixed path, and what the export is expected to make of it.
    struct Case
    {
        const char* name;
        bool keepHash;     // the row has the hash of the file as written
        const char* found; // the file's content at the export; null: gone
        bool deleted;      // the row says retention deleted it
        evidence::FileState state;
        QStringList entries; // besides the copy (named "Gate_1.AVI" when copied)
        int exitStatus;
    };
    const QStringList csvAndSums{"SHA256SUMS", "history.csv"};
    // The kept hash is always that of "recorded", so "recordeD" differs by one byte and gives
    // Changed with exit 4; a file gone without the deletion flag is also exit 4, while one
    // retention deleted still gets MISSING.txt but exit 0.
    const Case cases[] = {
        {"as written", true, "recorded", false, evidence::FileState::Matches, csvAndSums, 0},
        {"one byte changed",
         true,
         "recordeD",
         false,
         evidence::FileState::Changed,
         {"CHANGED.txt", "SHA256SUMS", "history.csv"},
         4},
        {"gone",
         true,
         nullptr,
         false,
         evidence::FileState::Missing,
         {"MISSING.txt", "SHA256SUMS", "history.csv"},
         4},
        {"deleted by retention",
         true,
         nullptr,
         true,
         evidence::FileState::Deleted,
         {"MISSING.txt", "SHA256SUMS", "history.csv"},
         0},
        {"no hash kept",
         false,
         "recorded",
         false,
         evidence::FileState::Unverified,
         {"SHA256SUMS", "UNVERIFIED.txt", "history.csv"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders per case, so the export folder named below does not exist yet and Export
        // must create it.
        QTemporaryDir source;
        QTemporaryDir target;
        const QString file = source.path() + "/Gate_1.AVI";
        // With found null nothing is written, so the row names a path that does not exist.
        if (c.found)
            Write(file, c.found);
        HistoryEvent row = history::NewEvent(history::kIncomingCall, "Gate", "answered", "desk");
        row.recording = file;
        row.recordingSha256 = c.keepHash ? Sha256("recorded") : QString();
        row.recordingDeleted = c.deleted;
        const QString out = target.path() + "/evidence";
        QStringList notes;
        // The third argument collects the lines meant for stderr; only faults are expected there.
        const evidence::Outcome outcome =
            evidence::Export({row}, out, [&](const QString& line) { notes << line; });
        ASSERT_TRUE(outcome.error.isEmpty()) << outcome.error.toStdString();
        EXPECT_EQ(outcome.exitStatus, c.exitStatus);
        // One row with one file gives exactly one entry in outcome.files.
        ASSERT_EQ(outcome.files.size(), 1);
        EXPECT_EQ(outcome.files[0].state, c.state);
        QStringList entries = c.entries;
        // A copy exists only when the source was found; its bytes and modification time are
        // expected to equal the source's.
        if (c.found) {
            entries << "Gate_1.AVI";
            EXPECT_EQ(testsupport::ReadFile(out + "/Gate_1.AVI"), QByteArray(c.found));
            EXPECT_EQ(QFileInfo(out + "/Gate_1.AVI").lastModified(), QFileInfo(file).lastModified());
        }
        entries.sort();
        EXPECT_EQ(Entries(out), entries);
        struct stat st
        {
        };
        // The export folder is expected to be readable by its owner only (mode 0700), whatever the
        // umask.
        ASSERT_EQ(::stat(QFile::encodeName(out).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // Only files as written (or hashed now, when no hash was kept) are in SHA256SUMS, with history.csv.
        const QString sums = Text(out + "/SHA256SUMS");
        // Changed and missing files are copied or reported but left out of SHA256SUMS, so the sums
        // never vouch for content that does not match the row.
        const bool listed =
            c.state == evidence::FileState::Matches || c.state == evidence::FileState::Unverified;
        EXPECT_EQ(sums.contains("  Gate_1.AVI\n"), listed) << sums.toStdString();
        // history.csv is hashed as it lies in the folder, so the CSV must be final before
        // SHA256SUMS is written.
        EXPECT_TRUE(sums.contains(Sha256(testsupport::ReadFile(out + "/history.csv")) + "  history.csv\n"));
        EXPECT_TRUE(Text(out + "/history.csv").contains(file));
        if (c.state == evidence::FileState::Changed) {
            // Both hashes and the source path are spelled out: "Gate_1.AVI  kept <hash of
            // recorded>  found <hash of recordeD>  <source path>".
            EXPECT_EQ(Text(out + "/CHANGED.txt"), "Gate_1.AVI  kept " + Sha256("recorded") + "  found " +
                                                      Sha256("recordeD") + "  " + file + "\n");
        }
        if (c.state == evidence::FileState::Unverified) {
            EXPECT_EQ(Text(out + "/UNVERIFIED.txt"), "Gate_1.AVI  " + file + "\n");
        }
        if (c.state == evidence::FileState::Missing || c.state == evidence::FileState::Deleted) {
            EXPECT_TRUE(Text(out + "/MISSING.txt").startsWith(file));
        }
        // A fault is named for stderr; a file retention deleted is not a fault.
        const bool fault = c.state == evidence::FileState::Changed || c.state == evidence::FileState::Missing;
        EXPECT_EQ(notes.size(), fault ? 1 : 0) << notes.join("\n").toStdString();
        if (fault) {
            EXPECT_TRUE(notes[0].startsWith(file));
        }

        // What SHA256SUMS lists, sha256sum accepts.
        QProcess check;
        check.setWorkingDirectory(out);
        // --strict makes sha256sum fail on any badly formed line, not only on a wrong hash, so
        // exit 0 proves the whole file is in its format.
        check.start("sha256sum", {"-c", "--strict", "SHA256SUMS"});
        ASSERT_TRUE(check.waitForFinished(10000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    }
}

TEST(EvidenceExport, FilesOfManyRowsKeepTheirOwnNamesAndAreCopiedOnce)
{
    QTemporaryDir source;
    QTemporaryDir target;
    ASSERT_TRUE(QDir().mkpath(source.path() + "/a") && QDir().mkpath(source.path() + "/b"));
    // Two folders with a file of the same name, one file named by two rows, a FIFO (never opened as a file).
    Write(source.path() + "/a/Gate.JPG", "one");
    Write(source.path() + "/b/Gate.JPG", "two");
    const QString fifo = source.path() + "/b/pipe.JPG";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QList<HistoryEvent> rows;
    // Four rows but three distinct paths; a/Gate.JPG appears twice and is expected once in the
    // output.
    for (const QString& path : {source.path() + "/a/Gate.JPG", source.path() + "/b/Gate.JPG",
                                source.path() + "/a/Gate.JPG", fifo}) {
        HistoryEvent row = history::NewEvent(history::kSnapshot, "Gate", "saved", "desk");
        row.snapshot = path;
        // Kept hash by folder: a/ gets "one", b/Gate.JPG and the FIFO in b/ get "two".
        row.snapshotSha256 = Sha256(path.startsWith(source.path() + "/a") ? "one" : "two");
        rows << row;
    }
    const QString out = target.path() + "/e";
    const evidence::Outcome outcome = evidence::Export(rows, out);
    EXPECT_EQ(outcome.exitStatus, 4); // the FIFO has no content to prove
    // Files are listed once each in order of first appearance, so index 2 is the FIFO.
    ASSERT_EQ(outcome.files.size(), 3);
    EXPECT_EQ(outcome.files[2].state, evidence::FileState::Missing);
    EXPECT_EQ(Entries(out),
              (QStringList{"Gate.JPG", "Gate_2.JPG", "MISSING.txt", "SHA256SUMS", "history.csv"}));
    EXPECT_EQ(testsupport::ReadFile(out + "/Gate_2.JPG"), "two");
    // The copies' sums come in file order and history.csv comes last; the FIFO has no line.
    EXPECT_EQ(Text(out + "/SHA256SUMS"), Sha256("one") + "  Gate.JPG\n" + Sha256("two") + "  Gate_2.JPG\n" +
                                             Sha256(testsupport::ReadFile(out + "/history.csv")) +
                                             "  history.csv\n");
}

TEST(EvidenceExport, AFolderThatIsNotEmptyIsRefusedAndLeftAsItIs)
{
    QTemporaryDir target;
    Write(target.path() + "/earlier.txt", "keep");
    // A refused export is exit 2 and is expected to write nothing into the folder.
    const evidence::Outcome outcome = evidence::Export({}, target.path());
    EXPECT_EQ(outcome.exitStatus, 2);
    EXPECT_TRUE(outcome.error.contains("not empty")) << outcome.error.toStdString();
    EXPECT_EQ(Entries(target.path()), QStringList{"earlier.txt"});
    // An empty folder that exists is used.
    QTemporaryDir empty;
    // No rows in an existing empty folder still gives a CSV and its sum, with exit 0.
    EXPECT_EQ(evidence::Export({}, empty.path()).exitStatus, 0);
    EXPECT_EQ(Entries(empty.path()), (QStringList{"SHA256SUMS", "history.csv"}));
}

// The check the history window runs on a worker.
TEST(EvidenceExport, CheckTable)
{
    QTemporaryDir dir;
    Write(dir.path() + "/f", "content");
    // Hex is compared without regard to case, so an upper-case kept hash still matches.
    EXPECT_EQ(evidence::Check(dir.path() + "/f", Sha256("content")), evidence::FileState::Matches);
    EXPECT_EQ(evidence::Check(dir.path() + "/f", Sha256("content").toUpper()), evidence::FileState::Matches);
    EXPECT_EQ(evidence::Check(dir.path() + "/f", Sha256("other")), evidence::FileState::Changed);
    // An empty kept hash cannot be checked and gives Unverified, not Changed.
    EXPECT_EQ(evidence::Check(dir.path() + "/f", QString()), evidence::FileState::Unverified);
    EXPECT_EQ(evidence::Check(dir.path() + "/gone", Sha256("content")), evidence::FileState::Missing);
    // A directory at the path counts as Missing, as there is no file content to hash.
    EXPECT_EQ(evidence::Check(dir.path(), Sha256("content")), evidence::FileState::Missing);
}
