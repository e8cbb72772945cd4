// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "history/HistoryStore.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Writes history events on a worker of its own (group "history"), so the GUI thread never waits for the
// database. Events are written in the order they were handed in, each in its own transaction. A write (or
// an open) that fails is tried again, first after RetryMs and then at growing intervals up to MaxRetryMs;
// its failure is logged once (again only when its text changes) and the end of the run of failures once;
// nothing handed in is dropped while the program runs. A backend whose write failed is kept and used again
// (never opened anew: opening may set a damaged file aside, which a passing fault must not cause). When the
// worker is told to stop it tries once more to write what it holds and logs what is left.
class THistoryWriter : public std::enable_shared_from_this<THistoryWriter>
{
public:
    // Makes the backend; runs on the worker's thread, which then uses it alone. Null (error says why): not
    // available now (tried again like a failed write).
    using OpenFn = std::function<std::unique_ptr<THistoryBackend>(QString* error)>;

    static constexpr int kRetryMs = 1000;
    static constexpr int kMaxRetryMs = 30000;

    // Starts the worker through the worker kit.
    static std::shared_ptr<THistoryWriter> Start(OpenFn open, LogFn log, int retryMs = kRetryMs,
                                                 int maxRetryMs = kMaxRetryMs);

    // Each call returns at once; any thread.
    void Insert(const HistoryEvent& event);
    void AttachFiles(const QString& id, const QString& snapshot, const QString& recording,
                     const QString& snapshotSha256 = {}, const QString& recordingSha256 = {});
    void MarkFileDeleted(const QString& path);

    // Asks the worker to end (it writes what it can first). Any thread.
    void Stop();

    int Pending() const;
    qint64 Written() const;
    // Mean time the worker spent per stored event, in microseconds (0 before the first).
    double MeanWriteMicros() const;
    bool Ended() const;

private:
    struct Job
    {
        enum class Kind
        {
            Insert,
            Attach,
            MarkDeleted
        } kind;
        HistoryEvent event;
        QString id, snapshot, recording, path;
        QString snapshotSha256, recordingSha256;
    };
    THistoryWriter(OpenFn open, LogFn log, int retryMs, int maxRetryMs);
    void Run();
    void Push(Job job);
    bool Apply(THistoryBackend& backend, const Job& job, QString* error);
    void Log(const QString& line) const;

    OpenFn open_;
    LogFn log_;
    const int retryMs_;
    const int maxRetryMs_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    bool stop_ = false;
    bool ended_ = false;
    qint64 written_ = 0;
    qint64 writeNanos_ = 0;
};
