// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/AviFile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Flags of the main header (an 'idx1' index follows the 'movi' list) and of an index entry (a key
// frame); both are 0x10.
constexpr std::uint32_t AVIF_HASINDEX = 0x10;
constexpr std::uint32_t AVIIF_KEYFRAME = 0x10;
// The RIFF size field counts the file less its first 8 bytes in 32 bits.
constexpr qint64 kMaxFileBytes = 0xFFFFFFFFll + 8;

// Packs up to four bytes little-endian, the first character in the lowest byte, so "MJPG" reads
// back as those four characters from the file. A shorter tag leaves the upper bytes zero, and an
// empty codec gives 0, the value for uncompressed pictures.
std::uint32_t FourCC(const QByteArray& tag)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && i < tag.size(); ++i)
        v |= std::uint32_t(uchar(tag[i])) << (8 * i);
    return v;
}

// Headers' buffer size and data rate: a whole uncompressed picture, or the largest compressed one.
std::uint32_t BufferBytes(const TAviFileWriter::Format& f)
{
    // Compressed: the largest picture rounded up to even, because an odd chunk gets a pad byte
    // (12345 gives 12346). Uncompressed: one whole picture, 320 * 3 * 240 = 230400 for the classic
    // size.
    return f.compressed() ? f.largestFrame + (f.largestFrame & 1) : std::uint32_t(f.frameBytes());
}

// Uncompressed: bytes per picture times frames per second in 32-bit arithmetic (230400 * 6 / 1 =
// 1382400). Compressed: computed in 64 bits, rounded up and capped at the 32-bit field (50000
// bytes at 12500 / 1000 gives 625000).
std::uint32_t MaxBytesPerSec(const TAviFileWriter::Format& f)
{
    if (!f.compressed())
        return std::uint32_t(f.frameBytes()) * f.rate / f.scale;
    const std::uint64_t perSec = (std::uint64_t(f.largestFrame) * f.rate + f.scale - 1) / f.scale;
    return std::uint32_t(std::min<std::uint64_t>(perSec, 0xFFFFFFFFu));
}

// Little-endian RIFF building blocks.
class Bytes
{
public:
    void u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            data.append(char((v >> (8 * i)) & 0xFF));
    }
    void u16(std::uint16_t v)
    {
        data.append(char(v & 0xFF));
        data.append(char(v >> 8));
    }
    void fourcc(const char (&tag)[5]) { data.append(tag, 4); }
    qint64 pos() const { return data.size(); }
    // Starts a chunk or list; returns where its size goes.
    qint64 open(const char (&tag)[5])
    {
        fourcc(tag);
        const qint64 at = pos();
        u32(0);
        return at;
    }
    void close(qint64 sizeAt)
    {
        // The size counts the bytes after the size field. A pad byte for an odd size is appended
        // after it and not counted, as RIFF requires.
        const std::uint32_t size = std::uint32_t(pos() - sizeAt - 4);
        for (int i = 0; i < 4; ++i)
            data[sizeAt + i] = char((size >> (8 * i)) & 0xFF);
        if (size % 2)
            data.append('\0');
    }
    QByteArray data;
};

