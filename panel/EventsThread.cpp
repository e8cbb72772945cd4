// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/EventsThread.h"

#include "base/WorkerThreads.h"
#include "panel/StationRequests.h"

#include <chrono>
#include <thread>

namespace {

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

void TEventsThread::Start()
{
    if (started_.exchange(true))
        return;
    auto self = shared_from_this();
    StartWorkerThread([self] { self->Execute(); },
                      [self] {
                          self->endThread = true;
                          self->Terminate();
                          self->CloseConnection();
                      },
                      "events");
}

void TEventsThread::Log(const QString& line)
{
    if (LogEvent)
        LogEvent(line);
}

void TEventsThread::LogRoutine(const QString& line)
{
    if (!quiet_)
        Log(line);
}

void TEventsThread::Fail(const QString& text)
{
    failed_ = true;
    for (const QString& line : Backoff->Failed(text))
        Log(line);
}

void TEventsThread::Report(const QString& s)
{
    if (StateChangedEvent)
        StateChangedEvent(s);
}

void TEventsThread::Execute()
{
    try {
        if (!Backoff)
            Backoff = std::make_shared<TFailureBackoff>();
        const int pauseMs = Backoff->BeginAttempt();
        quiet_ = Backoff->Quiet();
        LogRoutine(QStringLiteral("EVENTS: Start events thread."));
        // After a failure the station is asked again only after the back-off pause; a stop ends it at once.
        if (pauseMs > 0 && (endThread.WaitFor(pauseMs) || Terminated())) {
            // Stopped while waiting: nothing was tried.
        } else if (!TCPClient1.Connect(iP, port, ConnectTimeoutMs)) {
            if (!endThread.load() && !Terminated())
                Fail(QStringLiteral("EVENTS: ERROR Can not connect TCPClient to ") + iP);
            endThread = true;
        } else {
            HTTPDotaz = EventsRequest(Password);
            if (TCPClient1.SendAll(HTTPDotaz + QByteArrayLiteral("\r\n"), SendTimeoutMs)) {
                // Within a run of failures the channel counts as up only once the station answers.
                if (quiet_)
                    upPending_ = true;
                else
                    Report(QStringLiteral("1"));
                LogRoutine(QStringLiteral("EVENTS: send question GET, Result= OK"));
            } else {
                TCPClient1.Disconnect();
                LogRoutine(QStringLiteral("EVENTS: send question GET, Result= Error"));
            }
            buf.resize(BufferSize);
            while (!endThread.load() && !Terminated() && TCPClient1.Connected()) {
                ReadData();
                if (!TCPClient1.Connected() || endThread.load() || Terminated())
                    break;
                sleepMs(50);
            }
            // A connection that ended without one good answer, not by a stop, is a failure of the station.
            if (!answered_ && !failed_ && !Terminated())
                Fail(QStringLiteral("EVENTS: ERROR the station closed the connection without an answer"));
        }
    } catch (...) {
        Log(QStringLiteral("EVENTS: ERROR ") + CurrentExceptionText());
        endThread = true;
    }
    TCPClient1.Disconnect();
    endThread = true;
    LogRoutine(QStringLiteral("EVENTS: Terminate thread."));
    sleepMs(200);
    Report(QStringLiteral("0"));
    finished_ = true;
}

void TEventsThread::ReadData()
{
    try {
        // Waits for the station in short slices, so that a stop flag set without closing the connection
        // is seen too. An answer the station left unfinished is handed over as it is once nothing more comes.
        while (TCPClient1.WaitReadable(100) == TTcpClient::Readiness::Nothing) {
            if (endThread.load() || Terminated())
                return;
            if (reader_.HasPending()) {
                const QByteArray rest = reader_.Flush();
                if (rest.size() > 1)
                    HandOver(rest);
                return;
            }
        }
        const qsizetype n = TCPClient1.Read(buf.data(), BufferSize);
        if (n < 0) {
            endThread = true; // socket error
            return;
        }
        if (n == 0) {
            // The station closed the connection: end, so that the panel's state reaction opens a new one.
            endThread = true;
            if (const QByteArray rest = reader_.Flush(); rest.size() > 1)
                HandOver(rest);
            return;
        }
        bool tooLong = false;
        const QList<QByteArray> blocks = reader_.Receive(buf.constData(), n, &tooLong);
        // Every answer that came is handed over, also those behind one that ends the channel.
        for (const QByteArray& block : blocks) {
            if (Terminated())
                break;
            HandOver(block);
        }
        if (tooLong) {
            Log(QStringLiteral(
                    "EVENTS: ERROR an answer longer than %1 bytes without its end, connection closed.")
                    .arg(eventblocks::BlockReader::MaxBlockBytes));
            TCPClient1.Close();
            endThread = true;
        }
    } catch (...) {
        Log(QStringLiteral("EVENTS: error : TEventsThread.ReadData") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TEventsThread::HandOver(const QByteArray& Mess)
{
    if (const std::optional<QString> refusal = TFailureBackoff::HttpRefusal(Mess); refusal && !answered_) {
        // The station refuses the channel (wrong credentials, no such path, an error): no use asking again
        // on this connection, and the answer itself is logged once as a failure, not handed over each time.
        Fail(QStringLiteral("EVENTS: ERROR HTTP: ") + *refusal);
        TCPClient1.Close();
        endThread = true;
        return;
    }
    if (!answered_) {
        answered_ = true;
        quiet_ = false;
        for (const QString& line : Backoff->Succeeded())
            Log(line);
        if (upPending_) {
            upPending_ = false;
            Report(QStringLiteral("1"));
        }
    }
    if (IncomingEvents)
        IncomingEvents(Mess);
    if (Mess.contains("Server Error"))
        endThread = true;
    if (endThread.load())
        return;
    if (!TCPClient1.SendAll(HTTPDotaz + QByteArrayLiteral("\r\n"), SendTimeoutMs))
        endThread = true; // socket error
}
