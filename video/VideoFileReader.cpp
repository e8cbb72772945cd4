// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/VideoFileReader.h"

#include "video/AvErrorText.h"

#include <QFile>

#include <algorithm>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace {

} // namespace

TVideoFileReader::~TVideoFileReader()
{
    // Close frees every libav object the reader holds.
    Close();
}

void TVideoFileReader::Close()
{
    // Each pointer is left null afterwards (scaler_ by hand, the others by their free functions),
    // so Close can run again, as Open and its failures do.
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    avformat_close_input(&format_);
}

bool TVideoFileReader::Open(const QString& path, QString* error)
{
    // The log level is process-wide, so it is set once for every reader.
    static std::once_flag quietLibraries;
    // What fails reaches the caller as error; the decoder's own lines about a damaged picture would go
    // to stderr at every playback.
    std::call_once(quietLibraries, [] { av_log_set_level(AV_LOG_QUIET); });
    // Reopening drops the previous file, its decoder and its index.
    Close();
    pts_.clear();
    keyPts_.clear();
    // Every failure reports its text when error is given, frees what was allocated and empties
    // pts_, so FrameCount() is 0 after a failed Open.
    const auto fail = [&](const QString& what) {
        if (error)
            *error = what;
        Close();
        pts_.clear();
        return false;
    };
    const QByteArray name = QFile::encodeName(path);
    int err = avformat_open_input(&format_, name.constData(), nullptr, nullptr);
    if (err < 0)
        return fail(AvErrorText(err));
    if ((err = avformat_find_stream_info(format_, nullptr)) < 0)
        return fail(AvErrorText(err));
    const AVCodec* decoder = nullptr;
    // Besides the stream index this returns its decoder; a video stream with no known decoder
    // fails.
    stream_ = av_find_best_stream(format_, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (stream_ < 0 || !decoder)
        return fail(QStringLiteral("no video stream this program can decode"));
    const AVStream* stream = format_->streams[stream_];
    width_ = stream->codecpar->width;
    height_ = stream->codecpar->height;
    // The size is bounded before anything is sized by it: 1920 x 1080 passes, while 0 or 10000 on
    // a side fails.
    if (width_ <= 0 || height_ <= 0 || width_ > kMaxSide || height_ > kMaxSide)
        return fail(QStringLiteral("picture size %1 x %2").arg(width_).arg(height_));
    codec_ = avcodec_alloc_context3(decoder);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!codec_ || !packet_ || !frame_)
        return fail(AvErrorText(AVERROR(ENOMEM)));
    if ((err = avcodec_parameters_to_context(codec_, stream->codecpar)) < 0)
        return fail(AvErrorText(err));
    codec_->thread_count = 1;
    if ((err = avcodec_open2(codec_, decoder, nullptr)) < 0)
        return fail(AvErrorText(err));
    codecName_ = QString::fromLatin1(avcodec_get_name(stream->codecpar->codec_id));

    // The index: every packet's time, without decoding. A file cut short (a recording whose program
    // stopped) ends at its last whole packet.
    while (int(pts_.size()) < kMaxFrames && av_read_frame(format_, packet_) >= 0) {
        // Only the chosen stream is indexed, by pts or else dts; a packet with neither is left
        // out.
        if (packet_->stream_index == stream_) {
            const qint64 t = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
            if (t != AV_NOPTS_VALUE) {
                pts_.push_back(t);
                if (packet_->flags & AV_PKT_FLAG_KEY)
                    keyPts_.push_back(t);
            }
        }
        // Each packet is unreferenced at once, so the index pass keeps no packet data.
        av_packet_unref(packet_);
    }
    if (pts_.empty())
        return fail(QStringLiteral("no picture in the file"));
    // Packets arrive in decode order; sorting gives display order, so index i is the i-th picture
    // shown.
    std::sort(pts_.begin(), pts_.end());
    std::sort(keyPts_.begin(), keyPts_.end());
    // A time base of 1/1000 gives 1000 microseconds per tick.
    microsPerTick_ = 1e6 * av_q2d(stream->time_base);
    // Mean spacing: 26 pictures from tick 0 to tick 1000 at 1000 µs per tick give 1000000 / 25 =
    // 40000 µs, and anything under 1000 becomes 1000. With one picture, frameMicros_ keeps the
    // value it had.
    if (pts_.size() > 1)
        frameMicros_ = std::max<qint64>(
            1000, qint64(double(pts_.back() - pts_.front()) * microsPerTick_ / double(pts_.size() - 1)));
    path_ = path;
    // The index pass read to the end of the file; Restart reopens it so decoding begins at the
    // first packet.
    if (!Restart())
        return fail(QStringLiteral("cannot read the file again"));
    return true;
}

qint64 TVideoFileReader::TimeMicros(int i) const
{
    // An index out of range gives 0.
    if (i < 0 || i >= FrameCount())
        return 0;
    // Times count from the first picture: ticks 500 and 2500 at 1000 µs per tick give 2000000.
    return qint64(double(pts_[size_t(i)] - pts_.front()) * microsPerTick_);
}

