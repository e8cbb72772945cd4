// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>

#include <deque>
#include <functional>

class QTcpSocket;

namespace doorsim {

// The station side of the event channel. A client keeps its connection open and asks again after
// every block: the first request gets the greeting block at once, each later one the next event.
// Events that happen while a client has no request outstanding wait for its next request, so none is
// lost between a block and the repeated request.
class EventChannel : public QObject
{
    Q_OBJECT
public:
    enum class Mode
    {
        Normal,
        Close, // close every event connection, and each new one after its request
        Error, // answer every request with a server error
    };

    explicit EventChannel(std::function<QByteArray()> greeting, QObject* parent = nullptr);

    void handleRequest(QTcpSocket* socket);
    void publish(const QByteArray& block);
    void remove(QTcpSocket* socket);
    void setMode(Mode mode);

    Mode mode() const { return mode_; }
    int connectionCount() const { return int(listeners_.size()); }
    int heldRequests() const;
    quint64 blocksSent() const { return blocksSent_; }

private:
    struct Listener
    {
        bool greeted = false;
        int held = 0;
        std::deque<QByteArray> backlog;
    };
    static constexpr size_t kMaxBacklog = 64;

    void send(QTcpSocket* socket, const QByteArray& block);
    void closeAll();

    std::function<QByteArray()> greeting_;
    QHash<QTcpSocket*, Listener> listeners_;
    Mode mode_ = Mode::Normal;
    quint64 blocksSent_ = 0;
};

} // namespace doorsim
