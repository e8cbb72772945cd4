// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tools/doorsim/TestPicture.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>

class QTcpSocket;

namespace doorsim {

// The station side of /video.mjpg: one multipart reply per connection, fed by a shared frame clock.
// A frame is rendered and encoded once per tick for all viewers, and only while somebody watches.
class VideoChannel : public QObject
{
    Q_OBJECT
public:
    enum class Mode
    {
        Normal,
        Silent, // keep connections, send nothing
        Close,  // close every video connection, and each new one after its request
        Error,  // answer with a server error instead of pictures
    };

    VideoChannel(QSize size, int fps, QByteArray title, std::function<char()> callLetter,
                 QObject* parent = nullptr);

    void handleRequest(QTcpSocket* socket);
    void remove(QTcpSocket* socket);
    void setMode(Mode mode);

    Mode mode() const { return mode_; }
    int connectionCount() const { return int(viewers_.size()); }
    int streamingCount() const;
    quint64 framesRendered() const { return framesRendered_; }
    quint64 partsSent() const { return partsSent_; }
    quint64 partsSkipped() const { return partsSkipped_; }
    // SHA-256 (hex) of the JPEG bytes of the last kDigestsKept pictures sent, oldest first, with the frame
    // number of the first; for checking that a recording holds the station's own pictures.
    static constexpr int kDigestsKept = 3000;
    const QList<QByteArray>& sentDigests() const { return sentDigests_; }
    quint64 firstDigestFrame() const { return framesRendered_ - quint64(sentDigests_.size()) + 1; }

private:
    struct Viewer
    {
        bool wanted = false;    // asked for the stream, not yet answered
        bool streaming = false; // reply head sent, parts flowing
    };

    void tick();
    void updateTimer();

    TestPicture picture_;
    QByteArray title_;
    std::function<char()> callLetter_;
    QTimer timer_;
    QHash<QTcpSocket*, Viewer> viewers_;
    Mode mode_ = Mode::Normal;
    quint64 framesRendered_ = 0;
    quint64 partsSent_ = 0;
    quint64 partsSkipped_ = 0;
    qint64 lastPartSize_ = 0;
    QList<QByteArray> sentDigests_;
};

} // namespace doorsim
