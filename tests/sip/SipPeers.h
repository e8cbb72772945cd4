// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Real SIP peers on loopback for the tests. Each one dies with the test process (PR_SET_PDEATHSIG) and is
// ended by its destructor; nothing else is ever killed.
namespace sippeers {

// A door station played by a second linphonec on its own port, with its own HOME.
class Station
{
public:
    // contact: the user part the station calls from (its From), e.g. "door1".
    explicit Station(int sipPort, const QString& contactUser = QStringLiteral("door1"));
    ~Station();

    bool Start(int timeoutMs = 10000);
    void Send(const QByteArray& command);
    // Waits until the output (since the start) contains text; true when it does.
    bool WaitFor(const QByteArray& text, int timeoutMs = 10000);
    // Output since the last Mark().
    QByteArray Output() const { return output_.mid(mark_); }
    void Mark() { mark_ = output_.size(); }
    QByteArray AllOutput() const { return output_; }

private:
    void Read();
    int port_;
    QString contact_;
    QTemporaryDir home_;
    QProcess process_;
    QByteArray output_;
    qsizetype mark_ = 0;
};

// kamailio as SIP registrar and proxy on 127.0.0.1:5070; accounts with the password "secret".
class Registrar
{
public:
    Registrar();
    ~Registrar();
    bool Start(int timeoutMs = 10000);
    QByteArray Log() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// A process that holds UDP port on 127.0.0.1 (python3), so the port counts as taken.
class PortHolder
{
public:
    explicit PortHolder(int port, const QString& address = QStringLiteral("127.0.0.1"));
    ~PortHolder();
    bool Start(int timeoutMs = 5000);
    qint64 Pid() const { return process_.processId(); }

private:
    int port_;
    QString address_;
    QProcess process_;
};

bool ProcessAlive(qint64 pid);

// Fixed linphonec settings that keep its SIP and media on 127.0.0.1 even on a machine with other addresses
// (by default it announces the address of its default route).
bool WriteLoopbackFactoryConfig(const QString& path);

} // namespace sippeers
