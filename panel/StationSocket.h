#pragma once

#include <QByteArray>
#include <QString>

#include <mutex>

// A blocking TCP connection to a door station, used from one worker thread. Connect waits at most
// ConnectTimeoutMs, so no stop or click waits for the system's long connect time-out. Another thread may
// call Close() to wake a receive that is blocked; only the owning thread releases the descriptor.
class StationSocket
{
public:
    static constexpr int ConnectTimeoutMs = 3000;

    StationSocket() = default;
    ~StationSocket();
    StationSocket(const StationSocket&) = delete;
    StationSocket& operator=(const StationSocket&) = delete;

    // host and port as configured (text); false when no connection stands within the time-out.
    bool Connect(const QString& host, const QString& port, int timeoutMs = ConnectTimeoutMs);
    bool Connected() const;
    // Sends every byte; the number of bytes sent (less than data.size() when the connection failed).
    qsizetype Send(const QByteArray& data);
    // Waits up to timeoutMs for something to read (data, an orderly close or an error).
    bool WaitReadable(int timeoutMs);
    // One receive of at most maxBytes: >0 bytes read, 0 orderly close by the peer, -1 error.
    qsizetype Receive(char* buffer, qsizetype maxBytes);
    // Shuts the connection down; a receive blocked in another thread returns at once. Thread-safe.
    void Close();
    // Closes and releases the descriptor (owning thread only).
    void Disconnect();

private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool shutDown_ = false;
};
