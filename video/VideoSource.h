// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/FailureBackoff.h"
#include "video/AVICollection.h"
#include "video/RecordingFile.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The live picture of one panel, as the station supervisor sees it: the station's own MJPEG client
// (TMJPEG) or a camera read through FFmpeg (TFFmpegReader). Both run one worker of the kit ("video" group),
// hand decoded pictures of DisplaySize to PictureReady on the panel's thread, report "1" once pictures come
// and "0" when they stop, and keep a call's pictures while recording.
//
// Set the fields before Start. The callbacks must not hold a reference to the source (the source holds
// them); they run on the thread of the context object the source was created with.
class TVideoSource
{
public:
    virtual ~TVideoSource() = default;

    QSize DisplaySize{384, 288};
    std::function<void(const QString&)> LogEvent;
    std::function<void(const QString&)> StateChanged;
    std::function<void(const QImage&)> PictureReady;
    // What the panel shows over the camera area while no pictures come ("connecting", "no pictures: ..."),
    // empty once they do. Sources that have nothing to say leave it alone.
    std::function<void(const QString&)> StatusChanged;
    // The failures of this panel's video, kept across sources; a source without one keeps its own.
    std::shared_ptr<TFailureBackoff> Backoff;

    // Starts the worker (once).
    virtual void Start() = 0;
    // Asks the worker to end; returns at once. Nothing but the final "0" is delivered afterwards.
    virtual void Stop() = 0;
    // True once the worker has ended.
    virtual bool Finished() const = 0;
    // True when the worker tries again by itself after a failure (with its back-off pause) instead of
    // ending: its owner then starts no second one while it runs.
    virtual bool KeepsTrying() const { return false; }

    // A call's recording kept in memory and written at its end (the classic format): see TFrameRecorder.
    virtual void BeginRecording(int countCap = TAVICollection::Capacity) = 0;
    virtual std::optional<TAVICollection> TakeRecording() = 0;
    // A call's recording written to a file as it arrives (RecordingFile.h): the source makes the file of its
    // kind after plan (the station's pictures: a TAviRecordingFile) and offers it what it receives.
    virtual void BeginRecordingToFile(const TRecordingPlan& plan) = 0;
    // The end of a recording begun with BeginRecordingToFile: AVIRecord is cleared and the recording handed
    // over, for its taker to Finish, whatever it has taken; null when no such recording runs.
    virtual std::shared_ptr<TRecordingFile> TakeRecordingFile() = 0;
    // True when the source's pictures are recorded as sent, written as they come whatever the recording
    // format (a camera's compressed stream: there are no pictures to keep in memory).
    virtual bool RecordsAsSent() const { return false; }
    virtual bool AVIRecord() const = 0;
    virtual bool AVIFull() const = 0;
    virtual int AVICount() const = 0;

    // The JPEG bytes of the picture shown last, for snapshots; empty when there is none or the source's
    // pictures are no JPEG pictures (the snapshot then encodes the shown picture).
    virtual QByteArray LastJpeg() const = 0;
};
