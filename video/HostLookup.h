// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <sys/socket.h>

// A station's address or name turned into socket addresses, bounded in time and cancellable.
//
// A numeric address is converted at once, without any lookup. A name is looked up on a worker (the worker
// kit, group "host lookup") while the caller waits at most timeoutMs, and returns early once cancel()
// is true (polled every 50 ms). The system resolver cannot be interrupted: a lookup that outlives its
// caller ends by its own time-outs, and while it runs, callers asking for the same name wait on it instead
// of starting another, so a name that never resolves holds at most one worker.

struct TResolvedAddress
{
    sockaddr_storage address{};
    socklen_t length = 0;
    int family = 0;
    int socktype = 0;
    int protocol = 0;
};

// Why a lookup gave no address.
enum class TLookupFailure
{
    None,
    NotFound,  // the resolver answered: no such name (or an error)
    TimedOut,  // the time limit passed first
    Cancelled, // cancel() became true first
};

// port: a decimal port or empty; socktype: SOCK_STREAM, SOCK_RAW, ...
std::optional<std::vector<TResolvedAddress>> LookUpHost(const QString& host, const QString& port,
                                                        int socktype, int timeoutMs,
                                                        const std::function<bool()>& cancel = {},
                                                        TLookupFailure* failure = nullptr);

// The number of name lookups under way (for tests).
int HostLookupsRunning();
