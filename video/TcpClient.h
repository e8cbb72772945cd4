#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// A blocking TCP client for one worker thread. Every wait is bounded and gives up early as soon as the
// cancel test returns true.
class TTcpClient
{
public:
    using CancelFn = std::function<bool()>;

    TTcpClient() = default;
    ~TTcpClient();
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    // Resolves host (address or name) and connects to the first address that answers within timeoutMs.
    // A port that is not a number from 1 to 65535 fails.
    bool Connect(const QString& host, const QString& port, int timeoutMs, const CancelFn& cancel);
    bool Connected() const { return fd_ >= 0; }
    void Disconnect();

    // True when every byte was handed to the connection.
    bool SendAll(const QByteArray& bytes);

    // Waits up to timeoutMs until at least one byte can be read. A connection closed by the peer or a
    // socket error gives false at once.
    bool WaitForData(int timeoutMs, const CancelFn& cancel);

    // Reads what is there, up to max bytes: the count, 0 when the peer closed, -1 on a socket error.
    qsizetype Read(char* buffer, qsizetype max);

private:
    int fd_ = -1;
};
