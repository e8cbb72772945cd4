// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/MjpegParser.h"

#include <QLatin1StringView>

#include <algorithm>
#include <cstring>

namespace {

// Bytes between the length digits and the title: 16 skipped, the call position, 9 skipped.
constexpr int BytesBeforeTitle = 16 + 1 + 9;
// Bytes skipped before the picture data, counted from the byte that ended the title line.
constexpr int BytesAfterTitle = 4;

} // namespace

// Only the text before the first zero byte is searched, without regard to case; an empty or
// negative length is never an error.
bool TMjpegParser::IsServerError(const char* data, qsizetype length, QByteArray* serverText)
{
    if (length <= 0)
        return false;
    const void* zero = std::memchr(data, 0, size_t(length));
    const qsizetype textLength = zero ? static_cast<const char*>(zero) - data : length;
    const QLatin1StringView text(data, textLength);
    if (!text.contains(QLatin1StringView("Server Error"), Qt::CaseInsensitive))
        return false;
    if (serverText)
        *serverText = QByteArray(data, textLength);
    return true;
}

// A server-error block is not parsed, so the parser keeps its place for the next block; its log
// line is suppressed once a stop is requested.
TMjpegParser::BlockResult TMjpegParser::Feed(const char* data, qsizetype length, Sink& sink)
{
    QByteArray serverText;
    if (IsServerError(data, length, &serverText)) {
        if (!sink.StopRequested())
            sink.Log(QStringLiteral("MJPEG: ERROR HTTP: ") + QString::fromLocal8Bit(serverText));
        return BlockResult::ServerError;
    }
    Parse(data, length, sink);
    return BlockResult::Parsed;
}

// resetSearch() alone keeps the picture buffer; Reset() also releases it.
void TMjpegParser::Reset()
{
    resetSearch();
    picture_ = QByteArray();
}

void TMjpegParser::resetSearch()
{
    phase_ = Phase::Search;
    windowLength_ = 0;
    windowFull_ = false;
}

// Maps the phases onto the state names of a byte-by-byte machine. skip_ starts at 26: from 26 down
// to 11 it is SKIP_CALL, at 10 (16 bytes skipped) CALL, and from 9 down it is SKIP_TITLE.
TMjpegParser::State TMjpegParser::state() const
{
    switch (phase_) {
    case Phase::Search:
        return windowFull_ ? State::HEAD : State::WAIT_HEAD;
    case Phase::Length:
        // The byte-by-byte machine leaves HEAD only when it looks at the byte behind the header.
        return lengthStarted_ ? State::DELKA : State::HEAD;
    case Phase::SkipToTitle:
        if (skip_ > BytesBeforeTitle - 16)
            return State::SKIP_CALL;
        return skip_ == 9 + 1 ? State::CALL : State::SKIP_TITLE;
    case Phase::Title:
        return State::TITLE;
    case Phase::SkipCr:
        return State::SKIP_CR;
    case Phase::Copy:
        return State::JPGF;
    }
    return State::WAIT_HEAD;
}

// windowFull_ records that at least HeaderLength bytes were seen since the search began. A block
// of keep or more bytes replaces the window with its own last keep bytes; a shorter block is
// appended, and the oldest bytes are dropped so the window never holds more than keep.
void TMjpegParser::keepTail(const char* p, const char* end)
{
    // Keeps the last HeaderLength - 1 bytes seen since the search began: enough to find a header whose
    // first bytes came in this block and the rest in the next.
    constexpr int keep = HeaderLength - 1;
    const qsizetype n = end - p;
    windowFull_ = windowFull_ || windowLength_ + n >= HeaderLength;
    if (n >= keep) {
        std::memcpy(window_.data(), end - keep, keep);
        windowLength_ = keep;
        return;
    }
    const int total = windowLength_ + int(n);
    if (total > keep) {
        const int drop = total - keep;
        std::memmove(window_.data(), window_.data() + drop, size_t(windowLength_ - drop));
        windowLength_ -= drop;
    }
    std::memcpy(window_.data() + windowLength_, p, size_t(n));
    windowLength_ += int(n);
}

// The window holds fewer than HeaderLength bytes, so any header found in joint ends inside the
// block. A header starting at joint offset "at" ends at at + HeaderLength, which lies that amount
// minus windowLength_ bytes into the block. joint holds at most 2 × (HeaderLength − 1) bytes, so
// it always fits.
void TMjpegParser::search(const char*& p, const char* end)
{
    const qsizetype n = end - p;
    if (windowLength_ > 0) {
        // A header that began in an earlier block ends within the first HeaderLength - 1 bytes of this one.
        char joint[2 * HeaderLength];
        const int fromBlock = int(std::min<qsizetype>(n, HeaderLength - 1));
        std::memcpy(joint, window_.data(), size_t(windowLength_));
        std::memcpy(joint + windowLength_, p, size_t(fromBlock));
        const void* hit = memmem(joint, size_t(windowLength_ + fromBlock), Header, HeaderLength);
        if (hit) {
            const qsizetype at = static_cast<const char*>(hit) - joint;
            p += at + HeaderLength - windowLength_;
            windowLength_ = 0;
            phase_ = Phase::Length;
            length_ = 0;
            lengthTooBig_ = false;
            lengthStarted_ = false;
            lineLength_ = 0;
            return;
        }
    }
    const void* hit = memmem(p, size_t(n), Header, HeaderLength);
    if (hit) {
        p = static_cast<const char*>(hit) + HeaderLength;
        windowLength_ = 0;
        phase_ = Phase::Length;
        length_ = 0;
        lengthTooBig_ = false;
        lengthStarted_ = false;
        lineLength_ = 0;
        return;
    }
    keepTail(p, end);
    p = end;
}

