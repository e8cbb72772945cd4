// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/RecordingReader.h"

#include <QtEndian>

#include <algorithm>

namespace {

quint32 le32(const QByteArray& b, int at)
{
    return at + 4 <= b.size() ? qFromLittleEndian<quint32>(b.constData() + at) : 0;
}
qint32 les32(const QByteArray& b, int at)
{
    return qint32(le32(b, at));
}
quint16 le16(const QByteArray& b, int at)
{
    return at + 2 <= b.size() ? qFromLittleEndian<quint16>(b.constData() + at) : 0;
}

} // namespace

bool TRecordingReader::Open(const QString& path, QString* error)
{
    frames_.clear();
    haveFormat_ = false;
    video_.reset();
    file_.close();
    file_.setFileName(path);
    if (!file_.exists()) {
        *error = QStringLiteral("the file is gone");
        return false;
    }
    if (!file_.open(QIODevice::ReadOnly)) {
        *error = file_.errorString();
        return false;
    }
    const QByteArray head = file_.read(12);
    if (head.startsWith("\x1A\x45\xDF\xA3")) {
        // Matroska (EBML): a camera's stream as sent.
        file_.close();
        auto video = std::make_unique<TVideoFileReader>();
        if (!video->Open(path, error))
            return false;
        video_ = std::move(video);
        return true;
    }
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "AVI ") {
        *error = QStringLiteral("not an AVI file");
        return false;
    }
    const qint64 end = std::min<qint64>(file_.size(), 8 + qint64(le32(head, 4)));
    if (!Walk(12, end, error, 0))
        return false;
    if (!haveFormat_) {
        *error = QStringLiteral("no video format in the file");
        return false;
    }
    if (frames_.empty()) {
        *error = QStringLiteral("no frames in the file");
        return false;
    }
    return true;
}

// Chunks and lists from `from` to `end`: the headers give the format and rate, 'movi' the frames.
bool TRecordingReader::Walk(qint64 from, qint64 end, QString* error, int depth)
{
    qint64 at = from;
    while (at + 8 <= end && int(frames_.size()) < kMaxFrames) {
        if (!file_.seek(at)) {
            *error = file_.errorString();
            return false;
        }
        const QByteArray h = file_.read(12);
        if (h.size() < 8)
            break;
        const QByteArray id = h.left(4);
        const qint64 size = le32(h, 4);
        const qint64 data = at + 8;
        // A list cut short (a recording whose end is missing) is read as far as it goes; a torn chunk
        // ends the walk, and what came before it still plays.
        if (id == "LIST" && size >= 4 && depth < 4) {
            if (!Walk(data + 4, std::min(data + size, end), error, depth + 1))
                return false;
            at = data + size + (size & 1);
            continue;
        }
        if (data + size > end)
            break;
        if (id == "avih" && size >= 4) {
            const qint64 micros = le32(h, 8); // dwMicroSecPerFrame, the first field
            if (micros > 0)
                frameMicros_ = std::clamp<qint64>(micros, 1000, 10'000'000);
        } else if (id == "strh" && size >= 32) {
            file_.seek(data);
            const QByteArray b = file_.read(32);
            const quint32 scale = le32(b, 20), rate = le32(b, 24);
            if (b.left(4) == "vids" && scale > 0 && rate > 0)
                frameMicros_ = std::clamp<qint64>(qint64(1'000'000) * scale / rate, 1000, 10'000'000);
        } else if (id == "strf" && size >= 40 && !haveFormat_) {
            file_.seek(data);
            const QByteArray b = file_.read(40);
            width_ = les32(b, 4);
            height_ = std::abs(les32(b, 8));
            bitCount_ = le16(b, 14);
            const QByteArray compression = b.mid(16, 4);
            jpeg_ = compression == "MJPG";
            if (width_ <= 0 || height_ <= 0 || width_ > kMaxSide || height_ > kMaxSide ||
                (!jpeg_ && (compression != QByteArray(4, '\0') || bitCount_ != 24))) {
                *error = QStringLiteral("a video format this program does not play");
                return false;
            }
            haveFormat_ = true;
        } else if ((id == "00db" || id == "00dc") && size > 0) {
            frames_.push_back({data, size});
        }
        at = data + size + (size & 1);
    }
    return true;
}

QString TRecordingReader::Coding() const
{
    if (video_)
        return video_->CodecName();
    return jpeg_ ? QStringLiteral("JPEG") : QStringLiteral("BGR");
}

QImage TRecordingReader::Frame(int i)
{
    if (video_)
        return video_->Frame(i);
    if (i < 0 || i >= int(frames_.size()))
        return {};
    const Chunk c = frames_[size_t(i)];
    if (!file_.seek(c.offset))
        return {};
    const QByteArray bytes = file_.read(c.size);
    if (bytes.size() != c.size)
        return {};
    if (jpeg_) {
        if (!decoder_)
            decoder_ = std::make_unique<TJpegDecoder>();
        return decoder_->Decode(bytes);
    }
    const qint64 stride = (qint64(width_) * 3 + 3) & ~qint64(3);
    if (bytes.size() < stride * height_)
        return {};
    QImage img(width_, height_, QImage::Format_RGB32);
    for (int y = 0; y < height_; ++y) {
        const uchar* src = reinterpret_cast<const uchar*>(bytes.constData()) + stride * (height_ - 1 - y);
        QRgb* dst = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < width_; ++x)
            dst[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
    }
    return img;
}

namespace history {

qint64 FrameDue(int startFrame, qint64 elapsedMicros, qint64 frameMicros)
{
    return startFrame + std::max<qint64>(0, elapsedMicros) / std::max<qint64>(1, frameMicros);
}

} // namespace history