// writev may take only part of the data. Whole entries already written are skipped and the first
// partly written one is trimmed, then the rest is retried. For example, with lengths 8, 101 and 1
// and 50 bytes taken, the second entry keeps its last 59 bytes. EINTR retries; an error or 0 bytes
// returns false with errno left for the caller. The caller's iovec array is changed.
bool WriteFully(int fd, iovec* iov, int count)
{
    while (count > 0) {
        const ssize_t n = ::writev(fd, iov, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        size_t left = size_t(n);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

} // namespace

TAviFileWriter::TAviFileWriter() = default;

TAviFileWriter::TAviFileWriter(Format format) : format_(std::move(format)) {}

TAviFileWriter::TAviFileWriter(Format format, InPlace) : format_(std::move(format)), inPlace_(true) {}

// O_EXCL means an existing file is never opened or truncated. Each candidate from
// TSafeFile::AlternativeName is tried in turn. EEXIST moves to the next one; any other error ends
// the attempt with that error's text.
std::uint32_t TAviFileWriter::createInPlace(const QString& path)
{
    error_.clear();
    for (int n = 1; n <= TSafeFile::kMaxAlternatives; ++n) {
        const QString candidate = TSafeFile::AlternativeName(path, n);
        const int fd =
            ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            fd_ = fd;
            path_ = candidate;
            return 0;
        }
        if (errno != EEXIST) {
            error_ =
                QStringLiteral("cannot create ") + candidate + QStringLiteral(": ") + qt_error_string(errno);
            return ErrFileOpen;
        }
    }
    error_ = QStringLiteral("cannot create ") + path + QStringLiteral(": every alternative name is taken");
    return ErrFileOpen;
}

// In place, this only closes the descriptor; the file stays as the last checkpoint left it.
// Otherwise TSafeFile drops its temporary file.
TAviFileWriter::~TAviFileWriter()
{
    Abandon();
}

std::uint32_t TAviFileWriter::Create(const QString& path)
{
    // Drops any file this writer still holds before a new one is started.
    Abandon();
    if (inPlace_) {
        if (const std::uint32_t rc = createInPlace(path); rc != 0)
            return rc;
    } else {
        if (!file_.Open(path))
            return ErrFileOpen;
        fd_ = file_.Descriptor();
    }

    const std::uint32_t bufferBytes = BufferBytes(format_);
    // The whole header is built in memory with placeholder fields, whose offsets are kept for
    // later patching, and then written in one go.
    Bytes b;
    riffSizeAt_ = b.open("RIFF");
    b.fourcc("AVI ");
    const qint64 hdrl = b.open("LIST");
    b.fourcc("hdrl");

    const qint64 avih = b.open("avih");
    microSecPerFrameAt_ = b.pos();
    // Rounded to the nearest microsecond: 6 / 1 gives (1000000 + 3) / 6 = 166667, and 1000 / 1000
    // gives 1000000.
    b.u32(
        std::uint32_t((1000000ull * format_.scale + format_.rate / 2) / format_.rate)); // dwMicroSecPerFrame
    maxBytesPerSecAt_ = b.pos();
    b.u32(MaxBytesPerSec(format_)); // dwMaxBytesPerSec
    b.u32(0);                       // dwPaddingGranularity
    b.u32(AVIF_HASINDEX);           // dwFlags
    totalFramesAt_ = b.pos();
    b.u32(0); // dwTotalFrames
    b.u32(0); // dwInitialFrames
    b.u32(1); // dwStreams
    avihBufferAt_ = b.pos();
    b.u32(bufferBytes); // dwSuggestedBufferSize
    b.u32(std::uint32_t(format_.width));
    b.u32(std::uint32_t(format_.height));
    for (int i = 0; i < 4; ++i)
        b.u32(0); // dwReserved
    b.close(avih);

    const qint64 strl = b.open("LIST");
    b.fourcc("strl");
    const qint64 strh = b.open("strh");
    b.fourcc("vids");
    b.u32(FourCC(format_.codec)); // fccHandler: 0 for no compressor
    b.u32(0);                     // dwFlags
    b.u16(0);                     // wPriority
    b.u16(0);                     // wLanguage
    b.u32(0);                     // dwInitialFrames
    strhScaleAt_ = b.pos();
    b.u32(format_.scale);
    b.u32(format_.rate);
    b.u32(0); // dwStart
    lengthAt_ = b.pos();
    b.u32(0); // dwLength
    strhBufferAt_ = b.pos();
    b.u32(format_.compressed() ? bufferBytes : 0); // dwSuggestedBufferSize
    b.u32(format_.quality);
    b.u32(0); // dwSampleSize
    b.u16(0); // rcFrame left, top, right, bottom
    b.u16(0);
    // The rectangle's right and bottom are inclusive: 319 and 239 for 320 x 240.
    b.u16(std::uint16_t(format_.width - 1));
    b.u16(std::uint16_t(format_.height - 1));
    b.close(strh);

    const qint64 strf = b.open("strf");
    b.u32(40); // biSize
    b.u32(std::uint32_t(format_.width));
    b.u32(std::uint32_t(format_.height));       // positive: bottom-up rows
    b.u16(1);                                   // biPlanes
    b.u16(24);                                  // biBitCount
    b.u32(FourCC(format_.codec));               // biCompression: BI_RGB (0) or the codec
    b.u32(std::uint32_t(format_.frameBytes())); // biSizeImage: for the codec, the decoded picture's
    for (int i = 0; i < 4; ++i)
        b.u32(0); // resolution, colours used, colours important
    b.close(strf);

    const qint64 strn = b.open("strn");
    b.data.append(format_.streamName);
    b.data.append('\0');
    b.close(strn);
    b.close(strl);
    b.close(hdrl);

    // moviSizeAt_ is the list's size field. moviTag_ is the 'movi' tag itself, the origin of every
    // index offset.
    moviSizeAt_ = b.open("LIST");
    moviTag_ = b.pos();
    b.fourcc("movi");

    iovec iov{b.data.data(), size_t(b.data.size())};
    if (!WriteFully(fd_, &iov, 1)) {
        // In place, the partly written file has its real name, so it is closed and unlinked here;
        // TSafeFile cleans up only its own temporary.
        if (inPlace_) {
            error_ = QStringLiteral("write to ") + path_ + QStringLiteral(": ") + qt_error_string(errno);
            ::close(fd_);
            fd_ = -1;
            ::unlink(QFile::encodeName(path_).constData());
        }
        Abandon();
        return ErrFileWrite;
    }
    // end_ is the file offset where the next chunk goes; the descriptor's position is kept there
    // by appending.
    end_ = b.data.size();
    index_.clear();
    return 0;
}

std::uint32_t TAviFileWriter::writeChunk(const uchar* data, std::uint32_t size, bool key)
{
    if (fd_ < 0)
        return ErrFileWrite;
    const std::uint32_t pad = size & 1;
    // This chunk, the index with its entry and the index header must stay within the RIFF size field.
    if (end_ + 8 + qint64(size) + pad + 8 + 16 * qint64(index_.size() + 1) > kMaxFileBytes)
        return ErrFileWrite;
    const char* id = chunkId();
    // The header holds the chunk id and the little-endian size, without the pad byte.
    unsigned char head[8] = {uchar(id[0]), uchar(id[1]),     uchar(id[2]),      uchar(id[3]),
                             uchar(size),  uchar(size >> 8), uchar(size >> 16), uchar(size >> 24)};
    unsigned char zero = 0;
    iovec iov[3] = {{head, sizeof head}, {const_cast<uchar*>(data), size}, {&zero, pad}};
    // An empty chunk is its header alone; an odd size adds the single zero pad byte.
    if (!WriteFully(fd_, iov, size ? (pad ? 3 : 2) : 1))
        return ErrFileWrite;
    // The offset counts from the 'movi' tag, so the first chunk, just after the tag, gets offset
    // 4.
    index_.push_back({std::uint32_t(end_ - moviTag_), size, key});
    // For example, a 12345-byte picture advances end_ by 8 + 12345 + 1 = 12354.
    end_ += 8 + size + pad;
    return 0;
}

std::uint32_t TAviFileWriter::WriteFrame(const uchar* pixels)
{
    return writeChunk(pixels, std::uint32_t(format_.frameBytes()), true);
}

std::uint32_t TAviFileWriter::WriteCompressed(const char* data, std::uint32_t size)
{
    return writeChunk(reinterpret_cast<const uchar*>(data), size, true);
}

std::uint32_t TAviFileWriter::WriteEmpty()
{
    // A zero-size chunk without the key-frame flag: the position exists but holds no picture.
    return writeChunk(nullptr, 0, false);
}

bool TAviFileWriter::patch(qint64 at, std::uint32_t value)
{
    const unsigned char v[4] = {uchar(value), uchar(value >> 8), uchar(value >> 16), uchar(value >> 24)};
    // pwrite leaves the descriptor's position alone, so patching headers does not disturb where
    // writev appends next.
    return ::pwrite(fd_, v, 4, at) == 4;
}

bool TAviFileWriter::patchSizes(std::uint32_t riffSize)
{
    // Both frame counts are the number of chunks, empty positions included. The 'movi' size runs
    // from after its size field to end_.
    const std::uint32_t frames = std::uint32_t(index_.size());
    return patch(totalFramesAt_, frames) && patch(lengthAt_, frames) &&
           patch(moviSizeAt_, std::uint32_t(end_ - moviSizeAt_ - 4)) && patch(riffSizeAt_, riffSize);
}

bool TAviFileWriter::patchRate()
{
    const std::uint32_t bufferBytes = BufferBytes(format_);
    return patch(microSecPerFrameAt_,
                 std::uint32_t((1000000ull * format_.scale + format_.rate / 2) / format_.rate)) &&
           patch(maxBytesPerSecAt_, MaxBytesPerSec(format_)) && patch(avihBufferAt_, bufferBytes) &&
           patch(strhScaleAt_, format_.scale) && patch(strhScaleAt_ + 4, format_.rate) &&
           patch(strhBufferAt_, format_.compressed() ? bufferBytes : 0);
}

std::uint32_t TAviFileWriter::Checkpoint(std::uint32_t rate, std::uint32_t scale, std::uint32_t largestFrame)
{
    if (fd_ < 0 || !inPlace_)
        return ErrFileWrite;
    // Clamping to at least 1 keeps the division in patchRate away from zero.
    format_.rate = std::max<std::uint32_t>(rate, 1);
    format_.scale = std::max<std::uint32_t>(scale, 1);
    format_.largestFrame = largestFrame;
    // The RIFF size end_ - 8 covers everything written so far with no index, so the file plays as
    // it stands.
    if (!patchRate() || !patchSizes(std::uint32_t(end_ - 8))) {
        error_ = QStringLiteral("write to ") + path_ + QStringLiteral(": ") + qt_error_string(errno);
        return ErrFileWrite;
    }
    return 0;
}

QByteArray TAviFileWriter::indexChunk() const
{
    Bytes idx;
    const qint64 idx1 = idx.open("idx1");
    // One 16-byte entry per chunk: id, flags, offset and size.
    for (const IndexEntry& e : index_) {
        idx.data.append(chunkId(), 4);
        idx.u32(e.key ? AVIIF_KEYFRAME : 0);
        idx.u32(e.offset);
        idx.u32(e.size);
    }
    idx.close(idx1);
    return idx.data;
}

std::uint32_t TAviFileWriter::finishInPlace()
{
    QByteArray idx = indexChunk();
    // The index goes right after the last whole chunk (a chunk the disk took only part of is cut off); the
    // sizes then take it in, so a crash before this point leaves the file as the last checkpoint described.
    iovec iov{idx.data(), size_t(idx.size())};
    // ftruncate cuts off a chunk the disk took only in part. lseek is needed because a partial
    // writev may have left the position past end_. The rate fields and sizes are patched only
    // after the index is written, and fdatasync makes it all durable before the file is reported
    // done.
    const bool ok = ::ftruncate(fd_, end_) == 0 && ::lseek(fd_, end_, SEEK_SET) == end_ &&
                    WriteFully(fd_, &iov, 1) && patchRate() &&
                    patchSizes(std::uint32_t(end_ + idx.size() - 8)) && ::fdatasync(fd_) == 0;
    // errno is saved before close can overwrite it. If every step succeeded but close failed,
    // close's own errno is reported instead.
    const int error = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!ok || !closed) {
        error_ =
            QStringLiteral("write to ") + path_ + QStringLiteral(": ") + qt_error_string(ok ? errno : error);
        return ErrFileWrite;
    }
    QString readError;
    // An empty hash means the read-back failed, and that counts as a failed file.
    sha256_ = Sha256OfFile(path_, &readError);
    if (sha256_.isEmpty()) {
        error_ = QStringLiteral("read back ") + path_ + QStringLiteral(": ") + readError;
        return ErrFileWrite;
    }
    return 0;
}

