// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "history/PgHistory.h"

#include <QDateTime>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Keeps the local history and the shared history of every workstation in step, on a worker of its own
// (group "history-shared"): events written here (the outbox: rows whose local revision the server has not
// confirmed) are sent and marked sent only after the server's commit, so a lost answer means a resend,
// which the server ignores by the event's id; events of the other workstations are read after the last
// position read and added to the local file, where the history window shows them. Polls every PollMs and
// at once when woken after a local write.
//
// While the server cannot be reached the workstation goes on with its local file: the outage is logged
// once, tries follow at growing intervals (TFailureBackoff's steps, at most MaxRetryMs), and the return is
// logged once with the number of events sent then. The server's password never reaches the log.
class TSharedHistorySync : public std::enable_shared_from_this<TSharedHistorySync>
{
public:
    // Connects to the server; runs on the worker's thread. Null with error set: not reachable now.
    using OpenServerFn = std::function<std::unique_ptr<TSharedHistoryServer>(QString* error)>;
    // online, and since when the state holds. Called on the worker's thread.
    using StatusFn = std::function<void(bool online, const QDateTime& since)>;

    struct Config
    {
        QString maskedUrl;   // how the log names the server
        QString serverKey;   // names the server in the local read position
        QString localPath;   // the local SQLite history
        QString workstation; // this workstation's name: the others' events are logged as they arrive
        int pollMs = 1000;
        int maxRetryMs = 10000;
    };

    static constexpr int kBatch = 200;
    // The others' events logged one by one per step; beyond that a count.
    static constexpr int kLoggedPerStep = 10;

    static std::shared_ptr<TSharedHistorySync> Start(Config config, OpenServerFn open, LogFn log,
                                                     StatusFn status = {});

    // The local file is open (the writer has checked and migrated it): the worker may use it.
    void LocalReady();
    // The writer's backend: the local file, which wakes this worker after every stored change. Calls
    // LocalReady(); null stays null.
    std::unique_ptr<THistoryBackend> Outbox(std::unique_ptr<TSqliteHistory> local);
    // An event was written locally: send it now.
    void Wake();
    // Asks the worker to end; it sends what it can once more first. Any thread.
    void Stop();

    bool Online() const;
    qint64 Sent() const;
    qint64 Received() const;
    bool Ended() const;

private:
    TSharedHistorySync(Config config, OpenServerFn open, LogFn log, StatusFn status);
    void Run();
    enum class Result
    {
        Ok,
        LocalFailed,
        ServerFailed
    };
    Result Push(TSqliteHistory& local, TSharedHistoryServer& server, QString* error);
    Result Pull(TSqliteHistory& local, TSharedHistoryServer& server, QString* error);
    // Waits up to ms, or until stopped (or woken, when wakeable). False when stopping.
    bool Wait(int ms, bool wakeable);
    void Log(const QString& line) const;

    const Config config_;
    OpenServerFn open_;
    LogFn log_;
    StatusFn status_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    bool woken_ = false;
    bool localReady_ = false;
    bool online_ = false;
    bool ended_ = false;
    qint64 sent_ = 0;
    qint64 received_ = 0;
};
