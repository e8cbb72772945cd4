// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "base/FailureBackoff.h"
#include "base/StopFlag.h"
#include "panel/EventBlocks.h"
#include "video/TcpClient.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// The event channel of one door panel: keeps one connection to the station open, asks for
// "/events.txt", hands every received block to the panel and asks again after each block. Reports "1"
// once its request went out and "0" once when it ends: on a connection or send failure, a socket error,
// a block containing "Server Error", an HTTP error answer (401, 404, 500, ...), the station closing the
// connection, an unfinished answer past the budget of eventblocks::BlockReader, or a stop request.
//
// Failures are counted in Backoff, which outlives the worker: a worker started after a failure first waits
// the back-off pause (woken at once by a stop), and while the station keeps failing the same way only the
// first failure is logged. An HTTP error answer as the first answer of a connection is not handed over.
//
// Use: auto e = TEventsThread::Create(); fill iP, port, Password and the callbacks; e->Start();
//      ... e->CloseConnection(); e->endThread = true;   // nobody waits for it
class TEventsThread : public std::enable_shared_from_this<TEventsThread>
{
public:
    static constexpr int BufferSize = 50001;
    static constexpr int ConnectTimeoutMs = 3000;
    static constexpr int SendTimeoutMs = 3000;

    static std::shared_ptr<TEventsThread> Create()
    {
        return std::shared_ptr<TEventsThread>(new TEventsThread);
    }

    // Set before Start.
    QString iP;
    QString port;
    QString Password; // credential token; empty sends no Authorization line
    std::function<void(const QString&)> StateChangedEvent; // called on the worker's thread
    LogFn LogEvent;                                        // called on the worker's thread
    // Each block, called on the worker's thread in arrival order; the panel passes it on to its own thread.
    std::function<void(const QByteArray&)> IncomingEvents;
    // The station's event channel failures; a worker without one keeps its own.
    std::shared_ptr<TFailureBackoff> Backoff;

    StopFlag endThread;

    void Start();
    // Asks the worker to end (the thread class's terminate request).
    void Terminate()
    {
        terminated_ = true;
        endThread = true;
    }
    // Shuts the connection down, so that a receive blocked in the worker returns at once. Any thread.
    void CloseConnection() { TCPClient1.Close(); }
    bool Finished() const { return finished_.load(); }

private:
    TEventsThread() = default;
    void Execute();
    void ReadData();
    // Hands one block over and asks the station for the next one.
    void HandOver(const QByteArray& block);
    void Log(const QString& line);
    // A line of the usual course of a connection; left out while the station keeps failing.
    void LogRoutine(const QString& line);
    void Fail(const QString& text);
    void Report(const QString& s);
    bool Terminated() const { return terminated_.load(); }

    TTcpClient TCPClient1;
    QByteArray HTTPDotaz;
    QByteArray buf;
    eventblocks::BlockReader reader_;
    std::atomic<bool> terminated_{false};
    bool quiet_ = false;
    bool answered_ = false; // a good answer came on this connection
    bool failed_ = false;
    bool upPending_ = false; // "1" is reported once the station answers (after failures)
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};
