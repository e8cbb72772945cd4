// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QImage>
#include <QString>

#include <vector>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

// Plays back a recording of a camera's compressed stream (the Matroska files of TMkvRecorder; any file
// libavformat reads with a video stream): Open indexes the pictures' times from the packets without
// decoding them (at most kMaxFrames); Frame(i) decodes picture i (in display order) with libavcodec and
// converts it with libswscale. Going forward decodes on from the last picture; going back, or ahead past a
// key frame, seeks to the key frame before the picture (or reads again from the start where the container
// cannot seek exactly), so a jump decodes one group of pictures, not the whole way. The file is
// untrusted: FFmpeg's demuxer reads it, sizes are checked. One thread at a time.
class TVideoFileReader
{
public:
    static constexpr int kMaxFrames = 100000;
    static constexpr int kMaxSide = 8192;

    TVideoFileReader() = default;
    ~TVideoFileReader();
    TVideoFileReader(const TVideoFileReader&) = delete;
    TVideoFileReader& operator=(const TVideoFileReader&) = delete;

    // False with error set when the file cannot be read or has no video picture.
    bool Open(const QString& path, QString* error);

    int FrameCount() const { return int(pts_.size()); }
    // Microseconds from the first picture to picture i.
    qint64 TimeMicros(int i) const;
    // The mean time from one picture to the next (at least 1 ms).
    qint64 FrameMicros() const { return frameMicros_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // The codec's short name ("h264").
    QString CodecName() const { return codecName_; }
    // Picture i at the stream's size; a null image when it cannot be decoded.
    QImage Frame(int i);

private:
    void Close();
    // Reads the file again from its start.
    bool Restart();
    // Goes back to the key frame before pts (or to the start).
    bool Rewind(qint64 pts);
    QImage Convert(const AVFrame* frame);

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwsContext* scaler_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    std::vector<qint64> pts_;    // display order, in the stream's time base
    std::vector<qint64> keyPts_; // the key frames' times, in order
    double microsPerTick_ = 0;
    qint64 frameMicros_ = 40000;
    qint64 lastShownPts_ = 0;
    int lastIndex_ = -1;   // of the picture given last
    bool decoded_ = false; // lastShownPts_ holds a picture's time
    bool inputEnded_ = false;
    bool checkSeek_ = false;
    bool needKey_ = false; // after a seek: packets are skipped up to the next key frame
    QString path_;
    int width_ = 0;
    int height_ = 0;
    QString codecName_;
};
