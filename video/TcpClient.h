// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <mutex>

// A blocking TCP connection to a door station, owned by one worker thread: the event channel, the video
// stream, a lock request, the connect echo. Every wait is bounded by the caller's time limit and gives up
// early as soon as the cancel test returns true; another thread may call Close() to wake the owner from a
// connect, wait or receive at once, so a worker stuck on a station that never answers can be stopped.
class TTcpClient
{
public:
    using CancelFn = std::function<bool()>;

    // What WaitReadable found.
    enum class Readiness
    {
        Data,    // at least one byte can be read
        Ended,   // the peer closed, a socket error, the connection was closed or never stood
        Nothing, // time-out or cancel
    };

    TTcpClient() = default;
    ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // Resolves host (address or name; a name on a worker, see LookUpHost) and connects to the first address
    // that answers, all within timeoutMs; Close() cuts the lookup short too. A port that is not a number from
    // 1 to 65535, an empty host, a cancel or an earlier Close() fail.
    bool Connect(const QString& host, const QString& port, int timeoutMs, const CancelFn& cancel = {});
    bool Connected() const;
    // Closes and releases the descriptor (owning thread only).
    void Disconnect();
    // Shuts the connection down and refuses later connects: a connect, wait or receive under way in the
    // owning thread returns at once. Any thread.
    void Close();

    // True when every byte was handed to the connection within timeoutMs.
    bool SendAll(const QByteArray& bytes, int timeoutMs);

    // Waits up to timeoutMs until something can be read.
    Readiness WaitReadable(int timeoutMs, const CancelFn& cancel = {});

    // One receive of at most max bytes, waiting until something comes: the count, 0 when the peer closed
    // (or after Close()), -1 on a socket error or without a connection.
    qsizetype Read(char* buffer, qsizetype max);

private:
    int descriptor() const;
    bool closeRequested() const;

    mutable std::mutex mutex_; // guards fd_ and closed_ against Close() from another thread
    int fd_ = -1;
    bool closed_ = false;
};
