// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/VideoChannel.h"

#include "tools/doorsim/Http.h"
#include "tools/doorsim/MjpegFraming.h"

#include <QCryptographicHash>
#include <QTcpSocket>

namespace doorsim {

VideoChannel::VideoChannel(QSize size, int fps, QByteArray title, std::function<char()> callLetter,
                           QObject* parent)
    : QObject(parent), picture_(size, QString::fromUtf8(title)), title_(std::move(title)),
      callLetter_(std::move(callLetter))
{
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1000 / fps);
    connect(&timer_, &QTimer::timeout, this, &VideoChannel::tick);
}

void VideoChannel::handleRequest(QTcpSocket* socket)
{
    // In Close mode the socket is forgotten before it is disconnected, so it never joins the frame
    // clock.
    if (mode_ == Mode::Close) {
        remove(socket);
        socket->disconnectFromHost();
        return;
    }
    // operator[] creates an idle Viewer for a socket seen for the first time.
    Viewer& v = viewers_[socket];
    // In Error mode the viewer is reset and answered with an error, but the connection stays open.
    if (mode_ == Mode::Error) {
        v = Viewer{};
        socket->write(serverErrorResponse());
        return;
    }
    // A client repeats its request on the same connection when the pictures stop; a stream that is
    // already running simply goes on.
    if (!v.streaming)
        v.wanted = true;
    // This may start the clock, which sends the reply head and first picture straight away.
    updateTimer();
}

void VideoChannel::remove(QTcpSocket* socket)
{
    viewers_.remove(socket);
    updateTimer();
}

void VideoChannel::setMode(Mode mode)
{
    mode_ = mode;
    if (mode_ == Mode::Close) {
        // The sockets are copied and the map cleared before any disconnect, so viewers_ is already
        // empty while the sockets close.
        const QList<QTcpSocket*> sockets = viewers_.keys();
        viewers_.clear();
        for (QTcpSocket* s : sockets)
            s->disconnectFromHost();
    } else if (mode_ == Mode::Error) {
        // Only viewers that had asked or were streaming get the error reply. Every viewer is reset
        // to idle and stays in the map.
        for (auto it = viewers_.begin(); it != viewers_.end(); ++it) {
            if (it.value().streaming || it.value().wanted)
                it.key()->write(serverErrorResponse());
            it.value() = Viewer{};
        }
    }
    updateTimer();
}

int VideoChannel::streamingCount() const
{
    int n = 0;
    for (const Viewer& v : viewers_)
        n += v.streaming ? 1 : 0;
    return n;
}

void VideoChannel::updateTimer()
{
    // The clock runs only in Normal mode with at least one waiting or streaming viewer. Silent
    // mode stops it, so nothing is sent until Normal mode is restored.
    bool needed = false;
    if (mode_ == Mode::Normal) {
        for (const Viewer& v : viewers_)
            needed = needed || v.wanted || v.streaming;
    }
    if (needed && !timer_.isActive()) {
        timer_.start();
        tick(); // the first picture follows the request at once
    } else if (!needed) {
        timer_.stop();
    }
}

void VideoChannel::tick()
{
    if (mode_ != Mode::Normal)
        return;
    // A viewer that reads slower than the frame rate gets fewer pictures instead of a growing queue.
    const qint64 backlogLimit = std::max<qint64>(2 * lastPartSize_, 256 * 1024);
    QList<QTcpSocket*> ready;
    for (auto it = viewers_.begin(); it != viewers_.end(); ++it) {
        Viewer& v = it.value();
        // A new viewer gets its reply head in the same tick as its first part.
        if (v.wanted) {
            it.key()->write(mjpegResponseHead());
            v.wanted = false;
            v.streaming = true;
        }
        if (!v.streaming)
            continue;
        // partsSkipped_ grows once per viewer and tick that is held back.
        if (it.key()->bytesToWrite() > backlogLimit) {
            ++partsSkipped_;
            continue;
        }
        ready.append(it.key());
    }
    // Nothing is rendered when no viewer can take a part, so framesRendered_ counts only frames
    // that were sent.
    if (ready.isEmpty())
        return;

    // The call state is read once per frame, so the picture and the part's headers agree.
    const char letter = callLetter_();
    const QByteArray jpeg = picture_.renderJpeg(++framesRendered_, QDateTime::currentDateTime(), letter);
    const QByteArray part = mjpegPart(jpeg, letter, title_);
    lastPartSize_ = part.size();
    // sentDigests_ is kept at no more than kDigestsKept entries. One digest is appended per
    // rendered frame, which keeps firstDigestFrame correct: with 3500 frames and 3000 digests, the
    // oldest is frame 501.
    if (sentDigests_.size() == kDigestsKept)
        sentDigests_.removeFirst();
    sentDigests_.append(QCryptographicHash::hash(jpeg, QCryptographicHash::Sha256).toHex());
    for (QTcpSocket* s : ready) {
        s->write(part);
        ++partsSent_;
    }
}

} // namespace doorsim
