// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/MkvRecordingFile.h"

#include "base/WorkerThreads.h"
#include "video/AVICreator.h"
#include "video/MkvRecorder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

std::shared_ptr<TMkvRecordingFile> TMkvRecordingFile::Start(TRecordingPlan plan)
{
    // The constructor is private, so every instance is owned by a shared_ptr, which
    // shared_from_this in Finish needs.
    return std::shared_ptr<TMkvRecordingFile>(new TMkvRecordingFile(std::move(plan)));
}

TMkvRecordingFile::TMkvRecordingFile(TRecordingPlan plan)
    : plan_(std::move(plan)), ticket_(TAVICreator::EnterLogGate())
{
}

TMkvRecordingFile::~TMkvRecordingFile()
{
    // Never finished (its source went without handing it over): the recorder completes the file as it goes.
    recorder_.reset();
    // The name claim is released here when Finish's worker never released it.
    if (!claimed_.isEmpty())
        TAVICreator::ReleaseFileName(claimed_);
}

void TMkvRecordingFile::log(const QString& line) const
{
    if (plan_.log)
        TAVICreator::ThroughLogGate(ticket_, [&] { plan_.log(line); });
}

void TMkvRecordingFile::Offer(const AVStream* stream, const AVPacket* packet, int session)
{
    // A cheap check without the lock; it is repeated under the lock because Finish may start in
    // between.
    if (finishing_.load())
        return;
    std::lock_guard lock(mutex_);
    if (finishing_.load() || failed_.load() || full_.load())
        return;
    // The recorder is created at the first key frame, so a call without one never creates a file.
    if (!recorder_) {
        if (!(packet->flags & AV_PKT_FLAG_KEY))
            return; // the file starts at a key frame
        TMkvRecorder::Options options;
        options.directory = plan_.directory;
        options.guardName = plan_.guardName;
        options.when = plan_.startedAt;
        options.limitMs = plan_.limitMs;
        recorder_ = TMkvRecorder::Open(stream->codecpar, stream->time_base, options, &error_);
        if (!recorder_) {
            // failed_ keeps later packets from trying Open again and logging the error once per
            // packet.
            failed_ = true;
            log(QStringLiteral("AVICompressor: ERROR unable to write the MKV file to \"") + plan_.directory +
                QStringLiteral("\": ") + error_);
            return;
        }
        // The first session is stored, so only a later, different number counts as a restart.
        session_ = session;
        claimed_ = recorder_->Path();
        // The name is claimed once the file exists, before any picture is written.
        TAVICreator::ClaimFileName(claimed_);
        log(QStringLiteral("VIDEO: recording the call as sent to ") + recorder_->Path());
    }
    if (session != session_) {
        // The camera was connected again after a break: the file goes on from its next key frame.
        session_ = session;
        recorder_->StreamRestarted(stream->codecpar, stream->time_base);
        // A stream with another codec or picture size sets LimitText, and the file stops here.
        if (!recorder_->LimitText().isEmpty()) {
            full_ = true;
            log(QStringLiteral("VIDEO: ") + recorder_->LimitText() +
                QStringLiteral(", further pictures of this call are not recorded"));
            return;
        }
    }
    switch (recorder_->Write(packet)) {
    case TMkvRecorder::WriteResult::Written:
        ++count_;
        break;
    case TMkvRecorder::WriteResult::LimitReached:
        full_ = true;
        log(QStringLiteral("VIDEO: ") + recorder_->LimitText() +
            QStringLiteral(", further pictures of this call are not recorded"));
        break;
    // Skipped and Refused packets are dropped without a log line.
    default:
        break;
    }
}

void TMkvRecordingFile::Finish(ResultFn result)
{
    // Only the first call starts the worker; later calls return without calling result.
    if (finishing_.exchange(true))
        return;
    StartWorkerThread(
        [self = shared_from_this(), result] {
            TMkvRecorder::Outcome outcome;
            {
                // Taking the lock waits for any Offer still writing.
                std::lock_guard lock(self->mutex_);
                if (self->recorder_)
                    outcome = self->recorder_->Finish();
                else
                    outcome.text = self->error_.isEmpty()
                                       ? QStringLiteral("no picture came from the camera")
                                       : self->plan_.directory + QStringLiteral(": ") + self->error_;
                if (!self->claimed_.isEmpty())
                    TAVICreator::ReleaseFileName(self->claimed_);
                self->claimed_.clear();
            }
            if (outcome.saved)
                self->log(QStringLiteral("Save MKV to ") + outcome.text);
            else if (self->count_.load() > 0)
                self->log(QStringLiteral("AVICompressor: ERROR unable to write the MKV file: ") +
                          outcome.text);
            // The result passes the same gate as the log lines, so it is not reported once the
            // close gave up.
            if (result)
                TAVICreator::ThroughLogGate(self->ticket_,
                                            [&] { result(outcome.saved, outcome.text, outcome.sha256); });
        },
        [] {}, "avi");
}
