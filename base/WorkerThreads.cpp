#include "base/WorkerThreads.h"

#include <QCoreApplication>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Worker
{
    std::thread thread;
    std::function<void()> stop;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::list<Worker>& registry()
{
    // Never destroyed: when the process ends through exit() while workers still run (the display
    // connection breaks, for one), destroying joinable threads would abort instead of exiting.
    static auto* workers = new std::list<Worker>;
    return *workers;
}

void joinEnded()
{
    std::list<Worker> ended;
    {
        std::lock_guard lock(registryMutex());
        auto& list = registry();
        for (auto it = list.begin(); it != list.end();) {
            auto next = std::next(it);
            if (it->ended->load())
                ended.splice(ended.end(), list, it);
            it = next;
        }
    }
    for (Worker& w : ended)
        w.thread.join();
}

void registerExitHook()
{
    static std::once_flag once;
    if (QCoreApplication::instance())
        std::call_once(once, [] { qAddPostRoutine(StopAndJoinAllWorkers); });
}

} // namespace

void StartWorkerThread(std::function<void()> body, std::function<void()> stop)
{
    joinEnded();
    registerExitHook();
    Worker w;
    w.stop = std::move(stop);
    auto ended = w.ended;
    w.thread = std::thread([body = std::move(body), ended]() mutable {
        body();
        body = nullptr; // the worker's last references go before the thread counts as ended
        ended->store(true);
    });
    std::lock_guard lock(registryMutex());
    registry().push_back(std::move(w));
}

void StopAndJoinAllWorkers()
{
    std::list<Worker> all;
    {
        std::lock_guard lock(registryMutex());
        all.swap(registry());
    }
    for (Worker& w : all)
        if (w.stop && !w.ended->load())
            w.stop();
    for (Worker& w : all)
        w.thread.join();
}

int RunningWorkerCount()
{
    std::lock_guard lock(registryMutex());
    int n = 0;
    for (const Worker& w : registry())
        n += w.ended->load() ? 0 : 1;
    return n;
}
