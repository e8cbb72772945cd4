/*
 * Wraps one POSIX TCP descriptor and a shut-down mark, both guarded by one mutex. Connect makes a
 * bounded connect and then switches the socket to blocking mode. Send, WaitReadable and Receive
 * copy the descriptor under the lock and make the system call outside it, so Close can run from
 * another thread while a receive blocks. Close only shuts the connection down, after which
 * Connected and Send report no connection. Disconnect, also run by the destructor and at the start
 * of Connect, really closes the descriptor and clears both fields.
 */
#include "panel/StationSocket.h"

#include "base/Support.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

StationSocket::~StationSocket()
{
    Disconnect();
}

bool StationSocket::Connect(const QString& host, const QString& port, int timeoutMs)
{
    // A descriptor left from an earlier connection is closed first, so reconnecting leaks nothing.
    Disconnect();
    const int fd = ConnectTcpBounded(host, port, timeoutMs);
    if (fd < 0)
        return false;
    // Blocking from here on: the worker's receive waits for the station.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::lock_guard lock(mutex_);
    fd_ = fd;
    shutDown_ = false;
    return true;
}

bool StationSocket::Connected() const
{
    std::lock_guard lock(mutex_);
    return fd_ >= 0 && !shutDown_;
}

qsizetype StationSocket::Send(const QByteArray& data)
{
    int fd;
    {
        std::lock_guard lock(mutex_);
        if (fd_ < 0 || shutDown_)
            return 0;
        fd = fd_;
    }
    qsizetype sent = 0;
    while (sent < data.size()) {
        pollfd p{fd, POLLOUT, 0};
        // Each chunk waits up to ConnectTimeoutMs for the socket to take data; a time-out or a
        // poll error ends the loop with the count sent so far.
        if (::poll(&p, 1, ConnectTimeoutMs) != 1)
            break;
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        sent += n;
    }
    return sent;
}

bool StationSocket::WaitReadable(int timeoutMs)
{
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = fd_;
    }
    // With no descriptor, the call reports readable, so the caller's Receive runs and returns -1.
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    // A poll error (-1) also counts as readable; only a time-out (0) returns false.
    return ::poll(&p, 1, timeoutMs) != 0;
}

qsizetype StationSocket::Receive(char* buffer, qsizetype maxBytes)
{
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = fd_;
    }
    if (fd < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, size_t(maxBytes), 0);
        // A receive broken by a signal is retried; every other result goes back to the caller
        // unchanged.
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

void StationSocket::Close()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0 && !shutDown_) {
        ::shutdown(fd_, SHUT_RDWR);
        shutDown_ = true;
    }
}

void StationSocket::Disconnect()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    shutDown_ = false;
}
