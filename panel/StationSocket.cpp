#include "panel/StationSocket.h"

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
    Disconnect();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.isEmpty() || getaddrinfo(host.left(255).toLocal8Bit().constData(),
                                      port.left(255).toLocal8Bit().constData(), &hints, &found) != 0)
        return false;
    int fd = -1;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0)
            continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, timeoutMs) == 1 ? 0 : -1;
            int err = 0;
            socklen_t len = sizeof err;
            if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0))
                rc = -1;
        }
        if (rc != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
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
        if (::poll(&p, 1, ConnectTimeoutMs) != 1)
            break;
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
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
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
