// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A door station's video service on 127.0.0.1 for the video client tests: it records each request and
// answers as the test says. Runs on the test's thread (the event loop turns while the test waits).
class FakeStation : public QObject
{
    Q_OBJECT
public:
    enum class Mode
    {
        Stream,      // reply head, then the queued parts, then the connection stays open and silent
        Silent,      // the request is read, nothing is ever sent
        Close,       // the connection is closed as soon as the request has come
        Reset,       // the connection is reset (RST) as soon as the request has come
        ServerError, // an error page, then silence
    };

    explicit FakeStation(Mode mode);
    quint16 port() const { return server_.serverPort(); }

    // Bytes sent on each new connection after the reply head (Stream mode).
    void setParts(const QList<QByteArray>& parts) { parts_ = parts; }
    void setErrorPage(const QByteArray& page) { errorPage_ = page; }
    // Sends more bytes on the open connection.
    void send(const QByteArray& bytes);
    // Resets the open connection (RST), as a station that restarts does.
    void resetCurrent();

    int connections() const { return connections_; }
    // Everything received on each connection, in order.
    QList<QByteArray> received() const { return received_; }
    int requestsOn(int connection) const;

private:
    void onConnection();

    Mode mode_;
    QTcpServer server_;
    QList<QByteArray> parts_;
    QByteArray errorPage_;
    QPointer<QTcpSocket> current_;
    QList<QByteArray> received_;
    QList<bool> answered_;
    int connections_ = 0;
};
