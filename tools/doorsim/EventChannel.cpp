// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/EventChannel.h"

#include "tools/doorsim/Http.h"

#include <QTcpSocket>

namespace doorsim {

EventChannel::EventChannel(std::function<QByteArray()> greeting, QObject* parent)
    : QObject(parent), greeting_(std::move(greeting))
{
}

// Greetings count as blocks too; keep-alive lets the client ask again on the same connection.
void EventChannel::send(QTcpSocket* socket, const QByteArray& block)
{
    // One write per answer: clients take each receive as one block.
    socket->write(httpResponse(200, "OK", "text/plain", block, true));
    ++blocksSent_;
}

void EventChannel::handleRequest(QTcpSocket* socket)
{
    // The listener and its backlog go before the disconnect, so later publishes stop queueing for
    // this socket.
    if (mode_ == Mode::Close) {
        remove(socket);
        socket->disconnectFromHost();
        return;
    }
    // operator[] registers a connection on its first request; in Error mode it stays ungreeted, so
    // the greeting waits for the first request after Normal returns.
    Listener& l = listeners_[socket];
    if (mode_ == Mode::Error) {
        socket->write(serverErrorResponse());
        return;
    }
    // Order of service: greeting first, then the oldest queued event, otherwise the request is
    // held until publish supplies a block.
    if (!l.greeted) {
        l.greeted = true;
        send(socket, greeting_());
    } else if (!l.backlog.empty()) {
        const QByteArray block = std::move(l.backlog.front());
        l.backlog.pop_front();
        send(socket, block);
    } else {
        ++l.held;
    }
}

void EventChannel::publish(const QByteArray& block)
{
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        Listener& l = it.value();
        // Each held request takes one block; otherwise the block is queued, and a 65th unsent
        // block pushes out the oldest of the 64.
        if (mode_ == Mode::Normal && l.held > 0) {
            --l.held;
            send(it.key(), block);
        } else {
            l.backlog.push_back(block);
            if (l.backlog.size() > kMaxBacklog)
                l.backlog.pop_front();
        }
    }
}

void EventChannel::remove(QTcpSocket* socket)
{
    listeners_.remove(socket);
}

void EventChannel::closeAll()
{
    // The map is emptied before any socket is disconnected, so the loop walks its own copy of the
    // keys.
    const QList<QTcpSocket*> sockets = listeners_.keys();
    listeners_.clear();
    for (QTcpSocket* s : sockets)
        s->disconnectFromHost();
}

void EventChannel::setMode(Mode mode)
{
    mode_ = mode;
    if (mode_ == Mode::Close) {
        closeAll();
    } else if (mode_ == Mode::Error) {
        // Entering Error answers every held request with a server error and leaves held at zero;
        // backlogs are kept.
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
            for (; it.value().held > 0; --it.value().held)
                it.key()->write(serverErrorResponse());
        }
    } else {
        // Back to normal: requests that wait while events are queued get them now.
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
            Listener& l = it.value();
            // Held requests and queued blocks are paired oldest first; whatever is left on either
            // side waits for publish or the next request.
            while (l.held > 0 && !l.backlog.empty()) {
                --l.held;
                send(it.key(), l.backlog.front());
                l.backlog.pop_front();
            }
        }
    }
}

int EventChannel::heldRequests() const
{
    int n = 0;
    // Sum over all connections.
    for (const Listener& l : listeners_)
        n += l.held;
    return n;
}

} // namespace doorsim
