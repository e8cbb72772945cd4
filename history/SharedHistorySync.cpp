// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/SharedHistorySync.h"
#include "history/LogText.h"

#include "base/FailureBackoff.h"
#include "base/WorkerThreads.h"

#include <algorithm>
#include <chrono>

namespace {

// A server's error text may run over several lines; the log takes one.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.simplified();
}

// The local file as the writer's backend, waking the worker after each stored change.
class TOutboxBackend : public THistoryBackend
{
public:
    TOutboxBackend(std::unique_ptr<TSqliteHistory> local, std::weak_ptr<TSharedHistorySync> sync)
        : local_(std::move(local)), sync_(std::move(sync))
    {
    }
    bool Insert(const HistoryEvent& event, QString* error) override
    {
        return Woken(local_->Insert(event, error));
    }
    bool AttachFiles(const QString& id, const QString& snapshot, const QString& recording, QString* error,
                     const QString& snapshotSha256, const QString& recordingSha256) override
    {
        return Woken(local_->AttachFiles(id, snapshot, recording, error, snapshotSha256, recordingSha256));
    }
    bool MarkFileDeleted(const QString& path, QString* error) override
    {
        return Woken(local_->MarkFileDeleted(path, error));
    }

private:
    bool Woken(bool stored)
    {
        if (stored)
            if (auto sync = sync_.lock())
                sync->Wake();
        return stored;
    }
    std::unique_ptr<TSqliteHistory> local_;
    std::weak_ptr<TSharedHistorySync> sync_;
};

} // namespace

std::unique_ptr<THistoryBackend> TSharedHistorySync::Outbox(std::unique_ptr<TSqliteHistory> local)
{
    if (!local)
        return nullptr;
    LocalReady();
    return std::make_unique<TOutboxBackend>(std::move(local), weak_from_this());
}

std::shared_ptr<TSharedHistorySync> TSharedHistorySync::Start(Config config, OpenServerFn open, LogFn log,
                                                              StatusFn status)
{
    std::shared_ptr<TSharedHistorySync> sync(
        new TSharedHistorySync(std::move(config), std::move(open), std::move(log), std::move(status)));
    StartWorkerThread([sync] { sync->Run(); }, [sync] { sync->Stop(); }, "history-shared");
    return sync;
}

TSharedHistorySync::TSharedHistorySync(Config config, OpenServerFn open, LogFn log, StatusFn status)
    : config_(std::move(config)), open_(std::move(open)), log_(std::move(log)), status_(std::move(status))
{
}

void TSharedHistorySync::Log(const QString& line) const
{
    if (log_)
        log_(line);
}

void TSharedHistorySync::LocalReady()
{
    {
        std::lock_guard lock(mutex_);
        localReady_ = true;
        woken_ = true;
    }
    cv_.notify_all();
}

void TSharedHistorySync::Wake()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_all();
}

void TSharedHistorySync::Stop()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
}

bool TSharedHistorySync::Online() const
{
    std::lock_guard lock(mutex_);
    return online_;
}

qint64 TSharedHistorySync::Sent() const
{
    std::lock_guard lock(mutex_);
    return sent_;
}

qint64 TSharedHistorySync::Received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

bool TSharedHistorySync::Ended() const
{
    std::lock_guard lock(mutex_);
    return ended_;
}

bool TSharedHistorySync::Wait(int ms, bool wakeable)
{
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_ || (wakeable && woken_); });
    if (wakeable)
        woken_ = false;
    return !stop_;
}

TSharedHistorySync::Result TSharedHistorySync::Push(TSqliteHistory& local, TSharedHistoryServer& server,
                                                    QString* error)
{
    for (;;) {
        QString localError;
        const QList<UnsentEvent> batch = local.Unsent(kBatch, &localError);
        if (!localError.isEmpty()) {
            *error = localError;
            return Result::LocalFailed;
        }
        if (batch.isEmpty())
            return Result::Ok;
        QList<HistoryEvent> events;
        events.reserve(batch.size());
        for (const UnsentEvent& u : batch)
            events.append(u.event);
        if (!server.Upsert(events, error))
            return Result::ServerFailed;
        // Marked only now that the server has committed: a failure before this line sends them again.
        if (!local.MarkSent(batch, error))
            return Result::LocalFailed;
        {
            std::lock_guard lock(mutex_);
            sent_ += batch.size();
            // A long backlog (a first start on a server with a big local history) yields to a stop.
            if (stop_)
                return Result::Ok;
        }
        if (batch.size() < kBatch)
            return Result::Ok;
    }
}

