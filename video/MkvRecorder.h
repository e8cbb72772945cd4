// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVRational;

// A call's recording of a camera's compressed stream (H.264, H.265...) as it was sent: the packets are
// remuxed into a Matroska file with libavformat, nothing is decoded or encoded. The file is written as the
// packets come: a cluster at least every second (ClusterMs), each flushed to the file, so a program that
// ends mid-call leaves a file that plays up to its last cluster.
//
// The file is "<GuardName>_<yyyy-MM-dd HH-mm-ss>.mkv" in the recording folder (the station's recording name
// with the Matroska extension); an existing file is never replaced: the name is created exclusively, and
// when it is taken the first free "..._<n>.mkv" (n from 2) is used. Nothing is written under the free-room
// floor (FreeRoomShortage); the file stops growing when the floor is reached during the call, after
// ByteBudget bytes of packets or after the time limit, and keeps what it has.
//
// The recording starts at a key frame (packets before the first one are skipped) with the stream's
// extradata in the track header, so it decodes from its start; timestamps are rebased to start at 0.
// Write and Finish may be called from different threads (never the GUI thread: they write to the disk);
// they are serialised.
class TMkvRecorder
{
public:
    // A bound beside the time limit: half an hour of a busy 1080p camera (8 Mbit/s) fits.
    static constexpr std::int64_t ByteBudget = 2LL * 1024 * 1024 * 1024;
    static constexpr int ClusterMs = 1000;
    // The free room is checked again after this many bytes.
    static constexpr std::int64_t FreeRoomCheckBytes = 2LL * 1024 * 1024;

    struct Options
    {
        QString directory;
        QString guardName;
        QDateTime when; // names the file
        std::int64_t byteBudget = ByteBudget;
        std::int64_t limitMs = 0; // the recording stops taking packets this long after its start; 0: no limit
    };

    enum class WriteResult
    {
        Written,
        Skipped,      // before the first key frame, no timestamp, or refused by the muxer (out of order)
        LimitReached, // the first packet refused for the byte budget, the time limit or the free-room floor
        Refused,      // the recording is full, failed or finished
    };

    struct Outcome
    {
        bool saved = false;
        QString text; // the file, or what went wrong
        QString sha256;
    };

    // "<directory>/<name>_<yyyy-MM-dd HH-mm-ss>.mkv", the name as the AVI recordings have it.
    static QString FileNameFor(const QString& directory, const QString& guardName, const QDateTime& when);

    // Creates the file and writes its header; nullptr with error set (a log line's words) when it cannot.
    static std::unique_ptr<TMkvRecorder> Open(const AVCodecParameters* parameters, AVRational timeBase,
                                              const Options& options, QString* error);
    ~TMkvRecorder();
    TMkvRecorder(const TMkvRecorder&) = delete;
    TMkvRecorder& operator=(const TMkvRecorder&) = delete;

    // One packet of the stream, in the time base given to Open; not taken over.
    WriteResult Write(const AVPacket* packet);
    // The camera's stream was opened again after a break: the file goes on from the new stream's next key
    // frame, its times continuing after the break's length (by the steady clock). A stream of another codec
    // or picture size stops the file growing.
    void StreamRestarted(const AVCodecParameters* parameters, AVRational timeBase);
    // Writes the index and the trailer, syncs and closes the file and hashes it. Later calls give the same
    // outcome. A file without any packet is removed (nothing was recorded).
    Outcome Finish();

    QString Path() const { return path_; }
    int Packets() const;
    std::int64_t Bytes() const;
    // What stopped the file growing (budget, free room, a write error); empty while it grows.
    QString LimitText() const;

private:
    TMkvRecorder() = default;
    void Close();

    mutable std::mutex mutex_;
    QString path_;
    QString directory_;
    AVFormatContext* format_ = nullptr;
    AVPacket* packet_ = nullptr;
    int timeBaseNum_ = 1;
    int timeBaseDen_ = 1;
    std::int64_t budget_ = ByteBudget;
    std::int64_t limitMs_ = 0;
    std::int64_t origin_ = 0;
    std::int64_t lastDts_ = 0;
    bool started_ = false;
    bool restarted_ = false;
    std::int64_t lastOutMs_ = 0; // the latest time shown in the file
    std::chrono::steady_clock::time_point lastWriteAt_;
    int codecId_ = 0;
    int width_ = 0;
    int height_ = 0;
    int packets_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t nextRoomCheck_ = FreeRoomCheckBytes;
    QString limit_;
    bool finished_ = false;
    Outcome outcome_;
};