std::uint32_t TAviFileWriter::Finish()
{
    if (fd_ < 0)
        return ErrFileWrite;
    if (inPlace_)
        return finishInPlace();
    const qint64 moviEnd = end_;
    QByteArray idx = indexChunk();
    iovec iov{idx.data(), size_t(idx.size())};
    const std::uint32_t frames = std::uint32_t(index_.size());
    // The index goes at the descriptor's current position, right after the last chunk. A failure
    // is recorded in file_, with EIO when errno says nothing.
    const bool ok = WriteFully(fd_, &iov, 1) && patch(totalFramesAt_, frames) && patch(lengthAt_, frames) &&
                    patch(moviSizeAt_, std::uint32_t(moviEnd - moviSizeAt_ - 4)) &&
                    patch(riffSizeAt_, std::uint32_t(moviEnd + idx.size() - 8));
    if (!ok)
        file_.Fail(QStringLiteral("write to"), errno != 0 ? errno : EIO);
    // The descriptor belongs to file_, which closes it in Commit.
    fd_ = -1;
    // Commit refuses a failed file, and removes it then.
    return file_.Commit() ? 0 : ErrFileWrite;
}

void TAviFileWriter::Abandon()
{
    // Only an in-place descriptor is closed here; file_ handles its own.
    if (inPlace_ && fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    file_.Abandon();
}
