// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/RecordingDispatch.h"

#include "video/AVICreator.h"

#include <QCoreApplication>
#include <QPointer>

#include <algorithm>

void TCallRecording::CallStarted(Enabled enabled, qint64 nowMs)
{
    // A repeat of the same call returns here, so neither the snapshot nor the recording start
    // happens twice. For example, a call announced at 1000 ms and again at 3000 ms (2000 < 15000)
    // does nothing the second time; an announcement at 20000 ms (19000 ≥ 15000) counts as a new
    // call.
    if (announced_ && nowMs - announcedAtMs_ < kSameCallMs)
        return;
    announced_ = true;
    // Only the first announcement stores its time, because repeats return before this line, so a
    // string of repeats never stretches the window.
    announcedAtMs_ = nowMs;
    if (enabled.snapshot)
        effects_.TakeSnapshot();
    if (enabled.record)
        effects_.StartRecording();
}

void TCallRecording::CallEnded()
{
    // Clearing the flag before stopping makes the next announcement a new call, even within
    // kSameCallMs.
    announced_ = false;
    effects_.StopRecording();
}

void TCallRecording::Forget()
{
    announced_ = false;
}

void TRecordingDispatch::StartAVIWriter(const TRecordingOrder& order, LogFn log, ResultFn result)
{
    // Each field of the order is copied into a fresh writer before Start; log and result are moved
    // in and are later called from the writer's thread.
    auto writer = TAVICreator::Create();
    writer->AVICollection = order.collection;
    writer->AVIDirectory = order.directory;
    writer->RecordFormat = order.recordFormat;
    writer->GuardName = order.guardName;
    writer->LogEvent = std::move(log);
    writer->Result = std::move(result);
    writer->Start();
}

// An empty start falls back to StartAVIWriter, so start_ can always be called.
TRecordingDispatch::TRecordingDispatch(std::function<Settings()> settings, LogFn log, StartWriterFn start,
                                       QObject* parent)
    : QObject(parent), settings_(std::move(settings)), log_(std::move(log)),
      start_(start ? std::move(start) : StartWriterFn(&StartAVIWriter))
{
}

TRecordingDispatch::ResultFn TRecordingDispatch::postedResult(ResultFn done)
{
    // The QPointer turns null once the dispatch is destroyed, so the posted call can test self
    // before touching Result.
    QPointer<TRecordingDispatch> self(this);
    // Called on the writer's thread, which may end after this dispatch has gone.
    return [self, done](bool saved, const QString& text, const QString& sha256) {
        // A queued call on the application object runs the callbacks on its thread. done runs
        // first, and runs even when self is gone; Result runs only while the dispatch lives.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, done, saved, text, sha256] {
                if (done)
                    done(saved, text, sha256);
                if (self && self->Result)
                    self->Result(saved, text, sha256);
            },
            Qt::QueuedConnection);
    };
}

TRecordingPlan TRecordingDispatch::PlanFor(const QString& guardName, LogFn writerLog) const
{
    // Without a settings function the defaults apply: an empty folder, format 0 and 30 minutes.
    const Settings now = settings_ ? settings_() : Settings{};
    TRecordingPlan plan;
    plan.directory = now.aviDirectory;
    plan.guardName = guardName;
    plan.startedAt = QDateTime::currentDateTime();
    // Negative minutes clamp to 0, which the plan reads as no limit; 30 minutes gives 30 * 60000 =
    // 1800000 ms. Widening to qint64 before the multiply keeps large minute counts from
    // overflowing int.
    plan.limitMs = qint64(std::max(0, now.recordLimitMinutes)) * 60000;
    plan.log = std::move(writerLog);
    return plan;
}

void TRecordingDispatch::RecordingFileReady(const std::shared_ptr<TRecordingFile>& file, ResultFn done)
{
    // A null file is ignored and done is not called.
    if (file)
        file->Finish(postedResult(std::move(done)));
}

void TRecordingDispatch::RecordingReady(const TAVICollection& collection, const QString& guardName,
                                        LogFn writerLog, ResultFn done)
{
    if (log_)
        log_(QStringLiteral("AVICollection available"));
    // Settings are read afresh for each recording, so a changed folder or format applies to the
    // next writer. An exception from the settings or the start is logged here rather than passed
    // to the caller.
    try {
        const Settings now = settings_ ? settings_() : Settings{};
        TRecordingOrder order{collection, now.aviDirectory, now.recordFormat, guardName};
        start_(order, std::move(writerLog), postedResult(std::move(done)));
    } catch (...) {
        if (log_)
            log_(QStringLiteral("ERROR on create AVI Compressor") + QStringLiteral(": ") +
                 CurrentExceptionText());
    }
}
