// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "video/JpegDecoder.h"
#include "video/VideoFileReader.h"

#include <QFile>
#include <QImage>
#include <QString>

#include <memory>
#include <vector>

namespace history {
// The frame due elapsedMicros after playback began at startFrame, frames frameMicros apart: playback keeps
// the recording's time (a late tick skips frames rather than stretching it). frameCount or more: the end.
qint64 FrameDue(int startFrame, qint64 elapsedMicros, qint64 frameMicros);
} // namespace history

// Reads a call recording for playback: the classic AVI (frames '00db', 24-bit BGR, bottom row first) and
// the station's JPEG pictures ('00dc' frames of an 'MJPG' AVI). Frames are found by walking the 'movi' list,
// so a file without an index plays too; at most kMaxFrames are taken. The file is untrusted: every size is
// checked against the file. A Matroska file (a camera's stream recorded as sent, known by its first bytes)
// is decoded through FFmpeg's libraries (TVideoFileReader) behind the same calls.
class TRecordingReader
{
public:
    static constexpr int kMaxFrames = 100000;
    static constexpr int kMaxSide = 8192;

    // False with error set when the file is missing or no recording this reader knows.
    bool Open(const QString& path, QString* error);

    int FrameCount() const { return video_ ? video_->FrameCount() : int(frames_.size()); }
    // Microseconds from one frame to the next, as the file's header says (at least 1 ms); for a Matroska
    // file the mean over the recording.
    qint64 FrameMicros() const { return video_ ? video_->FrameMicros() : frameMicros_; }
    int Width() const { return video_ ? video_->Width() : width_; }
    int Height() const { return video_ ? video_->Height() : height_; }
    bool IsJpeg() const { return !video_ && jpeg_; }
    // What the frames are: "JPEG", "BGR", or the codec of a Matroska file ("h264").
    QString Coding() const;
    // Frame i as a picture; a null image when it cannot be read or decoded.
    QImage Frame(int i);

private:
    struct Chunk
    {
        qint64 offset = 0; // of the data
        qint64 size = 0;
    };
    bool Walk(qint64 from, qint64 end, QString* error, int depth);

    QFile file_;
    std::vector<Chunk> frames_;
    qint64 frameMicros_ = 166666;
    int width_ = 0;
    int height_ = 0;
    int bitCount_ = 0;
    bool jpeg_ = false;
    bool haveFormat_ = false;
    std::unique_ptr<TJpegDecoder> decoder_;
    std::unique_ptr<TVideoFileReader> video_;
};
