#include "video/TcpClient.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Waits are cut into slices so a cancel request is seen within this time.
constexpr int SliceMs = 50;
constexpr int SendTimeoutMs = 5000;

bool Cancelled(const TTcpClient::CancelFn& cancel)
{
    return cancel && cancel();
}

bool WaitConnected(int fd, int timeoutMs, const TTcpClient::CancelFn& cancel)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (Cancelled(cancel))
            return false;
        const int slice = int(std::min<qint64>(SliceMs, deadline.remainingTime()));
        pollfd pfd{fd, POLLOUT, 0};
        const int rc = ::poll(&pfd, 1, std::max(slice, 0));
        if (rc > 0) {
            int err = 0;
            socklen_t len = sizeof err;
            return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        if (rc < 0 && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
    }
}

} // namespace

TTcpClient::~TTcpClient()
{
    Disconnect();
}

void TTcpClient::Disconnect()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TTcpClient::Connect(const QString& host, const QString& port, int timeoutMs, const CancelFn& cancel)
{
    Disconnect();
    bool ok = false;
    const uint portNumber = port.trimmed().toUInt(&ok);
    if (!ok || portNumber == 0 || portNumber > 65535 || host.isEmpty())
        return false;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const QByteArray service = QByteArray::number(portNumber);
    if (::getaddrinfo(host.toLocal8Bit().constData(), service.constData(), &hints, &list) != 0)
        return false;

    QDeadlineTimer deadline(timeoutMs);
    for (addrinfo* ai = list; ai && fd_ < 0 && !deadline.hasExpired(); ai = ai->ai_next) {
        const int fd =
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        const int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        const bool connected =
            rc == 0 || (errno == EINPROGRESS && WaitConnected(fd, int(deadline.remainingTime()), cancel));
        if (!connected) {
            ::close(fd);
            continue;
        }
        // Back to blocking for the reads; sends are bounded by a time-out.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval tv{SendTimeoutMs / 1000, (SendTimeoutMs % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        fd_ = fd;
    }
    ::freeaddrinfo(list);
    return fd_ >= 0;
}

bool TTcpClient::SendAll(const QByteArray& bytes)
{
    if (fd_ < 0)
        return false;
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

bool TTcpClient::WaitForData(int timeoutMs, const CancelFn& cancel)
{
    if (fd_ < 0)
        return false;
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (Cancelled(cancel))
            return false;
        const int slice = int(std::min<qint64>(SliceMs, deadline.remainingTime()));
        pollfd pfd{fd_, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, std::max(slice, 0));
        if (rc > 0) {
            char byte;
            ssize_t n;
            do {
                n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            return n > 0;
        }
        if (rc < 0 && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
    }
}

qsizetype TTcpClient::Read(char* buffer, qsizetype max)
{
    if (fd_ < 0)
        return -1;
    ssize_t n;
    do {
        n = ::recv(fd_, buffer, size_t(max), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}
