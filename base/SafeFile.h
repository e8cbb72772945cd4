// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

// Files that are either whole under their final name or not there at all.
//
// A file is written under a temporary name in its own folder (".<name>.tmp-<random>"), every write is
// checked and repeated after a short write, and only then is the file closed (checked), renamed over the
// final name and, for a durable file, synced together with its folder. Any failure removes the temporary
// file, leaves an older file of the final name as it was and gives a text that says what failed. No
// library buffer stands between the writes and the file system: every step's result is the system call's.
//
// The file's SHA-256 is known after a successful Commit (Sha256): bytes appended with Write are hashed as
// they are written. A file that was also written with WriteAt or through Descriptor cannot be hashed in
// order; Commit then reads the closed temporary file back once, on the caller's thread, before the rename.
class TSafeFile
{
public:
    struct Options
    {
        // Synced to the disk before the rename and the folder after it: the file survives a power cut.
        bool durable = false;
        // Permissions of the new file (the process's umask applies).
        unsigned mode = 0644;
        // Never replaces an existing file: when the final name is taken at the commit, the file gets the
        // first free name "<stem>_<n><.ext>" (n = 2, 3, ...; the extension is what follows the name's last
        // dot) instead, FinalPath() then names it. Each name is taken atomically (rename without replace,
        // or a hard link where the file system has no such rename), so two writers never share a name.
        bool keepExisting = false;
    };
    // The n-th name keepExisting tries for path: path itself for n <= 1, "<stem>_<n><.ext>" otherwise.
    static QString AlternativeName(const QString& path, int n);
    // Names keepExisting tries before it gives up with EEXIST.
    static constexpr int kMaxAlternatives = 9999;

    TSafeFile();
    explicit TSafeFile(Options options);
    // Abandons a file that was not committed.
    ~TSafeFile();
    TSafeFile(const TSafeFile&) = delete;
    TSafeFile& operator=(const TSafeFile&) = delete;

    // Creates the temporary file beside finalPath. False (with ErrorText) when it cannot be created.
    bool Open(const QString& finalPath);
    // Appends the bytes at the current end, repeating short writes. False once any write has failed.
    bool Write(const void* data, std::size_t size);
    bool Write(const QByteArray& bytes) { return Write(bytes.constData(), std::size_t(bytes.size())); }
    // Overwrites bytes already written (a header field filled in at the end).
    bool WriteAt(std::int64_t offset, const void* data, std::size_t size);
    // Closes the file and gives it the final name; see the class comment. False (with ErrorText) when
    // anything failed; the final name then still names what it named before.
    bool Commit();
    // Closes and removes the temporary file. Safe to call at any time, also after Commit.
    void Abandon();
    // For a writer that makes its own checked writes (writev, pwrite): the open descriptor, -1 when none.
    // A failure there must be reported with Fail so that Commit refuses the file.
    int Descriptor() const
    {
        ownWrites_ = true;
        return fd_;
    }
    void Fail(const QString& what, int error);

    bool IsOpen() const { return fd_ >= 0; }
    bool Failed() const { return failed_; }
    QString FinalPath() const { return finalPath_; }
    QString TempPath() const { return tempPath_; }
    // The committed file's SHA-256 in lower-case hex; empty before a successful Commit.
    QString Sha256() const { return sha256_; }
    // What went wrong, for a log line: "<step> <file>: <system's error text>".
    QString ErrorText() const { return error_; }

private:
    bool setError(const QString& what, const QString& file, int error);
    // Gives the closed temporary file the final name (or, with keepExisting, the first free alternative).
    int moveToFinalName();
    // Hashes the closed temporary file from its start; 0 or the error number.
    int hashTempFile();

    Options options_;
    QString finalPath_;
    QString tempPath_;
    int fd_ = -1;
    bool failed_ = false;
    QString error_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    // Bytes reached the file other than appended through Write: the hash is made from the file instead.
    mutable bool ownWrites_ = false;
    QString sha256_;
};

// The whole of bytes as the file path, through TSafeFile. False with *error set when it failed; the file
// is then as it was.
bool WriteFileSafely(const QString& path, const QByteArray& bytes, const TSafeFile::Options& options,
                     QString* error = nullptr);

// The SHA-256 of the file's content in lower-case hex (read on the caller's thread); empty with *error set
// when it cannot be read.
QString Sha256OfFile(const QString& path, QString* error = nullptr);

// Appends bytes to path (created when missing) with one checked write sequence. On a failure the part that
// was written is cut off again, so the file never ends in half an entry; a later call starts afresh (after
// a full disk has room again, the next append works). A new file is its owner's only (0600).
bool AppendToFileWhole(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Bytes an unprivileged writer can still put on the file system that holds folder (statvfs: f_bavail *
// f_frsize); nothing when the folder cannot be examined.
std::optional<std::uint64_t> FreeBytesIn(const QString& folder);

// The free-room floor: a recording or snapshot is not written into a folder with less free room than this
// many megabytes. 0 turns the check off. Process-wide, safe from any thread.
void SetFreeRoomFloorMB(int megabytes);
int FreeRoomFloorMB();
// Empty when folder has at least the floor free (or the check is off, or the folder cannot be examined);
// otherwise the refusal, "only <N> MB free (minimum <floor> MB)".
QString FreeRoomShortage(const QString& folder);
