// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/StationServer.h"

#include "tools/doorsim/ControlApi.h"
#include "tools/doorsim/Station.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>

namespace doorsim {

StationServer::StationServer(const StationConfig& config, Station& station, QObject* parent)
    : QObject(parent), config_(config), station_(station)
{
    connect(&server_, &QTcpServer::newConnection, this, &StationServer::onNewConnection);
}

bool StationServer::listen(QString* error)
{
    if (server_.listen(config_.address, config_.port))
        return true;
    *error = server_.errorString();
    return false;
}

void StationServer::onNewConnection()
{
    // Drains every pending connection; parenting each socket to the server ties its lifetime to
    // it, and each socket starts with an empty reader.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        readers_.insert(socket, HttpRequestReader{});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
        // Bytes that arrived before readyRead was connected are parsed at once, as no later signal
        // is sure to announce them.
        if (socket->bytesAvailable() > 0)
            onReadyRead(socket);
    }
}

void StationServer::onDisconnected(QTcpSocket* socket)
{
    // Runs when the peer closes; deleteLater is needed because the socket is still emitting the
    // signal that led here.
    readers_.remove(socket);
    station_.events().remove(socket);
    station_.video().remove(socket);
    socket->deleteLater();
}

void StationServer::onReadyRead(QTcpSocket* socket)
{
    // The guard turns null if the socket is deleted while a request is being answered.
    const QPointer<QTcpSocket> guard(socket);
    auto it = readers_.find(socket);
    // A socket without a reader is already closing after an answer; its bytes are read and thrown
    // away.
    if (it == readers_.end()) {
        socket->readAll();
        return;
    }
    it->append(socket->readAll());
    // The loop serves every complete request in the buffer, one after another; it ends on
    // incomplete input, an error, or any answer that closes the connection.
    for (;;) {
        // Answers may close the connection, which can remove its reader at once.
        it = readers_.find(socket);
        if (!guard || it == readers_.end() || socket->state() != QAbstractSocket::ConnectedState)
            return;
        HttpRequest request;
        const HttpRequestReader::Status st = it->next(request);
        if (st == HttpRequestReader::Status::NeedMore)
            return;
        if (st == HttpRequestReader::Status::Malformed) {
            answerAndClose(socket, httpResponse(400, "Bad Request", "text/plain", "Bad Request\r\n", false));
            return;
        }
        // dispatch returns true only after handing the socket to the event or video channel, which
        // keep it open.
        if (!dispatch(socket, request))
            return;
    }
}

void StationServer::answerAndClose(QTcpSocket* socket, const QByteArray& answer)
{
    // The reader goes first, so bytes that still arrive are not taken as requests.
    readers_.remove(socket);
    station_.events().remove(socket);
    station_.video().remove(socket);
    // disconnectFromHost closes only once the pending write has been sent, so the answer is not
    // cut off.
    socket->write(answer);
    socket->disconnectFromHost();
    // A peer that never reads would keep the closing connection forever.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
}

bool StationServer::authorised(const HttpRequest& request) const
{
    // Without a configured user or password, every request counts as authorised.
    if (!config_.requiresCredentials())
        return true;
    const QByteArray value = request.header("Authorization");
    const qsizetype space = value.indexOf(' ');
    // The scheme name is compared case-insensitively ("basic" passes), but the token must match
    // credentialToken() exactly after trimming.
    if (space < 0 || value.left(space).compare("Basic", Qt::CaseInsensitive) != 0)
        return false;
    return value.mid(space + 1).trimmed() == config_.credentialToken();
}

void StationServer::log(const QTcpSocket* socket, const HttpRequest& request, const char* outcome) const
{
    if (config_.quiet)
        return;
    std::fprintf(stderr, "qel-doorsim: %s:%u %s %s -> %s\n", qPrintable(socket->peerAddress().toString()),
                 unsigned(socket->peerPort()), request.method.constData(), request.target.constData(),
                 outcome);
}

// Control requests under /sim/ skip both authentication and the request log; every other GET is
// logged with its authorisation result before any refusal or 401 is sent.
bool StationServer::dispatch(QTcpSocket* socket, const HttpRequest& request)
{
    if (request.method != "GET") {
        log(socket, request, "405");
        answerAndClose(
            socket, httpResponse(405, "Method Not Allowed", "text/plain", "Method Not Allowed\r\n", false));
        return false;
    }

    if (request.target.startsWith("/sim/")) {
        const ControlAnswer a = handleControl(station_, request.target);
        log(socket, request, a.status == 200 ? "200" : "error");
        // Any status other than 200 and 404 is labelled "Bad Request".
        const char* reason = a.status == 200 ? "OK" : a.status == 404 ? "Not Found" : "Bad Request";
        answerAndClose(socket, httpResponse(a.status, reason, "application/json", a.body, false));
        return false;
    }

    const bool ok = authorised(request);
    station_.requests().record(request, ok);
    // A refusal applies only to the two channel paths and comes before the credential check, so
    // even unauthorised clients get the configured status; a value other than 401 or 404 answers
    // 500.
    if (station_.refusal() != 0 && (request.target == "/events.txt" || request.target == "/video.mjpg")) {
        const int status = station_.refusal();
        log(socket, request,
            status == 401   ? "401 (refusing)"
            : status == 404 ? "404 (refusing)"
                            : "500 (refusing)");
        if (status == 401)
            answerAndClose(socket, unauthorizedResponse());
        else if (status == 404)
            answerAndClose(socket, httpResponse(404, "Not Found", "text/plain", "Not Found\r\n", false));
        else
            answerAndClose(socket,
                           httpResponse(500, "Server Error", "text/plain", "Server Error\r\n", false));
        return false;
    }
    if (!ok) {
        log(socket, request, "401");
        answerAndClose(socket, unauthorizedResponse());
        return false;
    }

    if (request.target == "/events.txt") {
        log(socket, request, "event channel");
        station_.events().handleRequest(socket);
        return true;
    }
    if (request.target == "/video.mjpg") {
        log(socket, request, "video");
        station_.video().handleRequest(socket);
        return true;
    }
    if (request.target == "/cgi-bin/remctrl.sh?id=relay1" ||
        request.target == "/cgi-bin/remctrl.sh?id=relay2") {
        log(socket, request, "relay pulse");
        // Only the two exact relay targets reach here, so the last character picks relay 1 or 2.
        station_.pulseRelay(request.target.endsWith('1') ? 1 : 2);
        answerAndClose(socket, httpResponse(200, "OK", "text/plain", "OK\r\n", false));
        return false;
    }
    log(socket, request, "404");
    answerAndClose(socket, httpResponse(404, "Not Found", "text/plain", "Not Found\r\n", false));
    return false;
}

} // namespace doorsim
