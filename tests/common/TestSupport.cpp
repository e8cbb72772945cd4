// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

QString BinDir()
{
    return QStringLiteral(QEL_BIN_DIR);
}
QString SourceDir()
{
    return QStringLiteral(QEL_SOURCE_DIR);
}

bool WaitFor(const std::function<bool()>& pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

QByteArray SimControl(const QString& address, int port, const QByteArray& target)
{
    QTcpSocket s;
    s.connectToHost(address, quint16(port));
    if (!s.waitForConnected(3000))
        return {};
    s.write("GET " + target + " HTTP/1.1\r\nHost: " + address.toLatin1() + "\r\n\r\n");
    QByteArray all;
    QDeadlineTimer deadline(3000);
    while (s.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        s.waitForReadyRead(50);
        all += s.readAll();
    }
    all += s.readAll();
    const qsizetype body = all.indexOf("\r\n\r\n");
    return body < 0 ? QByteArray() : all.mid(body + 4);
}

int FreeTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

LoopbackListener::LoopbackListener(int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    fd_ = fd;
    port_ = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int LoopbackListener::Connect() const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port_));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

int LoopbackListener::Accept(int timeoutMs)
{
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || ::poll(&p, 1, timeoutMs) != 1)
        return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

LoopbackHttpServer::LoopbackHttpServer(std::function<QByteArray(const QByteArray&)> answer)
    : answer_(std::move(answer)), thread_([this] { Serve(); })
{
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    stop_ = true;
    thread_.join();
}

void LoopbackHttpServer::Serve()
{
    while (!stop_) {
        const int client = listener_.Accept(50);
        if (client < 0)
            continue;
        // A client that sends no whole request head within 5 s is closed: the destructor never waits on it.
        const timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        QByteArray request;
        char block[4096];
        while (!request.contains("\r\n\r\n")) {
            const ssize_t n = ::recv(client, block, sizeof block, 0);
            if (n <= 0)
                break;
            request.append(block, n);
        }
        const QByteArray answer = answer_(request);
        ::send(client, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
        ::close(client);
    }
}

ScopedDataDirs::ScopedDataDirs()
{
    hadData_ = qEnvironmentVariableIsSet("QELPANEL_DATA_DIR");
    hadDocs_ = qEnvironmentVariableIsSet("QELPANEL_DOCUMENTS_DIR");
    oldData_ = qgetenv("QELPANEL_DATA_DIR");
    oldDocs_ = qgetenv("QELPANEL_DOCUMENTS_DIR");
    QDir(root_.path()).mkpath("data");
    QDir(root_.path()).mkpath("docs");
    qputenv("QELPANEL_DATA_DIR", dataDir().toLocal8Bit());
    qputenv("QELPANEL_DOCUMENTS_DIR", documentsDir().toLocal8Bit());
}

ScopedDataDirs::~ScopedDataDirs()
{
    if (hadData_)
        qputenv("QELPANEL_DATA_DIR", oldData_);
    else
        qunsetenv("QELPANEL_DATA_DIR");
    if (hadDocs_)
        qputenv("QELPANEL_DOCUMENTS_DIR", oldDocs_);
    else
        qunsetenv("QELPANEL_DOCUMENTS_DIR");
}

QString ScopedDataDirs::dataDir() const
{
    return root_.path() + "/data";
}
QString ScopedDataDirs::documentsDir() const
{
    return root_.path() + "/docs";
}

} // namespace testsupport
