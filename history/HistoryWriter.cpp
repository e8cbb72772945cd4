// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryWriter.h"

#include "base/Retention.h"
#include "base/WorkerThreads.h"

#include <QElapsedTimer>

#include <algorithm>
#include <chrono>

std::shared_ptr<THistoryWriter> THistoryWriter::Start(OpenFn open, LogFn log, int retryMs, int maxRetryMs)
{
    std::shared_ptr<THistoryWriter> writer(
        new THistoryWriter(std::move(open), std::move(log), retryMs, maxRetryMs));
    StartWorkerThread([writer] { writer->Run(); }, [writer] { writer->Stop(); }, "history");
    return writer;
}

THistoryWriter::THistoryWriter(OpenFn open, LogFn log, int retryMs, int maxRetryMs)
    : open_(std::move(open)), log_(std::move(log)), retryMs_(std::max(1, retryMs)),
      maxRetryMs_(std::max(retryMs, maxRetryMs))
{
}

void THistoryWriter::Log(const QString& line) const
{
    if (log_)
        log_(line);
}

void THistoryWriter::Push(Job job)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void THistoryWriter::Insert(const HistoryEvent& event)
{
    Push({Job::Kind::Insert, event, {}, {}, {}, {}, {}, {}});
}

void THistoryWriter::AttachFiles(const QString& id, const QString& snapshot, const QString& recording,
                                 const QString& snapshotSha256, const QString& recordingSha256)
{
    Push({Job::Kind::Attach, {}, id, snapshot, recording, {}, snapshotSha256, recordingSha256});
}

void THistoryWriter::MarkFileDeleted(const QString& path)
{
    Push({Job::Kind::MarkDeleted, {}, {}, {}, {}, path, {}, {}});
}

void THistoryWriter::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

int THistoryWriter::Pending() const
{
    std::lock_guard lock(mutex_);
    return int(queue_.size());
}

qint64 THistoryWriter::Written() const
{
    std::lock_guard lock(mutex_);
    return written_;
}

double THistoryWriter::MeanWriteMicros() const
{
    std::lock_guard lock(mutex_);
    return written_ ? double(writeNanos_) / 1000.0 / double(written_) : 0.0;
}

bool THistoryWriter::Ended() const
{
    std::lock_guard lock(mutex_);
    return ended_;
}

bool THistoryWriter::Apply(THistoryBackend& backend, const Job& job, QString* error)
{
    // Files are named as retention names the files it deletes, whatever the folder setting's spelling.
    using retention::NormalPath;
    switch (job.kind) {
    case Job::Kind::Insert: {
        HistoryEvent e = job.event;
        e.snapshot = NormalPath(e.snapshot);
        e.recording = NormalPath(e.recording);
        return backend.Insert(e, error);
    }
    case Job::Kind::Attach:
        return backend.AttachFiles(job.id, NormalPath(job.snapshot), NormalPath(job.recording), error,
                                   job.snapshotSha256, job.recordingSha256);
    case Job::Kind::MarkDeleted:
        return backend.MarkFileDeleted(NormalPath(job.path), error);
    }
    return false;
}

void THistoryWriter::Run()
{
    QString error;
    // Opened at once: a damaged database is found and set aside when the program starts.
    std::unique_ptr<THistoryBackend> backend = open_ ? open_(&error) : nullptr;
    int delayMs = retryMs_;
    int failures = 0;
    QString lastFailure;
    for (;;) {
        bool stopping = false;
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            stopping = stop_;
            if (queue_.empty())
                break;
            job = queue_.front();
        }
        if (!backend && open_) {
            error.clear();
            backend = open_(&error);
        }
        if (!backend && error.isEmpty())
            error = QStringLiteral("the history database is not open");
        QElapsedTimer took;
        took.start();
        if (backend && Apply(*backend, job, &error)) {
            const qint64 nanos = took.nsecsElapsed();
            std::lock_guard lock(mutex_);
            queue_.pop_front();
            ++written_;
            writeNanos_ += nanos;
            if (failures > 0)
                Log(QStringLiteral("HISTORY: writing again after %1 failed tries, %2 events waiting")
                        .arg(failures)
                        .arg(queue_.size()));
            failures = 0;
            lastFailure.clear();
            delayMs = retryMs_;
            continue;
        }
        if (stopping) {
            Log(QStringLiteral("HISTORY: ERROR %1 events not stored at exit: %2").arg(Pending()).arg(error));
            break;
        }
        ++failures;
        if (error != lastFailure)
            Log(QStringLiteral("HISTORY: ERROR %1 failed (%2); %3 events kept, tried again until it works")
                    .arg(backend ? QStringLiteral("write") : QStringLiteral("open"), error)
                    .arg(Pending()));
        lastFailure = error;
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(delayMs), [this] { return stop_; });
        }
        delayMs = std::min(maxRetryMs_, delayMs * 2);
    }
    backend.reset();
    std::lock_guard lock(mutex_);
    ended_ = true;
}
