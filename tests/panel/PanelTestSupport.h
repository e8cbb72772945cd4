// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/Support.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QProcess>
#include <QStringList>

#include <memory>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace paneltest {

// Collects the lines of every panel (the process-wide panel log sink) for the life of the object. The
// destructor first ends every panel worker, so none logs into a recorder that is gone.
class LogRecorder
{
public:
    LogRecorder();
    ~LogRecorder();
    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }
    int count(const QString& line) const { return int(lines().count(line)); }
    // Waits (running the event loop) until the line has been logged.
    bool waitFor(const QString& line, int timeoutMs) const;
    void clear();

private:
    mutable QMutex mutex_;
    QStringList lines_;
};

// A sound player that only remembers what it was asked to do: "play <file name>" and "stop".
class RecordingWavePlayer : public WavePlayer
{
public:
    void play(const QString& path, bool loop) override;
    void stop() override;
    QStringList calls() const;
    void clear();

private:
    mutable QMutex mutex_;
    QStringList calls_;
};

// Installs a RecordingWavePlayer for the life of the object.
class ScopedWavePlayer
{
public:
    ScopedWavePlayer();
    ~ScopedWavePlayer();
    RecordingWavePlayer& player() { return *player_; }

private:
    std::shared_ptr<RecordingWavePlayer> player_;
    std::shared_ptr<WavePlayer> previous_;
};

// A qel-doorsim process on 127.0.0.1.
class DoorSim
{
public:
    // port 0: a free port.
    explicit DoorSim(const QStringList& args = {}, int port = 0);
    ~DoorSim();
    bool ready() const { return ready_; }
    int port() const { return port_; }
    QString portText() const { return QString::number(port_); }
    QByteArray errors();
    // Ends the station (its connections close) and waits for it to go.
    void stop();
    // A /sim/ request; returns the answer body.
    QByteArray control(const QByteArray& target) const;
    QJsonObject state() const;
    // The raw bytes of the last request the station received for target, and how many it received.
    QByteArray lastRequest(const QString& target) const;
    int requestCount(const QString& target) const;

private:
    int port_;
    QStringList args_;
    QProcess process_;
    bool ready_ = false;
};

} // namespace paneltest
