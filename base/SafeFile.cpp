// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/SafeFile.h"

#include <QFile>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

QString SystemErrorText(int error)
{
    return qt_error_string(error);
}

QString FolderOf(const QString& path)
{
    // "a.txt" gives ".", "/a" gives "/", and "/x/y/a" gives "/x/y".
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    return path.left(slash);
}

// Writes all of size bytes at the descriptor's position, or at offset when offset >= 0. Returns 0 or the
// error number (ENOSPC for a write that made no progress without one).
int WriteAll(int fd, const char* data, std::size_t size, std::int64_t offset)
{
    // Partial writes are resumed: if 4 of 10 bytes go, the remaining 6 are written next, at
    // offset+4 when an offset is given.
    while (size > 0) {
        const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, off_t(offset)) : ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write that moves nothing would loop forever, so it is reported as a full disk.
        if (n == 0)
            return ENOSPC;
        data += n;
        size -= std::size_t(n);
        // pwrite leaves the descriptor's position alone, so the offset is advanced here.
        if (offset >= 0)
            offset += n;
    }
    return 0;
}

int CloseChecked(int fd)
{
    // Linux releases the descriptor even when close reports an error (EINTR included): never retried.
    return ::close(fd) == 0 ? 0 : errno;
}

// One floor for the whole process, 200 MB unless set. It is atomic, so any thread may read or set
// it.
std::atomic<int>& Floor()
{
    static std::atomic<int> floor{200};
    return floor;
}

} // namespace

TSafeFile::TSafeFile() = default;

TSafeFile::TSafeFile(Options options) : options_(options) {}

TSafeFile::~TSafeFile()
{
    // A file never committed is removed when the object goes.
    Abandon();
}

bool TSafeFile::setError(const QString& what, const QString& file, int error)
{
    failed_ = true;
    // The first error's text is kept; later failures only keep failed_ set.
    if (error_.isEmpty())
        error_ = what + QLatin1Char(' ') + file + QStringLiteral(": ") + SystemErrorText(error);
    return false;
}

void TSafeFile::Fail(const QString& what, int error)
{
    // Names the temporary file when there is one, otherwise the final path.
    setError(what, tempPath_.isEmpty() ? finalPath_ : tempPath_, error);
}

bool TSafeFile::Open(const QString& finalPath)
{
    // A second Open discards the previous temporary file and every earlier result.
    Abandon();
    finalPath_ = finalPath;
    tempPath_.clear();
    failed_ = false;
    error_.clear();
    hash_.reset();
    ownWrites_ = false;
    sha256_.clear();
    const QString folder = FolderOf(finalPath);
    const QString name = finalPath.mid(finalPath.lastIndexOf(QLatin1Char('/')) + 1);
    // Only a name already taken (EEXIST) leads to another try, with up to 20 random names; an
    // interrupted open is treated the same way.
    int error = EEXIST;
    for (int attempt = 0; attempt < 20 && error == EEXIST; ++attempt) {
        // The temporary file sits in the target folder, so the final rename stays within one file
        // system. "/r/cam.AVI" gives a name like "/r/.cam.AVI.tmp-" followed by random hex digits.
        const QString candidate = folder + QStringLiteral("/.") + name + QStringLiteral(".tmp-") +
                                  QString::number(QRandomGenerator::global()->generate(), 16);
        fd_ = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     mode_t(options_.mode));
        if (fd_ >= 0) {
            tempPath_ = candidate;
            return true;
        }
        error = errno;
        if (error == EINTR)
            error = EEXIST;
    }
    return setError(QStringLiteral("cannot create a file in"), folder, error);
}

bool TSafeFile::Write(const void* data, std::size_t size)
{
    if (failed_)
        return false;
    if (fd_ < 0)
        return setError(QStringLiteral("write to"), finalPath_, EBADF);
    const int error = WriteAll(fd_, static_cast<const char*>(data), size, -1);
    if (error != 0)
        return setError(QStringLiteral("write to"), tempPath_, error);
    // The running hash follows the bytes in write order; this holds only while every write
    // appends.
    hash_.addData(QByteArrayView(static_cast<const char*>(data), qsizetype(size)));
    return true;
}

