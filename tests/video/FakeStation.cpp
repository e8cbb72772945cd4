// SPDX-License-Identifier: GPL-3.0-or-later
#include "FakeStation.h"

#include <sys/socket.h>

// Port 0 lets the system pick a free loopback port; tests read it through port() and hand it to
// the client.
FakeStation::FakeStation(Mode mode) : mode_(mode)
{
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, &FakeStation::onConnection);
}

int FakeStation::requestsOn(int connection) const
{
    // Counts each occurrence of the request line in everything received on that connection, so a
    // request repeated on one connection counts twice; an index at or past the connections seen
    // gives 0.
    return connection < received_.size() ? int(received_[connection].count("GET /video.mjpg HTTP/1.1")) : 0;
}

void FakeStation::send(const QByteArray& bytes)
{
    // Writes go only to the newest connection; with none, or once that socket has been deleted and
    // the QPointer reads null, the bytes are dropped.
    if (current_)
        current_->write(bytes);
}

void FakeStation::resetCurrent()
{
    if (!current_)
        return;
    // SO_LINGER switched on with a zero timeout makes the close send RST instead of the orderly
    // FIN exchange.
    const linger abortive{1, 0};
    setsockopt(int(current_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    current_->abort();
}

void FakeStation::onConnection()
{
    // Every pending connection gets the next index into received_ and answered_ and becomes
    // current_, so send() and resetCurrent() act on the newest one.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        const int index = connections_++;
        received_ << QByteArray();
        answered_ << false;
        current_ = socket;
        // A disconnected socket deletes itself, which is why current_ is a QPointer.
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, index] {
            received_[index] += socket->readAll();
            // Bytes pile up until the blank line that ends the request head; only the first
            // complete head on a connection is answered, so a repeated request is recorded but
            // gets no new reply.
            if (answered_[index] || !received_[index].contains("\r\n\r\n"))
                return;
            answered_[index] = true;
            switch (mode_) {
            case Mode::Stream:
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=tojekonec\r\n"
                    "\r\n--tojekonec\r\n");
                // The queued parts are written once per connection, right after the head, and
                // nothing more unless send() adds it.
                for (const QByteArray& part : parts_)
                    socket->write(part);
                break;
            case Mode::Silent:
                break;
            case Mode::Close:
                socket->disconnectFromHost();
                break;
            case Mode::Reset: {
                const linger abortive{1, 0};
                setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive,
                           sizeof abortive);
                socket->abort();
                break;
            }
            case Mode::ServerError:
                socket->write(errorPage_);
                break;
            }
        });
    }
}
