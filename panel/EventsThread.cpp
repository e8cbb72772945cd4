#include "panel/EventsThread.h"

#include "panel/StationRequests.h"
#include "panel/WorkerThreads.h"

#include <chrono>
#include <cstring>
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
                      });
}

void TEventsThread::Log(const QString& line)
{
    if (LogEvent)
        LogEvent(line);
}

void TEventsThread::Report(const QString& s)
{
    if (StateChangedEvent)
        StateChangedEvent(s);
}

void TEventsThread::Execute()
{
    try {
        Log(QStringLiteral("EVENTS: Start events thread."));
        if (!TCPClient1.Connect(iP, port)) {
            Log(QStringLiteral("EVENTS: ERROR Can not connect TCPClient to ") + iP);
            endThread = true;
        } else {
            HTTPDotaz = EventsRequest(Password);
            const qsizetype sent = TCPClient1.Send(HTTPDotaz + QByteArrayLiteral("\r\n"));
            if (sent == HTTPDotaz.size() + 2) {
                Report(QStringLiteral("1"));
                Log(QStringLiteral("EVENTS: send question GET, Result= OK"));
            } else {
                TCPClient1.Disconnect();
                Log(QStringLiteral("EVENTS: send question GET, Result= Error"));
            }
            buf.resize(BufferSize);
            while (!endThread.load() && !Terminated() && TCPClient1.Connected()) {
                ReadData();
                if (!TCPClient1.Connected() || endThread.load() || Terminated())
                    break;
                sleepMs(50);
            }
        }
    } catch (...) {
        endThread = true;
    }
    TCPClient1.Disconnect();
    endThread = true;
    Log(QStringLiteral("EVENTS: Terminate thread."));
    sleepMs(200);
    Report(QStringLiteral("0"));
    finished_ = true;
}

void TEventsThread::ReadData()
{
    try {
        // Waits for the station in short slices, so that a stop flag set without closing the connection
        // is seen too.
        while (!TCPClient1.WaitReadable(100)) {
            if (endThread.load() || Terminated())
                return;
        }
        const qsizetype n = TCPClient1.Receive(buf.data(), BufferSize);
        if (n < 0) {
            endThread = true; // socket error
            return;
        }
        if (n == 0) {
            // The station closed the connection: end, so that the panel's state reaction opens a new one.
            endThread = true;
            return;
        }
        if (n <= 1)
            return;
        const char* zero = static_cast<const char*>(std::memchr(buf.constData(), 0, size_t(n)));
        const QByteArray Mess(buf.constData(), zero ? zero - buf.constData() : n);
        if (IncomingEvents)
            IncomingEvents(Mess);
        if (Mess.contains("Server Error"))
            endThread = true;
        const QByteArray again = HTTPDotaz + QByteArrayLiteral("\r\n");
        if (TCPClient1.Send(again) != again.size())
            endThread = true; // socket error
    } catch (...) {
        Log(QStringLiteral("EVENTS: error : TEventsThread.ReadData"));
    }
}