bool TSafeFile::WriteAt(std::int64_t offset, const void* data, std::size_t size)
{
    if (failed_)
        return false;
    if (fd_ < 0)
        return setError(QStringLiteral("write to"), finalPath_, EBADF);
    // A positioned write can overwrite bytes already hashed, so Commit must hash the file again
    // from disk.
    ownWrites_ = true;
    const int error = WriteAll(fd_, static_cast<const char*>(data), size, offset);
    return error == 0 || setError(QStringLiteral("write to"), tempPath_, error);
}

bool TSafeFile::Commit()
{
    if (fd_ < 0) {
        // Commit without an open file always fails, but keeps an earlier, more specific error
        // text.
        if (!failed_)
            setError(QStringLiteral("write to"), finalPath_, EBADF);
        Abandon();
        return false;
    }
    if (failed_) {
        Abandon();
        return false;
    }
    // With durable set, the data is synced before the rename, so the final name never points at
    // unsynced data.
    if (options_.durable && ::fsync(fd_) != 0) {
        setError(QStringLiteral("sync of"), tempPath_, errno);
        Abandon();
        return false;
    }
    const int closeError = CloseChecked(fd_);
    // Close releases the descriptor even when it reports an error, so it is forgotten in both
    // cases.
    fd_ = -1;
    if (closeError != 0) {
        setError(QStringLiteral("close of"), tempPath_, closeError);
        Abandon();
        return false;
    }
    if (ownWrites_) {
        if (const int error = hashTempFile(); error != 0) {
            setError(QStringLiteral("read back of"), tempPath_, error);
            Abandon();
            return false;
        }
    }
    // The hash is taken before the rename, but sha256_ is set only once the file is under its
    // final name.
    const QString sha256 = QString::fromLatin1(hash_.result().toHex());
    if (const int error = moveToFinalName(); error != 0) {
        setError(QStringLiteral("rename to"), finalPath_, error);
        Abandon();
        return false;
    }
    // The temporary name no longer exists, so it is cleared; otherwise a later Abandon would
    // unlink nothing meaningful.
    tempPath_.clear();
    sha256_ = sha256;
    if (options_.durable) {
        const QString folder = FolderOf(finalPath_);
        const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // From here on the file is already in place; a folder sync failure still makes Commit
        // return false.
        if (dir < 0)
            return setError(QStringLiteral("sync of the folder"), folder, errno);
        // File systems that cannot sync a folder say so with EINVAL; the rename is then as safe as it gets.
        const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
        // errno is saved before close can change it.
        const int error = errno;
        ::close(dir);
        if (!synced)
            return setError(QStringLiteral("sync of the folder"), folder, error);
    }
    return true;
}

