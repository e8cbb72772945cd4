// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "video/AviFile.h"
#include "video/RecordingFile.h"

#include <QByteArray>
#include <QSize>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

// A call's station-picture recording (RecordFormat 1) written to its AVI file as the pictures arrive.
//
// The video worker offers each picture (Offer, never blocking); a worker of its own ("avi" group) writes
// them to "<AVIDirectory>/<name>_<call's start>.AVI" (TAVICreator::FileNameFor; the first free "_<n>" name
// when it is taken), created at the first whole picture under its final name. The file is the one
// TAVICreator makes of the same pictures, but the rate is measured as the pictures come, and about every
// second (Checkpoint) the headers are brought up to date, so that a crash leaves a file that plays up to
// the last checkpoint. Finish adds the index, syncs the file, reads it back for its SHA-256 and reports.
//
// Memory stays flat: only a small queue lies between the video worker and the disk (kQueuePictures,
// kQueueBytes); a picture that finds it full (the disk is too slow) is left out, with one log line per
// recording. The recording stops taking pictures, with one log line, and keeps its file valid, when the
// plan's time limit has passed since the first picture, when the folder's free room falls below the floor
// (FreeRoomShortage, checked with each checkpoint) or when the file would outgrow what RIFF sizes describe;
// the file is completed at Finish as usual.
class TAviRecordingFile : public TRecordingFile, public std::enable_shared_from_this<TAviRecordingFile>
{
public:
    static constexpr int kQueuePictures = 64;
    static constexpr qsizetype kQueueBytes = 8 * 1024 * 1024;
    static constexpr qint64 kCheckpointUs = 1000000;

    // Starts the recording's worker.
    static std::shared_ptr<TAviRecordingFile> Start(TRecordingPlan plan);

    // The video worker's picture, as the client cut it (the JPEG data and the 15-byte stream trailer), with
    // its arrival time in microseconds of the steady clock. False when it was not taken (finished, stopped,
    // or the queue is full).
    bool Offer(const QByteArray& pictureWithTrailer, qint64 arrivalUs);

    void Finish(ResultFn result) override;
    int Count() const override;

    // The file's path once it has been created (empty before the first whole picture).
    QString Path() const;
    // True while pictures are taken (not finished, no limit reached, no failure).
    bool Taking() const;

private:
    explicit TAviRecordingFile(TRecordingPlan plan);
    struct Picture
    {
        QByteArray data;
        qint64 arrivalUs;
    };
    void run();
    void stop();
    void log(const QString& line) const;
    void writePicture(const Picture& picture);
    // Brings the headers up to date; checkRoom: and ends the recording below the free-room floor.
    void checkpoint(bool checkRoom);
    // The recording takes no more pictures; line says why (logged once).
    void endTaking(const QString& line);
    void complete();

    const TRecordingPlan plan_;
    const quint64 ticket_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Picture> queue_;
    qsizetype queuedBytes_ = 0;
    int taken_ = 0;
    bool taking_ = true;
    bool finishing_ = false;
    bool stopped_ = false;
    bool dropSaid_ = false;
    ResultFn result_;
    QString path_;

    // The worker's own state.
    std::unique_ptr<TAviFileWriter> file_;
    QSize size_;
    qint64 firstUs_ = 0, lastUs_ = 0, lastCheckpointUs_ = 0;
    std::uint32_t largest_ = 0;
    bool failed_ = false;
    QString error_;
};