// picture_ is cleared and the search restarted before the checks, so a bad picture is dropped and
// parsing goes on; false only when a stop is requested, which makes Parse return.
bool TMjpegParser::completePicture(Sink& sink)
{
    const QByteArray picture = std::move(picture_);
    picture_ = QByteArray();
    resetSearch();
    if (sink.StopRequested())
        return false;
    if (static_cast<unsigned char>(picture.front()) != 0xFF) {
        sink.Log(QStringLiteral("MJPEG: ERROR: The first char of picture not found"));
        return true;
    }
    const char* tail = picture.constData() + picture.size() - TrailerLength;
    if (std::memcmp(tail, Trailer, TrailerLength) != 0) {
        sink.Log(QStringLiteral("MJPEG: ERROR Incorrect end of picture: \"") +
                 QString::fromLocal8Bit(tail, TrailerLength) + QLatin1Char('"'));
        return true;
    }
    sink.Picture(picture);
    return true;
}

bool TMjpegParser::refuseLongLine(Sink& sink)
{
    resetSearch();
    if (sink.StopRequested())
        return false;
    sink.Log(QStringLiteral("MJPEG: ERROR Header line too long"));
    return true;
}

// The phases keep their state between calls, so a header, length, title or picture may be split
// across blocks at any byte.
void TMjpegParser::Parse(const char* data, qsizetype length, Sink& sink)
{
    const char* p = data;
    const char* const end = data + std::max<qsizetype>(length, 0);
    while (p < end) {
        switch (phase_) {
        case Phase::Search:
            search(p, end);
            break;
        case Phase::Length:
            lengthStarted_ = true;
            // Once the number is too big, further digits are counted but no longer added in, so
            // length_ cannot overflow; a digit still arriving at MaxHeaderLineLength refuses the
            // line.
            while (p < end && *p >= '0' && *p <= '9' && lineLength_ < MaxHeaderLineLength) {
                ++lineLength_;
                if (!lengthTooBig_) {
                    length_ = length_ * 10 + (*p - '0');
                    lengthTooBig_ = length_ > MaxPictureLength;
                }
                ++p;
            }
            if (p == end)
                break;
            if (*p >= '0' && *p <= '9') {
                if (!refuseLongLine(sink))
                    return;
                break;
            }
            if (lengthTooBig_) {
                resetSearch();
                if (sink.StopRequested())
                    return;
                sink.Log(QStringLiteral("MJPEG: ERROR Incorrect number length of picture"));
                break;
            }
            skip_ = BytesBeforeTitle;
            phase_ = Phase::SkipToTitle;
            break;
        case Phase::SkipToTitle: {
            const int k = int(std::min<qsizetype>(skip_, end - p));
            p += k;
            skip_ -= k;
            if (skip_ == 0) {
                phase_ = Phase::Title;
                lineLength_ = 0;
            }
            break;
        }
        case Phase::Title:
            while (p < end && *p != '\r' && *p != '\n' && lineLength_ < MaxHeaderLineLength) {
                ++lineLength_;
                ++p;
            }
            if (p == end)
                break;
            if (*p != '\r' && *p != '\n') {
                if (!refuseLongLine(sink))
                    return;
                break;
            }
            skip_ = BytesAfterTitle;
            phase_ = Phase::SkipCr;
            break;
        case Phase::SkipCr: {
            const int k = int(std::min<qsizetype>(skip_, end - p));
            p += k;
            skip_ -= k;
            if (skip_ == 0) {
                // The buffer holds the picture and the trailer behind it, so completePicture can
                // check the trailer's bytes at the end.
                picture_ = QByteArray(qsizetype(length_ + TrailerLength), Qt::Uninitialized);
                filled_ = 0;
                phase_ = Phase::Copy;
            }
            break;
        }
        case Phase::Copy: {
            const qsizetype k = std::min<qsizetype>(picture_.size() - filled_, end - p);
            std::memcpy(picture_.data() + filled_, p, size_t(k));
            filled_ += k;
            p += k;
            // The picture is handed on as soon as the last byte arrives, even when more of the
            // block remains; the rest is then searched for the next header.
            if (filled_ == picture_.size() && !completePicture(sink))
                return;
            break;
        }
        }
    }
}