int TSafeFile::hashTempFile()
{
    hash_.reset();
    const int fd = ::open(QFile::encodeName(tempPath_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The file is read back in 1 MiB pieces until end of file (n == 0) or an error.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        hash_.addData(QByteArrayView(buffer.constData(), n));
    }
    ::close(fd);
    return error;
}

QString TSafeFile::AlternativeName(const QString& path, int n)
{
    // n of 1 or less is the wanted name itself.
    if (n <= 1)
        return path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // Only a dot after the name's first character marks an extension. With n 3, "/r/cam.AVI"
    // becomes "/r/cam_3.AVI", "/r/.hidden" becomes "/r/.hidden_3", and "/r.d/cam" becomes
    // "/r.d/cam_3".
    const int cut = dot > slash + 1 ? dot : int(path.size());
    return path.left(cut) + QLatin1Char('_') + QString::number(n) + path.mid(cut);
}

int TSafeFile::moveToFinalName()
{
    const QByteArray from = QFile::encodeName(tempPath_);
    if (!options_.keepExisting)
        return ::rename(from.constData(), QFile::encodeName(finalPath_).constData()) == 0 ? 0 : errno;
    const QString wanted = finalPath_;
    bool renameNoReplace = true;
    // Tries the name, then name_2, name_3 and so on, up to kMaxAlternatives, each taken atomically
    // or not at all.
    for (int n = 1; n <= kMaxAlternatives; ++n) {
        const QString candidate = AlternativeName(wanted, n);
        const QByteArray to = QFile::encodeName(candidate);
        int error = 0;
        // RENAME_NOREPLACE makes the rename fail with EEXIST instead of replacing a file.
        if (renameNoReplace &&
            ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
            error = errno;
            // A file system without the flag: a hard link fails on an existing name just as atomically.
            if (error == EINVAL || error == ENOSYS)
                renameNoReplace = false;
        }
        if (!renameNoReplace) {
            // Once the link exists, the temporary name is dropped, leaving one name for the file.
            error = ::link(from.constData(), to.constData()) == 0 ? 0 : errno;
            if (error == 0)
                ::unlink(from.constData());
        }
        if (error == 0) {
            // finalPath_ now holds the name actually used, which FinalPath-style callers and later
            // errors see.
            finalPath_ = candidate;
            return 0;
        }
        // Any error other than a taken name ends the search.
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

void TSafeFile::Abandon()
{
    // Safe to call repeatedly: both steps check for something to release first.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.isEmpty()) {
        ::unlink(QFile::encodeName(tempPath_).constData());
        tempPath_.clear();
    }
}

bool WriteFileSafely(const QString& path, const QByteArray& bytes, const TSafeFile::Options& options,
                     QString* error)
{
    TSafeFile file(options);
    // Each step runs only when the previous one succeeded; after a failure, the destructor removes
    // the temporary file.
    const bool ok = file.Open(path) && file.Write(bytes) && file.Commit();
    if (!ok && error)
        *error = file.ErrorText();
    return ok;
}

QString Sha256OfFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads the whole device and returns false when a read fails.
    if (!hash.addData(&file)) {
        if (error)
            *error = file.errorString();
        return {};
    }
    return QString::fromLatin1(hash.result().toHex());
}

bool AppendToFileWhole(const QString& path, const QByteArray& bytes, QString* error)
{
    const auto fail = [&](const QString& what, int code) {
        if (error)
            *error = what + QLatin1Char(' ') + path + QStringLiteral(": ") + SystemErrorText(code);
        return false;
    };
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(QStringLiteral("cannot open"), errno);
    struct stat before
    {
    };
    // before.st_size is the length at opening, and a failed write is cut back to it.
    if (::fstat(fd, &before) != 0) {
        const int code = errno;
        ::close(fd);
        return fail(QStringLiteral("cannot examine"), code);
    }
    const int writeError = WriteAll(fd, bytes.constData(), std::size_t(bytes.size()), -1);
    // The message also says whether the cut back worked or part of the entry remains.
    if (writeError != 0) {
        // Half an entry would run into the next one: the file goes back to where it ended.
        const bool cutBack = ::ftruncate(fd, before.st_size) == 0;
        ::close(fd);
        return fail(cutBack ? QStringLiteral("write to") : QStringLiteral("write (a part stays) to"),
                    writeError);
    }
    const int closeError = CloseChecked(fd);
    if (closeError != 0)
        return fail(QStringLiteral("close of"), closeError);
    return true;
}

std::optional<std::uint64_t> FreeBytesIn(const QString& folder)
{
    struct statvfs fs
    {
    };
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return std::nullopt;
    // f_bavail counts the blocks free to unprivileged users; times the fragment size, this gives
    // bytes.
    return std::uint64_t(fs.f_bavail) * std::uint64_t(fs.f_frsize);
}

void SetFreeRoomFloorMB(int megabytes)
{
    // A negative or zero value stores 0, which turns the check off.
    Floor().store(megabytes > 0 ? megabytes : 0);
}

int FreeRoomFloorMB()
{
    return Floor().load();
}

QString FreeRoomShortage(const QString& folder)
{
    const int floor = FreeRoomFloorMB();
    if (floor <= 0)
        return {};
    const std::optional<std::uint64_t> free = FreeBytesIn(folder);
    // Unknown free space counts as enough. With a floor of 200 MB and 150 MiB free, the text is
    // "only 150 MB free (minimum 200 MB)".
    if (!free || *free >= std::uint64_t(floor) * 1024 * 1024)
        return {};
    return QStringLiteral("only %1 MB free (minimum %2 MB)").arg(*free / (1024 * 1024)).arg(floor);
}
