// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/WorkerThreads.h"

#include "base/EventLog.h"

#include <QCoreApplication>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Worker
{
    std::thread thread;
    std::function<void()> stop;
    std::string group;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

// Never destroyed: when the process ends through exit() while workers still run (the display connection
// breaks, for one), destroying joinable threads would abort instead of exiting, and a worker that ends
// meanwhile still signals through these.
struct Registry
{
    std::mutex mutex;
    std::condition_variable changed; // a worker has ended
    std::list<Worker> workers;
    std::list<Worker> leftBehind; // did not end within the bound after being told to stop
};

Registry& registry()
{
    static auto* r = new Registry;
    return *r;
}

bool inGroup(const Worker& w, const std::string_view* group)
{
    return !group || w.group == *group;
}

// Takes the ended workers (of the group; nullptr: of every group) out of the registry, those left behind
// earlier included. Caller holds the lock.
std::list<Worker> takeEnded(Registry& r, const std::string_view* group)
{
    std::list<Worker> ended;
    for (auto* list : {&r.workers, &r.leftBehind}) {
        for (auto it = list->begin(); it != list->end();) {
            auto next = std::next(it);
            if (inGroup(*it, group) && it->ended->load())
                ended.splice(ended.end(), *list, it);
            it = next;
        }
    }
    return ended;
}

void joinAll(std::list<Worker>& workers)
{
    for (Worker& w : workers)
        w.thread.join();
}

bool noneRunning(const Registry& r, const std::string_view* group)
{
    for (const Worker& w : r.workers)
        if (inGroup(w, group) && !w.ended->load())
            return false;
    return true;
}

// Waits until the group's workers have ended or waitMs has passed, joins those that ended and, when
// giveUp is set, moves the others aside. True when none is left running.
bool waitAndJoin(const std::string_view* group, int waitMs, bool giveUp)
{
    Registry& r = registry();
    std::list<Worker> ended;
    QStringList left;
    bool allEnded;
    {
        std::unique_lock lock(r.mutex);
        allEnded = r.changed.wait_for(lock, std::chrono::milliseconds(std::max(waitMs, 0)),
                                      [&] { return noneRunning(r, group); });
        ended = takeEnded(r, group);
        if (!allEnded && giveUp) {
            for (auto it = r.workers.begin(); it != r.workers.end();) {
                auto next = std::next(it);
                if (inGroup(*it, group)) {
                    left << QString::fromStdString(it->group.empty() ? std::string("worker") : it->group);
                    r.leftBehind.splice(r.leftBehind.end(), r.workers, it);
                }
                it = next;
            }
        }
    }
    joinAll(ended);
    if (!left.isEmpty()) {
        const QString line = QStringLiteral("WORKERS: %1 thread(s) did not end within %2 ms and are left "
                                            "running: %3")
                                 .arg(left.size())
                                 .arg(waitMs)
                                 .arg(left.join(QStringLiteral(", ")));
        qWarning("%s", qPrintable(line));
        LogToFile(line);
    }
    return allEnded;
}

bool stopAndJoin(const std::string_view* group, int boundMs)
{
    Registry& r = registry();
    std::vector<std::function<void()>> stops;
    {
        std::lock_guard lock(r.mutex);
        for (const Worker& w : r.workers)
            if (inGroup(w, group) && w.stop && !w.ended->load())
                stops.push_back(w.stop);
    }
    // Outside the lock: a stop function may take a while (shutting a socket down) or start nothing new.
    for (const auto& stop : stops)
        stop();
    return waitAndJoin(group, boundMs, true);
}

void registerExitHook()
{
    static std::once_flag once;
    if (QCoreApplication::instance())
        std::call_once(once, [] { qAddPostRoutine([] { StopAndJoinAllWorkers(); }); });
}

} // namespace

void StartWorkerThread(std::function<void()> body, std::function<void()> stop, std::string_view group)
{
    Registry& r = registry();
    std::list<Worker> ended;
    {
        std::lock_guard lock(r.mutex);
        ended = takeEnded(r, nullptr);
    }
    joinAll(ended);
    registerExitHook();

    Worker w;
    w.stop = std::move(stop);
    w.group = std::string(group);
    w.thread = std::thread([body = std::move(body), flag = w.ended]() mutable {
        body();
        body = nullptr; // the worker's last references go before the thread counts as ended
        Registry& r = registry();
        {
            std::lock_guard lock(r.mutex);
            flag->store(true);
        }
        r.changed.notify_all();
    });
    std::lock_guard lock(r.mutex);
    r.workers.push_back(std::move(w));
}

bool JoinWorkers(std::string_view group, int waitMs)
{
    return waitAndJoin(&group, waitMs, false);
}

bool StopAndJoinWorkers(std::string_view group, int boundMs)
{
    return stopAndJoin(&group, boundMs);
}

bool StopAndJoinAllWorkers(int boundMs)
{
    return stopAndJoin(nullptr, boundMs);
}

int RunningWorkerCount()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    int n = 0;
    for (const auto* list : {&r.workers, &r.leftBehind})
        for (const Worker& w : *list)
            n += w.ended->load() ? 0 : 1;
    return n;
}

int RunningWorkerCount(std::string_view group)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    int n = 0;
    for (const auto* list : {&r.workers, &r.leftBehind})
        for (const Worker& w : *list)
            n += w.group == group && !w.ended->load() ? 1 : 0;
    return n;
}
