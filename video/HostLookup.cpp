// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/HostLookup.h"

#include "base/WorkerThreads.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <netdb.h>

namespace {

// The longest single wait on the condition variable, so cancel() and the deadline are checked
// about every 50 ms.
constexpr int kSliceMs = 50;

// One lookup's result, shared by its worker and every caller waiting on it; the fields after mutex
// are guarded by it, and finished turns true only once rc and addresses are final.
struct Lookup
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<TResolvedAddress> addresses;
};

struct Registry
{
    std::mutex mutex;
    // Lookups under way, keyed by host, port and socket type; each entry is removed by its own
    // worker when the resolver answers.
    std::map<std::string, std::shared_ptr<Lookup>> running;
};

Registry& Lookups()
{
    // Never destroyed: a lookup left behind at exit may still finish after the program's statics are gone.
    static auto* r = new Registry;
    return *r;
}

// Fills out with every address of the answer and returns getaddrinfo's code; a port must be
// numeric (AI_NUMERICSERV), and an empty one passes null so no service is looked up.
int Resolve(const std::string& host, const std::string& port, int socktype, int flags,
            std::vector<TResolvedAddress>* out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_flags = flags | (port.empty() ? 0 : AI_NUMERICSERV);
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &list);
    if (rc != 0)
        return rc;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // An entry longer than sockaddr_storage is skipped rather than copied past its end.
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        TResolvedAddress a;
        std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        a.family = ai->ai_family;
        a.socktype = ai->ai_socktype;
        a.protocol = ai->ai_protocol;
        out->push_back(a);
    }
    ::freeaddrinfo(list);
    // An answer whose entries were all skipped counts as no such name.
    return out->empty() ? EAI_NONAME : 0;
}

std::shared_ptr<Lookup> StartOrJoin(const std::string& host, const std::string& port, int socktype)
{
    const std::string key = host + '\n' + port + '\n' + std::to_string(socktype);
    Registry& r = Lookups();
    std::lock_guard lock(r.mutex);
    // A running lookup for the same key is joined, so a name that never resolves ties up one
    // worker however many callers ask.
    if (auto it = r.running.find(key); it != r.running.end())
        return it->second;
    auto lookup = std::make_shared<Lookup>();
    r.running.emplace(key, lookup);
    StartWorkerThread(
        [lookup, key, host, port, socktype] {
            std::vector<TResolvedAddress> addresses;
            const int rc = Resolve(host, port, socktype, 0, &addresses);
            {
                Registry& reg = Lookups();
                std::lock_guard regLock(reg.mutex);
                // The entry leaves the registry before the result is published: a caller arriving
                // afterwards starts a fresh lookup, while callers already holding this one get its
                // result.
                if (auto it = reg.running.find(key); it != reg.running.end() && it->second == lookup)
                    reg.running.erase(it);
            }
            {
                std::lock_guard l(lookup->mutex);
                lookup->rc = rc;
                lookup->addresses = std::move(addresses);
                lookup->finished = true;
            }
            lookup->done.notify_all();
        },
        // The system resolver cannot be interrupted; it ends by its own time-outs.
        [] {}, "host lookup");
    return lookup;
}

} // namespace

std::optional<std::vector<TResolvedAddress>> LookUpHost(const QString& host, const QString& port,
                                                        int socktype, int timeoutMs,
                                                        const std::function<bool()>& cancel,
                                                        TLookupFailure* failure)
{
    TLookupFailure dummy;
    TLookupFailure& why = failure ? *failure : dummy;
    why = TLookupFailure::None;
    // A negative timeout counts as 0: a numeric address still converts, but a name starts or joins
    // a lookup and returns TimedOut at the first check unless it has already finished.
    const QDeadlineTimer deadline(std::max(0, timeoutMs));
    const std::string h = host.left(255).toStdString();
    const std::string p = port.trimmed().toStdString();
    if (h.empty()) {
        why = TLookupFailure::NotFound;
        return std::nullopt;
    }
    std::vector<TResolvedAddress> addresses;
    // AI_NUMERICHOST makes getaddrinfo fail at once for a name without asking the resolver, so
    // literal addresses return here without a worker.
    if (Resolve(h, p, socktype, AI_NUMERICHOST, &addresses) == 0)
        return addresses;

    const std::shared_ptr<Lookup> lookup = StartOrJoin(h, p, socktype);
    // finished is tested with the mutex held and wait_for releases it, so the worker's publish
    // cannot slip between the test and the wait.
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        if (cancel && cancel()) {
            why = TLookupFailure::Cancelled;
            return std::nullopt;
        }
        if (deadline.hasExpired()) {
            why = TLookupFailure::TimedOut;
            return std::nullopt;
        }
        // Each wait is the remaining time clamped to 1..50 ms: with 120 ms left it waits 50, with
        // 30 left it waits 30.
        const auto slice = std::clamp<qint64>(deadline.remainingTime(), 1, kSliceMs);
        lookup->done.wait_for(lock, std::chrono::milliseconds(slice));
    }
    // Any resolver error, not only an unknown name, reports NotFound.
    if (lookup->rc != 0) {
        why = TLookupFailure::NotFound;
        return std::nullopt;
    }
    return lookup->addresses;
}

int HostLookupsRunning()
{
    Registry& r = Lookups();
    std::lock_guard lock(r.mutex);
    return int(r.running.size());
}