TSharedHistorySync::Result TSharedHistorySync::Pull(TSqliteHistory& local, TSharedHistoryServer& server,
                                                    QString* error)
{
    QString localError;
    qint64 position = local.SharedPosition(config_.serverKey, &localError);
    if (position < 0) {
        *error = localError;
        return Result::LocalFailed;
    }
    int logged = 0, notLogged = 0;
    for (;;) {
        qint64 last = position;
        const QList<HistoryEvent> rows = server.ChangedSince(position, kBatch, &last, error);
        if (!error->isEmpty())
            return Result::ServerFailed;
        if (rows.isEmpty())
            break;
        if (!local.MergeShared(rows, config_.serverKey, last, error))
            return Result::LocalFailed;
        position = last;
        for (const HistoryEvent& e : rows) {
            if (e.workstation == config_.workstation)
                continue;
            if (logged < kLoggedPerStep) {
                ++logged;
                // Another workstation's texts: escaped, so a row cannot forge or split log entries.
                using history::LogSafe;
                Log(QStringLiteral("HISTORY: shared %1 %2 \"%3\" %4 s from \"%5\" (%6)")
                        .arg(LogSafe(e.event), LogSafe(e.outcome), LogSafe(e.station))
                        .arg(e.durationS)
                        .arg(LogSafe(e.workstation), LogSafe(e.id)));
            } else {
                ++notLogged;
            }
        }
        {
            std::lock_guard lock(mutex_);
            received_ += rows.size();
        }
        if (rows.size() < kBatch)
            break;
    }
    if (notLogged > 0)
        Log(QStringLiteral("HISTORY: shared history: %1 more events of other workstations").arg(notLogged));
    return Result::Ok;
}

void TSharedHistorySync::Run()
{
    std::unique_ptr<TSqliteHistory> local;
    std::unique_ptr<TSharedHistoryServer> server;
    bool everOnline = false;
    bool offlineSaid = false;
    bool localFailing = false;
    bool lastFailed = false;
    int failures = 0;
    QDateTime since = QDateTime::currentDateTime();
    auto setOnline = [&](bool online) {
        {
            std::lock_guard lock(mutex_);
            online_ = online;
        }
        since = QDateTime::currentDateTime();
        if (status_)
            status_(online, since);
    };
    for (;;) {
        bool stopping = false, ready = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stop_;
            ready = localReady_;
        }
        if (!ready) {
            if (stopping)
                break;
            Wait(config_.pollMs, true);
            continue;
        }
        // At the end one more step sends what was written last, unless the server was failing anyway.
        if (stopping && lastFailed)
            break;
        QString error;
        Result result = Result::Ok;
        int keptBefore = -1;
        if (!local) {
            local = TSqliteHistory::OpenForSync(config_.localPath, &error);
            if (!local)
                result = Result::LocalFailed;
        }
        if (result == Result::Ok && !server) {
            server = open_ ? open_(&error) : nullptr;
            if (!server)
                result = Result::ServerFailed;
            else
                keptBefore = local->UnsentCount();
        }
        if (result == Result::Ok)
            result = Push(*local, *server, &error);
        if (result == Result::Ok && !stopping)
            result = Pull(*local, *server, &error);

        lastFailed = result != Result::Ok;
        if (result == Result::Ok) {
            if (localFailing)
                Log(QStringLiteral("HISTORY: shared history: the local history works again"));
            localFailing = false;
            if (offlineSaid) {
                // One arg() for all: a URL's "%2F" must not be taken for a place of the next value.
                Log(QStringLiteral("HISTORY: shared history %1 is back after %2 s; %3 kept events sent")
                        .arg(config_.maskedUrl, QString::number(since.secsTo(QDateTime::currentDateTime())),
                             QString::number(std::max(0, keptBefore))));
                offlineSaid = false;
                setOnline(true);
            } else if (!everOnline) {
                Log(QStringLiteral("HISTORY: shared history %1 in use by workstation \"%2\"; %3 events sent")
                        .arg(config_.maskedUrl, config_.workstation,
                             QString::number(std::max(0, keptBefore))));
                setOnline(true);
            }
            everOnline = true;
            failures = 0;
            if (stopping)
                break;
            Wait(config_.pollMs, true);
            continue;
        }
        if (result == Result::LocalFailed) {
            if (!localFailing)
                Log(QStringLiteral("HISTORY: ERROR shared history: the local history failed (%1)")
                        .arg(oneLine(error)));
            localFailing = true;
            local.reset();
        } else {
            server.reset();
            if (!offlineSaid) {
                Log(QStringLiteral(
                        "HISTORY: shared history %1 cannot be reached (%2); events are kept on this "
                        "workstation and sent when it is back")
                        .arg(config_.maskedUrl, oneLine(error)));
                offlineSaid = true;
                setOnline(false);
            }
        }
        if (stopping)
            break;
        ++failures;
        Wait(std::min(config_.maxRetryMs, TFailureBackoff::DelayMs(failures)), false);
    }
    server.reset();
    local.reset();
    std::lock_guard lock(mutex_);
    ended_ = true;
}
