// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/TcpClient.h"

#include "video/HostLookup.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Waits are cut into slices so a cancel request is seen within this time.
constexpr int SliceMs = 50;

bool Cancelled(const TTcpClient::CancelFn& cancel)
{
    // A missing cancel test counts as never cancelled.
    return cancel && cancel();
}

int Slice(const QDeadlineTimer& deadline)
{
    // The next poll wait is the time left, capped at SliceMs and never negative. With 120 ms left
    // it gives 50; with 20 left, 20; an expired deadline gives 0, so poll returns at once.
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, SliceMs));
}

} // namespace

TTcpClient::~TTcpClient()
{
    // Destruction releases the descriptor.
    Disconnect();
}

int TTcpClient::descriptor() const
{
    std::lock_guard lock(mutex_);
    return fd_;
}

bool TTcpClient::closeRequested() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

bool TTcpClient::Connected() const
{
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && !closed_;
}

void TTcpClient::Disconnect()
{
    std::lock_guard lock(mutex_);
    // Setting fd_ to -1 makes later descriptor() calls see no connection. closed_ is left as it
    // is, so an earlier Close() still refuses later connects.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void TTcpClient::Close()
{
    std::lock_guard lock(mutex_);
    // shutdown wakes a thread blocked in poll or recv on this descriptor, and the descriptor stays
    // open until the owner's Disconnect.
    closed_ = true;
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

bool TTcpClient::Connect(const QString& host, const QString& port, int timeoutMs, const CancelFn& cancel)
{
    // Any earlier connection is released first, so a failed Connect leaves none.
    Disconnect();
    bool ok = false;
    const uint portNumber = port.trimmed().toUInt(&ok);
    // toUInt fails on anything but digits after trimming. " 80 " passes as 80; "0", "70000" and
    // "http" fail.
    if (!ok || portNumber == 0 || portNumber > 65535 || host.isEmpty() || closeRequested())
        return false;
    // stop is checked by the lookup, before each address and in every poll slice, so a cancel or
    // Close() ends the attempt within about SliceMs.
    const auto stop = [&] { return Cancelled(cancel) || closeRequested(); };

    // The limit covers the lookup of a name (on a worker, cut short by Close()) and the connect.
    QDeadlineTimer deadline(timeoutMs);
    // The lookup is given the whole timeoutMs while deadline keeps running, so whatever the lookup
    // used is no longer there for the connects.
    const std::optional<std::vector<TResolvedAddress>> addresses =
        LookUpHost(host, QString::number(portNumber), SOCK_STREAM, timeoutMs, stop);
    if (!addresses)
        return false;

    int connectedFd = -1;
    // Addresses are tried in the lookup's order until one connects, the deadline passes or stop
    // turns true.
    for (auto ai = addresses->begin();
         ai != addresses->end() && connectedFd < 0 && !deadline.hasExpired() && !stop(); ++ai) {
        // The socket is non-blocking so that connect returns at once and its wait can be sliced;
        // SOCK_CLOEXEC keeps the descriptor out of child processes.
        const int fd = ::socket(ai->family, ai->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->protocol);
        if (fd < 0)
            continue;
        bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&ai->address), ai->length) == 0;
        // Only EINPROGRESS means a pending connect; any other failure leaves connected false and
        // the next address is tried.
        for (bool waiting = !connected && errno == EINPROGRESS; waiting && !stop();) {
            pollfd pfd{fd, POLLOUT, 0};
            const int rc = ::poll(&pfd, 1, Slice(deadline));
            if (rc > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                // A writable socket does not by itself mean success: SO_ERROR carries the
                // connect's outcome.
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                waiting = false;
            } else if ((rc < 0 && errno != EINTR) || deadline.hasExpired()) {
                waiting = false;
            }
        }
        if (!connected) {
            ::close(fd);
            continue;
        }
        // Blocking from here on: a receive waits for the station (and Close() wakes it); sends keep their
        // own bound.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        connectedFd = fd;
    }
    if (connectedFd < 0)
        return false;
    // Under the lock, the closed_ test and the store of fd_ are one step against Close(). A
    // Close() that came during the connect gets the new socket closed here instead of kept.
    std::lock_guard lock(mutex_);
    if (closed_) {
        ::close(connectedFd);
        return false;
    }
    fd_ = connectedFd;
    return true;
}

bool TTcpClient::SendAll(const QByteArray& bytes, int timeoutMs)
{
    // The descriptor is read once under the lock; the waits below use that copy without the lock,
    // so Close() can run meanwhile.
    const int fd = descriptor();
    if (fd < 0)
        return false;
    QDeadlineTimer deadline(timeoutMs);
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        pollfd pfd{fd, POLLOUT, 0};
        const int rc = ::poll(&pfd, 1, Slice(deadline));
        if (rc > 0) {
            // MSG_DONTWAIT keeps the now blocking socket from blocking here; MSG_NOSIGNAL turns a
            // closed peer into an error return rather than SIGPIPE.
            const ssize_t n = ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
        } else if (rc < 0 && errno != EINTR) {
            return false;
        }
        // The deadline is checked after each attempt, so even a zero timeout gets one poll and one
        // send.
        if (sent < bytes.size() && deadline.hasExpired())
            return false;
    }
    return true;
}

TTcpClient::Readiness TTcpClient::WaitReadable(int timeoutMs, const CancelFn& cancel)
{
    const int fd = descriptor();
    if (fd < 0)
        return Readiness::Ended;
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The cancel test runs before each slice, so it takes effect within SliceMs.
        if (Cancelled(cancel))
            return Readiness::Nothing;
        pollfd pfd{fd, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, Slice(deadline));
        if (rc > 0) {
            char byte;
            // Peeking one byte tells data from an orderly close without consuming anything: 0
            // bytes means the peer closed or Close() shut the socket down.
            const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                return Readiness::Data;
            if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                return Readiness::Ended;
        } else if (rc < 0 && errno != EINTR) {
            return Readiness::Ended;
        }
        if (deadline.hasExpired())
            return Readiness::Nothing;
    }
}

qsizetype TTcpClient::Read(char* buffer, qsizetype max)
{
    const int fd = descriptor();
    if (fd < 0)
        return -1;
    for (;;) {
        // The receive blocks; only an interrupted call is retried. After Close() the shutdown
        // makes it return 0.
        const ssize_t n = ::recv(fd, buffer, size_t(max), 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}
