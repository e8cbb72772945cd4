// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "video/RecordingFile.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

class TMkvRecorder;
struct AVPacket;
struct AVStream;

// A call's recording of a camera's compressed stream (H.264, H.265...) written as sent while the call goes
// on: the Matroska file of TMkvRecorder, made after the plan (the folder, the station's name, the call's
// start for the name, the time limit) at the first key frame. The camera's worker offers every packet of
// its video stream and writes it on its own thread (the GUI thread never writes or waits for the disk);
// Finish completes the file on a worker of the "avi" group and reports. Log lines go to the plan's log:
// "VIDEO: recording the call as sent to <file>", one line when a limit stops the file growing or the file
// cannot be made, and at the end "Save MKV to <file>" or, for a file with pictures that could not be
// completed, "AVICompressor: ERROR unable to write the MKV file: <what>". Without any picture written the
// end is quiet: no file, no line (the outcome says "not saved"). While written,
// the file's name is claimed (TAVICreator::ClaimFileName), so the retention keeper leaves it alone; log
// lines and the result pass the "avi" group's log gate like the AVI writers'.
class TMkvRecordingFile : public TRecordingFile, public std::enable_shared_from_this<TMkvRecordingFile>
{
public:
    static std::shared_ptr<TMkvRecordingFile> Start(TRecordingPlan plan);
    ~TMkvRecordingFile() override;

    // A packet of the camera's video stream (stream: its codec parameters and time base; session: the
    // number of the camera's connection, so a new one after a break is known). Writes it (from the first key
    // frame on) on the calling thread; nothing once Finish was called.
    void Offer(const AVStream* stream, const AVPacket* packet, int session);
    void Finish(ResultFn result) override;
    // Packets written.
    int Count() const override { return count_.load(); }
    // A limit (time, bytes, free room) or a write failure stopped the file growing.
    bool Full() const { return full_.load(); }

private:
    explicit TMkvRecordingFile(TRecordingPlan plan);
    void log(const QString& line) const;

    const TRecordingPlan plan_;
    const quint64 ticket_; // the "avi" group's log gate: nothing is reported once the close gave up
    std::mutex mutex_;     // held while the file is written or completed
    std::unique_ptr<TMkvRecorder> recorder_;
    QString error_;
    int session_ = 0;
    QString claimed_; // the file's name, claimed against the retention keeper while it is written
    std::atomic<bool> finishing_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> full_{false};
    std::atomic<int> count_{0};
};
