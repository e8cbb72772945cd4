// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/panel/PanelTestSupport.h"

#include "base/WorkerThreads.h"
#include "panel/GuardPanel.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QTcpSocket>

namespace paneltest {

LogRecorder::LogRecorder()
{
    // The sink can be called from panel worker threads, so every access to lines_ takes mutex_.
    TStationSupervisor::SetLogSink([this](const QString& line) {
        QMutexLocker lock(&mutex_);
        lines_ << line;
    });
}

LogRecorder::~LogRecorder()
{
    // The sink is removed only after every worker has been joined; the other order would leave a
    // moment in which a worker still calls a lambda whose object is being destroyed.
    StopAndJoinAllWorkers();
    TStationSupervisor::SetLogSink(nullptr);
}

QStringList LogRecorder::lines() const
{
    QMutexLocker lock(&mutex_);
    // Returns a copy, so callers read it without the lock while workers keep logging.
    return lines_;
}

bool LogRecorder::waitFor(const QString& line, int timeoutMs) const
{
    // contains takes the lock on each poll, so a line logged by another thread during the wait is
    // seen.
    return testsupport::WaitFor([&] { return contains(line); }, timeoutMs);
}

void LogRecorder::clear()
{
    QMutexLocker lock(&mutex_);
    lines_.clear();
}

void RecordingWavePlayer::play(const QString& path, bool)
{
    QMutexLocker lock(&mutex_);
    // Only the file name is recorded, e.g. "/x/y/ring.wav" becomes "play ring.wav"; the loop flag
    // is not recorded.
    calls_ << QStringLiteral("play ") + QFileInfo(path).fileName();
}

void RecordingWavePlayer::stop()
{
    QMutexLocker lock(&mutex_);
    calls_ << QStringLiteral("stop");
}

QStringList RecordingWavePlayer::calls() const
{
    QMutexLocker lock(&mutex_);
    return calls_;
}

void RecordingWavePlayer::clear()
{
    QMutexLocker lock(&mutex_);
    calls_.clear();
}

ScopedWavePlayer::ScopedWavePlayer() : player_(std::make_shared<RecordingWavePlayer>())
{
    // The player that was installed before is kept so the destructor can put it back.
    previous_ = SetWavePlayer(player_);
}

ScopedWavePlayer::~ScopedWavePlayer()
{
    SetWavePlayer(previous_);
}

DoorSim::DoorSim(const QStringList& args, int port)
    : port_(port ? port : testsupport::FreeTcpPort()), args_(args)
{
    // The simulator binary is taken from the build's bin folder.
    process_.setProgram(testsupport::BinDir() + QStringLiteral("/qel-doorsim"));
    process_.setArguments(
        QStringList{QStringLiteral("--port"), QString::number(port_), QStringLiteral("--quiet")} + args);
    process_.start();
    const QByteArray readyLine = "qel-doorsim listening on 127.0.0.1:" + QByteArray::number(port_) + "\n";
    QByteArray out;
    // Polling ends at the ready line or when the process has exited; ready_ is true only if the
    // line was seen, so a process that fails at start ends the wait early with false.
    ready_ = testsupport::WaitFor(
                 [&] {
                     out += process_.readAllStandardOutput();
                     return out.contains(readyLine) || process_.state() == QProcess::NotRunning;
                 },
                 10000) &&
             out.contains(readyLine);
}

DoorSim::~DoorSim()
{
    stop();
}

QByteArray DoorSim::errors()
{
    return process_.readAllStandardError();
}

void DoorSim::stop()
{
    // Returning here lets stop() and the destructor both run without touching an ended process.
    if (process_.state() == QProcess::NotRunning)
        return;
    process_.terminate();
    // A polite terminate first; a kill only if the process is still there after 5 s.
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(2000);
    }
}

QByteArray DoorSim::control(const QByteArray& target) const
{
    return testsupport::SimControl(QStringLiteral("127.0.0.1"), port_, target);
}

QJsonObject DoorSim::state() const
{
    return QJsonDocument::fromJson(control("/sim/state")).object();
}

QByteArray DoorSim::lastRequest(const QString& target) const
{
    // The state JSON keeps each last request in base64, so it is decoded back to raw bytes; an
    // unknown target gives an empty array.
    return QByteArray::fromBase64(
        state().value(QStringLiteral("last_request")).toObject().value(target).toString().toLatin1());
}

int DoorSim::requestCount(const QString& target) const
{
    // An unknown target gives 0.
    return state().value(QStringLiteral("requests")).toObject().value(target).toInt();
}

} // namespace paneltest
