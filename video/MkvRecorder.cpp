// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/MkvRecorder.h"

#include "base/SafeFile.h"
#include "base/Support.h"
#include "video/AvErrorText.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace {

// Takes the first free name of the rule (path, then "..._2.mkv", ...) by creating it exclusively.
QString CreateExclusive(const QString& path, QString* error)
{
    // Only EEXIST moves on to the next name: O_EXCL makes the open fail when the name already
    // exists, so an existing file is never opened or truncated.
    for (int n = 1; n <= TSafeFile::kMaxAlternatives; ++n) {
        const QString candidate = TSafeFile::AlternativeName(path, n);
        const int fd =
            ::open(QFile::encodeName(candidate).constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        // The descriptor only reserves the name; it is closed at once, and avio_open in Open later
        // writes to the same path.
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Any other error, such as a missing folder or a denied permission, ends the search with
        // the system's text, and the empty result makes Open give up.
        if (errno != EEXIST) {
            *error = QStringLiteral("create ") + candidate + QStringLiteral(": ") +
                     QString::fromLocal8Bit(std::strerror(errno));
            return {};
        }
    }
    *error = QStringLiteral("create ") + path + QStringLiteral(": every alternative name is taken");
    return {};
}

// Reopens the finished file read-only just to fsync it; false when either the open or the fsync
// fails, and Finish then reports errno.
bool SyncFile(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Gives the lowercase hex SHA-256 (64 characters), or an empty string when the file cannot be
// opened or read, which Finish reports as a failed read-back.
QString Sha256Of(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

// FileNamePart is applied to the trimmed guard name, and "Guard" is used when that leaves nothing;
// for example, "Gate" in "/rec" gives "/rec/Gate_<time>.mkv".
QString TMkvRecorder::FileNameFor(const QString& directory, const QString& guardName, const QDateTime& when)
{
    QString name = FileNamePart(guardName.trimmed());
    if (name.isEmpty())
        name = QStringLiteral("Guard");
    return directory + QLatin1Char('/') + name + QLatin1Char('_') +
           when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QStringLiteral(".mkv");
}

std::unique_ptr<TMkvRecorder> TMkvRecorder::Open(const AVCodecParameters* parameters, AVRational timeBase,
                                                 const Options& options, QString* error)
{
    // The folder and free-room checks come before any name is created, so a refusal here leaves
    // nothing on the disk.
    if (options.directory.isEmpty()) {
        *error = QStringLiteral("no recording folder");
        return nullptr;
    }
    if (const QString shortage = FreeRoomShortage(options.directory); !shortage.isEmpty()) {
        *error = options.directory + QStringLiteral(": ") + shortage;
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot reach it and new is used directly.
    std::unique_ptr<TMkvRecorder> r(new TMkvRecorder);
    r->directory_ = options.directory;
    r->budget_ = options.byteBudget;
    r->limitMs_ = options.limitMs;
    // Codec and picture size are kept so that StreamRestarted can stop the file when a reconnected
    // stream differs.
    r->codecId_ = int(parameters->codec_id);
    r->width_ = parameters->width;
    r->height_ = parameters->height;
    r->timeBaseNum_ = timeBase.num;
    r->timeBaseDen_ = timeBase.den;
    // An invalid `when` falls back to the current time for the name.
    r->path_ =
        CreateExclusive(FileNameFor(options.directory, options.guardName,
                                    options.when.isValid() ? options.when : QDateTime::currentDateTime()),
                        error);
    if (r->path_.isEmpty())
        return nullptr;
    const QByteArray path = QFile::encodeName(r->path_);
    // Every failure from here on closes what was allocated and removes the name that
    // CreateExclusive reserved, so a failed Open leaves no file; it returns nullptr for Open to
    // pass on.
    const auto fail = [&](const QString& step, int err) {
        *error = step + QLatin1Char(' ') + r->path_ + QStringLiteral(": ") + AvErrorText(err);
        r->Close();
        QFile::remove(r->path_);
        return nullptr;
    };
    int err = avformat_alloc_output_context2(&r->format_, nullptr, "matroska", path.constData());
    // The context can be null without a negative code, and ENOMEM is reported then.
    if (err < 0 || !r->format_)
        return fail(QStringLiteral("prepare"), err < 0 ? err : AVERROR(ENOMEM));
    AVStream* stream = avformat_new_stream(r->format_, nullptr);
    r->packet_ = av_packet_alloc();
    if (!stream || !r->packet_)
        return fail(QStringLiteral("prepare"), AVERROR(ENOMEM));
    if ((err = avcodec_parameters_copy(stream->codecpar, parameters)) < 0)
        return fail(QStringLiteral("prepare"), err);
    // A zero tag lets the Matroska muxer pick its own, instead of a tag copied from the camera's
    // container.
    stream->codecpar->codec_tag = 0;
    // This is only a request: the muxer may set another time base in avformat_write_header, which
    // is why Write converts to streams[0]->time_base rather than to timeBase.
    stream->time_base = timeBase;
    if ((err = avio_open(&r->format_->pb, path.constData(), AVIO_FLAG_WRITE)) < 0)
        return fail(QStringLiteral("open"), err);
    // Every packet reaches the file at once and a cluster ends at least every ClusterMs: what is on the
    // disk plays whenever the program stops.
    r->format_->flush_packets = 1;
    AVDictionary* muxerOptions = nullptr;
    av_dict_set_int(&muxerOptions, "cluster_time_limit", ClusterMs, 0);
    err = avformat_write_header(r->format_, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (err < 0)
        return fail(QStringLiteral("write the header of"), err);
    // The header is flushed to the file before the first packet arrives.
    avio_flush(r->format_->pb);
    return r;
}

TMkvRecorder::~TMkvRecorder()
{
    // A recorder dropped without Finish still gets its trailer; when Finish already ran, this
    // returns the cached outcome and does nothing else.
    Finish();
}

void TMkvRecorder::Close()
{
    // Close may run after a partly built Open or after Finish; each pointer is checked or set to
    // null, so a second call does nothing more.
    if (format_) {
        if (format_->pb)
            avio_closep(&format_->pb);
        avformat_free_context(format_);
        format_ = nullptr;
    }
    av_packet_free(&packet_);
}

TMkvRecorder::WriteResult TMkvRecorder::Write(const AVPacket* packet)
{
    std::lock_guard lock(mutex_);
    // Once limit_ is set, LimitReached has been returned once, and every later packet is Refused.
    if (finished_ || !format_ || !limit_.isEmpty())
        return WriteResult::Refused;
    // Until the first packet is written, and after a restart until the next one is, only key
    // frames are let through.
    if ((!started_ || restarted_) && !(packet->flags & AV_PKT_FLAG_KEY))
        return WriteResult::Skipped;
    if (packet->pts == AV_NOPTS_VALUE && packet->dts == AV_NOPTS_VALUE)
        return WriteResult::Skipped;
    // With the 2 GiB budget, 100 bytes short of it, a 200-byte packet stops the file here before
    // anything is written.
    if (bytes_ + packet->size > budget_) {
        limit_ = QStringLiteral("the recording holds %1 MiB").arg(budget_ / (1024 * 1024));
        return WriteResult::LimitReached;
    }
    // Open checked the room at 0 bytes; after that the check runs again once bytes_ reaches
    // nextRoomCheck_, which starts at 2 MiB and moves on by 2 MiB from each check.
    if (bytes_ >= nextRoomCheck_) {
        nextRoomCheck_ = bytes_ + FreeRoomCheckBytes;
        if (const QString shortage = FreeRoomShortage(directory_); !shortage.isEmpty()) {
            limit_ = directory_ + QStringLiteral(": ") + shortage;
            return WriteResult::LimitReached;
        }
    }
    const std::int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    // The first key frame is shown at 0; with reordered pictures its decoding time is before that (the
    // muxer keeps the shown times, which are what Matroska stores). Pictures shown before it belong to the
    // previous group and are left out.
    const AVRational inBase{timeBaseNum_, timeBaseDen_};
    // The first key frame's shown time becomes the origin, so it is shown at 0.
    if (!started_) {
        origin_ = pts;
    } else if (restarted_) {
        // A new time line: the key frame is shown the break's length after the latest picture (and its
        // decoding time stays after everything written before).
        const std::int64_t gapMs =
            std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - lastWriteAt_)
                                          .count());
        const std::int64_t reorderMs = av_rescale_q(pts - dts, inBase, AVRational{1, 1000});
        // Example with a 1/90000 time base: lastOutMs_ 5000, a 2000 ms break and pts−dts of 3000
        // ticks (reorderMs 33) give origin = pts − 7033·90, so the key frame is shown at 7033 ms
        // and decoded at 7000 ms, after the last written 5000.
        origin_ = pts - av_rescale_q(lastOutMs_ + gapMs + reorderMs, AVRational{1, 1000}, inBase);
        // The new dts becomes the reference, so the order check below compares times of the new
        // time line only.
        lastDts_ = dts;
    }
    // Shown times before the origin belong to the previous group, and a decoding time going
    // backwards would be refused by the muxer.
    if (pts < origin_ || (started_ && dts < lastDts_))
        return WriteResult::Skipped;
    // The first packet can never hit the time limit; later ones stop once their shown time since
    // the origin exceeds limitMs_ (with 60000, a picture at 60001 ms).
    if (started_ && limitMs_ > 0 && av_rescale_q(pts - origin_, inBase, AVRational{1, 1000}) > limitMs_) {
        limit_ = QStringLiteral("the call has been recorded for %1 s").arg(limitMs_ / 1000);
        return WriteResult::LimitReached;
    }
    // packet_ references the caller's data, so the caller's packet keeps its own timestamps.
    if (av_packet_ref(packet_, packet) < 0)
        return WriteResult::Skipped;
    packet_->pts = pts - origin_;
    packet_->dts = dts - origin_;
    packet_->stream_index = 0;
    packet_->pos = -1;
    av_packet_rescale_ts(packet_, inBase, format_->streams[0]->time_base);
    // The size and shown time are read before unref clears packet_.
    const int size = packet_->size;
    const std::int64_t shownMs =
        av_rescale_q(packet_->pts, format_->streams[0]->time_base, AVRational{1, 1000});
    const int err = av_write_frame(format_, packet_);
    av_packet_unref(packet_);
    // An I/O error on the file stops it growing, while a muxer refusal alone only skips that
    // packet.
    if (format_->pb->error < 0) {
        limit_ = QStringLiteral("write ") + path_ + QStringLiteral(": ") + AvErrorText(format_->pb->error);
        return WriteResult::LimitReached;
    }
    if (err < 0)
        return WriteResult::Skipped;
    // State changes only after a successful write; lastOutMs_ keeps the maximum because shown
    // times of reordered pictures are not increasing.
    started_ = true;
    restarted_ = false;
    lastDts_ = dts;
    lastOutMs_ = std::max(lastOutMs_, shownMs);
    lastWriteAt_ = std::chrono::steady_clock::now();
    ++packets_;
    bytes_ += size;
    return WriteResult::Written;
}

void TMkvRecorder::StreamRestarted(const AVCodecParameters* parameters, AVRational timeBase)
{
    std::lock_guard lock(mutex_);
    // Until a packet has been written there is no time line to continue (restarted_ stays false),
    // and the first key frame simply sets the origin.
    if (finished_ || !limit_.isEmpty())
        return;
    if (int(parameters->codec_id) != codecId_ || parameters->width != width_ ||
        parameters->height != height_) {
        limit_ = QStringLiteral("the camera's stream changed its codec or picture size");
        return;
    }
    // Later Write calls convert the new stream's timestamps with its own time base.
    timeBaseNum_ = timeBase.num;
    timeBaseDen_ = timeBase.den;
    restarted_ = started_;
}

TMkvRecorder::Outcome TMkvRecorder::Finish()
{
    std::lock_guard lock(mutex_);
    // The outcome is cached, so the destructor's call after an explicit Finish changes nothing.
    if (finished_)
        return outcome_;
    finished_ = true;
    if (!format_)
        return outcome_ = {false, QStringLiteral("not opened"), {}};
    // A file without any packet holds only the header and is removed.
    if (packets_ == 0) {
        Close();
        QFile::remove(path_);
        return outcome_ = {false, QStringLiteral("no picture came for ") + path_, {}};
    }
    // A trailer error is reported first, then an I/O error recorded on the context, then the close
    // error.
    int err = av_write_trailer(format_);
    const int ioError = format_->pb ? format_->pb->error : 0;
    const int closeError = avio_closep(&format_->pb);
    Close();
    if (err >= 0)
        err = ioError < 0 ? ioError : closeError;
    // The file keeps what was written: a failed trailer leaves the clusters that reached the disk.
    if (err < 0)
        return outcome_ = {
                   false, QStringLiteral("complete ") + path_ + QStringLiteral(": ") + AvErrorText(err), {}};
    // The fsync happens after avio has closed the file, so everything libavformat buffered is
    // included.
    if (!SyncFile(path_))
        return outcome_ = {false,
                           QStringLiteral("sync ") + path_ + QStringLiteral(": ") +
                               QString::fromLocal8Bit(std::strerror(errno)),
                           {}};
    // The hash is taken from the file read back from the disk.
    const QString sha = Sha256Of(path_);
    if (sha.isEmpty())
        return outcome_ = {false, QStringLiteral("read back ") + path_, {}};
    return outcome_ = {true, path_, sha};
}

int TMkvRecorder::Packets() const
{
    // The getters lock as well, because Write may run on another thread.
    std::lock_guard lock(mutex_);
    return packets_;
}

std::int64_t TMkvRecorder::Bytes() const
{
    std::lock_guard lock(mutex_);
    return bytes_;
}

QString TMkvRecorder::LimitText() const
{
    std::lock_guard lock(mutex_);
    return limit_;
}
