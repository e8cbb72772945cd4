// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "video/AVICollection.h"
#include "video/AviFile.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// Writes the pictures of one call recording as an AVI file into AVIDirectory, named
// "<GuardName>_<yyyy-MM-dd HH-mm-ss>.AVI" after the local time at which the writer starts, in one of two
// formats (RecordFormat):
//   0 classic: uncompressed (320 x 240, 24-bit BGR, bottom-up rows, 6 frames per second, every frame a key
//     frame, stream name "Guard"), at most the first 100 pictures;
//   1 station pictures: the station's own JPEG pictures byte for byte (codec "MJPG", the station's picture
//     size, chunks '00dc', every frame a key frame) at the measured rate of the pictures, so that the file
//     plays as long as the recording lasted. Pictures that are no JPEG picture with a frame header, or of
//     another size than the first, are left out.
//
// Use (main window's AVIReadyEvent, GUI thread):
//   auto writer = TAVICreator::Create();
//   writer->AVICollection = collection;        // shares the pictures; they stay valid for the writer
//   writer->AVIDirectory = <recording folder field>;
//   writer->GuardName = guardName;
//   writer->LogEvent = <thread-safe log sink>;  // called from the writer's own thread
//   writer->Start();                            // own thread; the object lives until it has finished
//
// Pictures of another size or a grey picture are scaled and converted to 320 x 240. A picture that
// cannot be decoded leaves its position empty; later pictures keep their positions. The file is written
// under a temporary name (TSafeFile), synced and renamed when complete, so a file with the final name is
// always whole and a failure leaves nothing behind. Under the free-room floor (FreeRoomShortage) of
// AVIDirectory nothing is written.
class TAVICreator : public std::enable_shared_from_this<TAVICreator>
{
public:
    static constexpr int FrameWidth = 320;
    static constexpr int FrameHeight = 240;
    static constexpr int FramesPerSecond = 6;

    enum RecordFormats
    {
        ClassicFormat = 0,
        StationPicturesFormat = 1
    };

    // The frame rate (rate / scale frames a second) of pictures that arrived at these steady-clock times:
    // (count - 1) pictures over the time from the first to the last, scale 1000. One picture (or none):
    // 1 frame a second. Between 0.001 and 1000 frames a second.
    struct Rate
    {
        std::uint32_t rate;
        std::uint32_t scale;
    };
    static Rate MeasuredRate(const std::vector<qint64>& arrivalUs);

    static std::shared_ptr<TAVICreator> Create();

    TAVICollection AVICollection;
    LogFn LogEvent;
    QString AVIDirectory;
    QString GuardName;
    int RecordFormat = ClassicFormat;
    // Called from the writer's thread when it knows the outcome: true, the file's path and its SHA-256
    // (lower-case hex) once the file is saved, false and what went wrong (no hash) otherwise. Silenced like
    // LogEvent.
    using ResultFn = std::function<void(bool saved, const QString& text, const QString& sha256)>;
    ResultFn Result;

    // Runs the writer on a worker thread of its own; the thread keeps the object alive until it has
    // finished.
    void Start();
    // At program exit: lets running writers finish within waitMs; a writer still running then stops,
    // removes its unfinished file and logs it. Returns once every writer has ended (their last log line
    // included); a writer that has not ended kWorkerStopBoundMs after being told to stop is logged, left
    // behind and never calls its LogEvent again.
    static void FinishAll(int waitMs);
    // Number of writers running in this process.
    static int Running();
    // Runs the writer on the calling thread.
    void Execute();
    // Tells the writer to stop (what FinishAll does to a writer it gives up on): it removes its unfinished
    // file, logs it and reports the failure. Any thread; before Execute the writer stops at its first frame.
    void Abandon() { abandon_->store(true); }

    // The file name rule: AVIDirectory, "/", the name (blanks around it dropped, FileNamePart,
    // "Guard" when nothing is left), "_", the time, ".AVI".
    static QString FileNameFor(const QString& directory, const QString& guardName, const QDateTime& when);

    // True while a running writer has claimed this file name (it is being written, or about to be).
    static bool IsFileNameClaimed(const QString& path);
    // A writer's claim of a file name (counted: a name may be claimed several times).
    static void ClaimFileName(const QString& path);
    static void ReleaseFileName(const QString& path);

    // The log gate of every writer of the "avi" group: a ticket taken at the writer's start; action (a log
    // line, a result) runs unless FinishAll has given up on writers started up to that ticket (their sinks
    // may be gone). Ticket 0 is never silenced.
    static quint64 EnterLogGate();
    static void ThroughLogGate(quint64 ticket, const std::function<void()>& action);

    // The picture size in a JPEG picture's frame header, found by walking its marker segments (nothing is
    // decoded); none when the data does not start as a JPEG picture or has no frame header.
    static std::optional<QSize> JpegPictureSize(QByteArrayView jpeg);

    // The full path of the file (once the writer has started).
    QString FileName() const;
    // True once the writer has written its last log line.
    bool Finished() const { return finished_.load(); }

private:
    TAVICreator() = default;
    void log(const QString& line) const;
    void report(bool saved, const QString& text, const QString& sha256 = {}) const;
    // The one frame loop of both formats: a close abandons the file and is an error in both.
    bool writeFrames(TAviFileWriter& file);
    // The file's format: classic, or for station pictures those to keep (into kept_) and their size and
    // rate.
    TAviFileWriter::Format fileFormat();

    struct KeptPicture
    {
        int position;       // in AVICollection
        std::uint32_t size; // of its JPEG data, without the stream trailer
    };
    std::vector<KeptPicture> kept_;

    QString fTempFileName;
    QString writeError_;
    std::atomic<bool> finished_{false};
    std::shared_ptr<std::atomic<bool>> abandon_ = std::make_shared<std::atomic<bool>>(false);
    quint64 sequence_ = 0; // the writer's number in the order of starts; 0: run by Execute only
};