bool TVideoFileReader::Restart()
{
    avformat_close_input(&format_);
    const QByteArray name = QFile::encodeName(path_);
    if (avformat_open_input(&format_, name.constData(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(format_, nullptr) < 0 || stream_ >= int(format_->nb_streams))
        return false;
    // The flush drops pictures still held from the old position. The start is read in order, so
    // neither the seek check nor the key-frame skip applies.
    avcodec_flush_buffers(codec_);
    decoded_ = false;
    inputEnded_ = false;
    checkSeek_ = false;
    needKey_ = false;
    return true;
}

bool TVideoFileReader::Rewind(qint64 pts)
{
    // A seek the container refuses falls back to reading from the start.
    if (av_seek_frame(format_, stream_, pts, AVSEEK_FLAG_BACKWARD) < 0)
        return Restart();
    avcodec_flush_buffers(codec_);
    decoded_ = false;
    inputEnded_ = false;
    // Packets before the next key frame are skipped, because the decoder has no reference pictures
    // for them.
    needKey_ = true;
    // Some containers (MPEG-TS) land after the wanted time: the first picture tells.
    checkSeek_ = true;
    return true;
}

QImage TVideoFileReader::Frame(int i)
{
    if (!codec_ || i < 0 || i >= FrameCount())
        return {};
    const qint64 target = pts_[size_t(i)];
    // Back, or ahead past a key frame: from the key frame before the picture, so a jump costs one group of
    // pictures at most, never the whole way there.
    const auto key = std::upper_bound(keyPts_.begin(), keyPts_.end(), target);
    const qint64 here = decoded_ ? lastShownPts_ : pts_.front();
    const bool back = decoded_ && target <= lastShownPts_;
    // Playing on never seeks, even across key frames, because decoding forward is needed anyway.
    const bool next = decoded_ && i == lastIndex_ + 1; // playing on: no seek
    // With key frames at 0, 100 and 200 and ticks 50 last shown, target 250 seeks to 200; target
    // 90 has key frame 0 before it (not past 50) and decodes on from 50.
    const bool farAhead = !next && key != keyPts_.begin() && *(key - 1) > here;
    if ((back || farAhead) && !Rewind(target))
        return {};
    for (;;) {
        // The loop takes a picture when the decoder has one, and otherwise feeds it the next
        // packet.
        const int got = avcodec_receive_frame(codec_, frame_);
        if (got == 0) {
            const qint64 t =
                frame_->best_effort_timestamp != AV_NOPTS_VALUE ? frame_->best_effort_timestamp : frame_->pts;
            if (checkSeek_) {
                checkSeek_ = false;
                // The seek landed after the wanted picture: the file is read again from the start,
                // where checkSeek_ is off, so this happens once.
                if (t != AV_NOPTS_VALUE && t > target) {
                    av_frame_unref(frame_);
                    if (!Restart())
                        return {};
                    continue;
                }
            }
            decoded_ = true;
            lastShownPts_ = t;
            // Pictures before the target are decoded and dropped; a picture without a time is
            // taken as the wanted one.
            if (t == AV_NOPTS_VALUE || t >= target) {
                lastIndex_ = i;
                QImage image = Convert(frame_);
                av_frame_unref(frame_);
                return image;
            }
            av_frame_unref(frame_);
            continue;
        }
        if (got != AVERROR(EAGAIN)) {
            // The file ended before any picture since a seek: it landed past the last key frame before the
            // wanted picture (MPEG-TS seeks by its own estimate). Read again from the start.
            if (checkSeek_ && got == AVERROR_EOF) {
                if (!Restart())
                    return {};
                continue;
            }
            // This is also reached on a decode error.
            return {}; // the decoder has given every picture
        }
        // The input has ended and the decoder has been drained, so no more pictures can come.
        if (inputEnded_)
            return {};
        const int read = av_read_frame(format_, packet_);
        if (read < 0) {
            inputEnded_ = true;
            // An empty packet switches the decoder to draining, so it gives out the pictures it
            // still holds.
            avcodec_send_packet(codec_, nullptr);
            continue;
        }
        if (packet_->stream_index == stream_) {
            // After a seek decoding starts at a key frame: some containers land between two.
            if (packet_->flags & AV_PKT_FLAG_KEY)
                needKey_ = false;
            if (!needKey_)
                avcodec_send_packet(codec_, packet_);
        }
        av_packet_unref(packet_);
    }
}

QImage TVideoFileReader::Convert(const AVFrame* frame)
{
    // The frame's own size is checked again, since it can differ from the stream's parameters.
    if (frame->width <= 0 || frame->height <= 0 || frame->width > kMaxSide || frame->height > kMaxSide)
        return {};
    // The cached context is reused while size and pixel format stay the same, and remade when they
    // change.
    scaler_ =
        sws_getCachedContext(scaler_, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                             frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_)
        return {};
    // On a little-endian machine, BGRA bytes match the memory layout of Format_RGB32.
    QImage image(frame->width, frame->height, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    uint8_t* planes[4] = {image.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {int(image.bytesPerLine()), 0, 0, 0};
    // The scaler writes straight into the image's buffer with its stride; a result of 0 or less
    // gives a null image.
    if (sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0)
        return {};
    return image;
}
