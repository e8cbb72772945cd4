// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/EvidenceExport.h"

#include "base/SafeFile.h"
#include "history/HistoryCsv.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace evidence {

namespace {

// The five names the export writes into the folder itself. CopyName compares copies' names with
// these regardless of letter case, so no copied file can take one of them.
const QString kCsvName = QStringLiteral("history.csv");
const QString kSumsName = QStringLiteral("SHA256SUMS");
const QString kChangedName = QStringLiteral("CHANGED.txt");
const QString kMissingName = QStringLiteral("MISSING.txt");
const QString kUnverifiedName = QStringLiteral("UNVERIFIED.txt");

// An open source file; -1 (errno set) when it cannot be opened or is no regular file (a FIFO would block
// the reader, a folder has no content to prove).
int OpenRegular(const QString& path, struct stat* st)
{
    // O_NONBLOCK makes opening a FIFO return at once instead of waiting for a writer; the fstat
    // check below then refuses it. O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        ::close(fd);
        // The file opened but is not regular, so errno is set here; close may have left errno at
        // any value.
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Reads the whole file, giving each piece to take; false when a read failed.
template <typename Take> bool ReadAll(int fd, Take take)
{
    // One 1 MiB buffer is reused for every read. take gets views into it, so it must use each
    // piece before it returns, because the next read overwrites it.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        // A read interrupted by a signal is retried, not counted as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // take returning false ends the loop with false, just like a read error; Copy returns
        // false from take when writing the copy failed.
        if (!take(QByteArrayView(buffer.constData(), n)))
            return false;
    }
}

// The copy's name: the file's own name, with the characters that sha256sum would escape replaced and the
// export's own file names kept free.
QString CopyName(const QString& source)
{
    // Backslash, LF and CR are replaced so each SHA256SUMS line stays a plain "hash  name"; for
    // example "/x/a\b.jpg" becomes "a_b.jpg".
    QString name = QFileInfo(source).fileName();
    for (QChar& c : name)
        if (c == QLatin1Char('\\') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            c = QLatin1Char('_');
    // An empty name or one that starts with '.' gets a leading '_', so a copy is never hidden and
    // never "." or ".."; ".hidden" becomes "_.hidden".
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')))
        name.prepend(QLatin1Char('_'));
    // "History.CSV" becomes "_History.CSV". No reserved name starts with '_', so after one prefix
    // the loop finds no further match.
    for (const QString& reserved : {kCsvName, kSumsName, kChangedName, kMissingName, kUnverifiedName})
        if (name.compare(reserved, Qt::CaseInsensitive) == 0)
            name.prepend(QLatin1Char('_'));
    return name;
}

// Hex digests are compared regardless of letter case, so a kept hash in upper case still matches
// the lower-case one found.
bool SameHash(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Copies source into folder (never over an existing name) through TSafeFile, which hashes what it writes.
// A source that cannot be read leaves result Missing; a copy that cannot be written sets *error.
void Copy(const QString& folder, FileResult& result, QString* error)
{
    // Zeroed here and filled by OpenRegular; its times are put on the copy after the commit.
    struct stat st
    {
    };
    // A source that is gone, cannot be opened or is not a regular file only makes this result
    // Missing; Export goes on with the other files.
    const int fd = OpenRegular(result.source, &st);
    if (fd < 0) {
        result.state = FileState::Missing;
        return;
    }
    TSafeFile copy(TSafeFile::Options{.mode = 0600, .keepExisting = true});
    bool readFailed = false;
    // When Open fails nothing is read and readFailed stays false.
    if (copy.Open(folder + QLatin1Char('/') + CopyName(result.source))) {
        // ReadAll also returns false when copy.Write failed. The !copy.Failed() test keeps that
        // case from being taken for an unreadable source, so it goes on to Commit instead of being
        // called Missing.
        readFailed = !ReadAll(fd, [&](QByteArrayView piece) {
            return copy.Write(piece.data(), piece.size());
        }) && !copy.Failed();
    }
    ::close(fd);
    // The source broke off mid-read: the partial copy is thrown away and the file counts as
    // Missing, not as an error.
    if (readFailed) {
        copy.Abandon();
        result.state = FileState::Missing;
        return;
    }
    // A failed commit sets *error, and Export stops the whole export with status 1.
    if (!copy.Commit()) {
        *error = copy.ErrorText();
        return;
    }
    // The copy gets the source's access and modification times. The result is ignored, since the
    // copy's content is already complete.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, QFile::encodeName(copy.FinalPath()).constData(), times, 0);
    // The name comes from FinalPath, the path TSafeFile ended with, not from CopyName.
    result.name = QFileInfo(copy.FinalPath()).fileName();
    // found is TSafeFile's hash of the bytes it wrote, so the source is read only once.
    result.found = copy.Sha256();
    if (result.kept.isEmpty())
        result.state = FileState::Unverified;
    else
        result.state = SameHash(result.kept, result.found) ? FileState::Matches : FileState::Changed;
}

// sha256sum's line: lower-case digest, two spaces, name, LF; for example "ab12  a.jpg\n" for
// digest "AB12" and name "a.jpg".
QString SumsLine(const QString& sha256, const QString& name)
{
    return sha256.toLower() + QStringLiteral("  ") + name + QLatin1Char('\n');
}

} // namespace

// The first Changed or Missing file gives 4. Deleted and Unverified count as fine, so a folder
// holding only those gives 0.
int ExitStatusOf(const QList<FileResult>& files)
{
    for (const FileResult& f : files)
        if (f.state == FileState::Changed || f.state == FileState::Missing)
            return 4;
    return 0;
}

// The same reading as Copy, but it only hashes. A read that fails midway gives Missing, and the
// file is read even without a kept hash, so Unverified also means the file was readable.
FileState Check(const QString& path, const QString& keptSha256)
{
    struct stat st
    {
    };
    const int fd = OpenRegular(path, &st);
    if (fd < 0)
        return FileState::Missing;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const bool read = ReadAll(fd, [&](QByteArrayView piece) {
        hash.addData(piece);
        return true;
    });
    ::close(fd);
    if (!read)
        return FileState::Missing;
    if (keptSha256.isEmpty())
        return FileState::Unverified;
    return SameHash(keptSha256, QString::fromLatin1(hash.result().toHex())) ? FileState::Matches
                                                                            : FileState::Changed;
}

// Order: the folder is checked or created, each file is copied, then history.csv is written, and
// last the lists and SHA256SUMS.
Outcome Export(const QList<HistoryEvent>& rows, const QString& folder,
               const std::function<void(const QString& line)>& note)
{
    Outcome outcome;
    // Records the error with status 1. Files copied so far stay in the folder and in
    // outcome.files.
    const auto fail = [&](const QString& text) {
        outcome.error = text;
        outcome.exitStatus = 1;
        return outcome;
    };
    const QFileInfo info(folder);
    if (info.exists() && !info.isDir())
        return fail(QStringLiteral("%1 is not a folder").arg(folder));
    if (info.exists()) {
        // Hidden and system entries count, so a folder holding only ".x" is refused with status 2
        // before anything is written.
        if (!QDir(folder).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            outcome.error =
                QStringLiteral("%1 is not empty: the evidence goes into a new or empty folder").arg(folder);
            outcome.exitStatus = 2;
            return outcome;
        }
    } else if (!QDir().mkpath(folder) || ::chmod(QFile::encodeName(folder).constData(), S_IRWXU) != 0) {
        // mkpath, then chmod to 0700 (S_IRWXU) on the last folder only; either failing gives
        // status 1.
        return fail(QStringLiteral("cannot create the folder %1").arg(folder));
    }

    // Each file once, in the rows' order.
    QSet<QString> seen;
    // A path named by several rows, or as both snapshot and recording, is copied once, with the
    // first row's kept hash and deleted flag.
    for (const HistoryEvent& row : rows) {
        const std::pair<QString, QString> named[] = {{row.snapshot, row.snapshotSha256},
                                                     {row.recording, row.recordingSha256}};
        const bool deleted[] = {row.snapshotDeleted, row.recordingDeleted};
        // k indexes named and deleted in step: 0 is the snapshot, 1 the recording.
        for (int k = 0; k < 2; ++k) {
            const auto& [path, sha256] = named[k];
            if (path.isEmpty() || seen.contains(path))
                continue;
            seen.insert(path);
            FileResult result;
            result.source = path;
            result.kept = sha256;
            QString error;
            Copy(folder, result, &error);
            // Only a copy that could not be written stops the export; a Missing source leaves
            // error empty.
            if (!error.isEmpty())
                return fail(error);
            // Missing turns into Deleted only when the row marks the file as removed by retention;
            // such files get no note.
            if (result.state == FileState::Missing && deleted[k])
                result.state = FileState::Deleted;
            if (note && result.state == FileState::Changed)
                note(QStringLiteral("%1: changed since it was recorded (kept %2, found %3)")
                         .arg(path, result.kept, result.found));
            if (note && result.state == FileState::Missing)
                note(QStringLiteral("%1: missing").arg(path));
            outcome.files.append(result);
        }
    }

    const QString prefix = folder + QLatin1Char('/');
    QString error;
    // Written after every copy; TSafeFile's hash of it goes into SHA256SUMS.
    TSafeFile csv(TSafeFile::Options{.mode = 0600});
    const QByteArray csvBytes = history::HistoryCsv(rows);
    // The three steps short-circuit; any failure ends the export with csv's error text.
    if (!(csv.Open(prefix + kCsvName) && csv.Write(csvBytes) && csv.Commit()))
        return fail(csv.ErrorText());
    QString sums, changed, missing, unverified;
    // Changed, Missing and Deleted files stay out of SHA256SUMS; only Matches and Unverified
    // copies go in.
    for (const FileResult& f : outcome.files) {
        switch (f.state) {
        case FileState::Matches:
            sums += SumsLine(f.found, f.name);
            break;
        case FileState::Unverified:
            sums += SumsLine(f.found, f.name);
            unverified += f.name + QStringLiteral("  ") + f.source + QLatin1Char('\n');
            break;
        case FileState::Changed:
            changed += f.name + QStringLiteral("  kept ") + f.kept + QStringLiteral("  found ") + f.found +
                       QStringLiteral("  ") + f.source + QLatin1Char('\n');
            break;
        case FileState::Missing:
            missing += f.source + QLatin1Char('\n');
            break;
        case FileState::Deleted:
            missing += f.source + QStringLiteral("  (deleted by retention)\n");
            break;
        }
    }
    // history.csv's line comes after the files, so SHA256SUMS always holds at least that line.
    sums += SumsLine(csv.Sha256(), kCsvName);
    const TSafeFile::Options options{.mode = 0600};
    const std::pair<QString, QString> lists[] = {
        {kChangedName, changed}, {kMissingName, missing}, {kUnverifiedName, unverified}, {kSumsName, sums}};
    // Empty lists are not written; SHA256SUMS, never empty, is written last. A failure here leaves
    // the lists already written in place.
    for (const auto& [name, text] : lists)
        if (!text.isEmpty() && !WriteFileSafely(prefix + name, text.toUtf8(), options, &error))
            return fail(error);
    // Reached only without error, so the status is 0 or 4.
    outcome.exitStatus = ExitStatusOf(outcome.files);
    return outcome;
}

} // namespace evidence
