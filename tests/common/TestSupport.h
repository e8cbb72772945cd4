// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace testsupport {

// Directory of the built programs (qelpanel, qel-doorsim) and of the staged skin/ and LANGS/.
QString BinDir();
QString SourceDir();

// Runs the Qt event loop until pred() holds or timeoutMs passes; returns pred()'s last value.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs);

// Reads a whole file, empty when missing.
QByteArray ReadFile(const QString& path);

// One GET to a simulated station's control path (no credentials); the answer's body, empty when no
// answer came within 3 s.
QByteArray SimControl(const QString& address, int port, const QByteArray& target);

// A free TCP port on 127.0.0.1 at the moment of the call.
int FreeTcpPort();

// A listening TCP socket on 127.0.0.1 driven by hand: connections wait in its backlog until Accept()
// takes one, and nothing is ever answered by itself. With a backlog of 0 and one connection waiting, a
// further connect is left unanswered (its SYN is dropped).
class LoopbackListener
{
public:
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // A connected client socket (blocking; the caller closes it), or -1.
    int Connect() const;
    // The next waiting connection (the caller closes it), or -1 after timeoutMs.
    int Accept(int timeoutMs);

private:
    int fd_ = -1;
    int port_ = 0;
};

// An HTTP server on 127.0.0.1 with one request per connection: each request's head goes to answer, whose
// bytes are sent back before the connection is closed. Runs on a thread of its own until destroyed.
class LoopbackHttpServer
{
public:
    explicit LoopbackHttpServer(std::function<QByteArray(const QByteArray& requestHead)> answer);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return listener_.port(); }

private:
    void Serve();
    std::function<QByteArray(const QByteArray&)> answer_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A private data folder and documents folder for one test; sets QELPANEL_DATA_DIR and
// QELPANEL_DOCUMENTS_DIR for the life of the object.
class ScopedDataDirs
{
public:
    ScopedDataDirs();
    ~ScopedDataDirs();
    QString dataDir() const;
    QString documentsDir() const;

private:
    QTemporaryDir root_;
    QByteArray oldData_, oldDocs_;
    bool hadData_, hadDocs_;
};

} // namespace testsupport
