// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tools/doorsim/Http.h"
#include "tools/doorsim/StationConfig.h"

#include <QHash>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace doorsim {

class Station;

// Accepts connections on the station's one port, cuts requests out of them, checks credentials and
// hands each request to the part of the station that serves its path.
class StationServer : public QObject
{
    Q_OBJECT
public:
    StationServer(const StationConfig& config, Station& station, QObject* parent = nullptr);

    bool listen(QString* error);
    quint16 port() const { return server_.serverPort(); }

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void onDisconnected(QTcpSocket* socket);
    // Returns false when the connection is done with (answered and closing).
    bool dispatch(QTcpSocket* socket, const HttpRequest& request);
    void answerAndClose(QTcpSocket* socket, const QByteArray& answer);
    bool authorised(const HttpRequest& request) const;
    void log(const QTcpSocket* socket, const HttpRequest& request, const char* outcome) const;

    StationConfig config_;
    Station& station_;
    QTcpServer server_;
    QHash<QTcpSocket*, HttpRequestReader> readers_;
};

} // namespace doorsim
