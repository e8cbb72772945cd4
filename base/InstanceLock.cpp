// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/InstanceLock.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {
const QByteArray kShowRequest = "show\n";
const QByteArray kShowAnswer = "shown\n";
// sockaddr_un's path holds 108 bytes with its terminating zero.
constexpr qsizetype kMaxSocketPath = 100;
} // namespace

TInstanceLock::TInstanceLock(const QString& dataFolder, QObject* parent)
    : QObject(parent), folder_(QDir::cleanPath(dataFolder)),
      lock_(std::make_unique<QLockFile>(LockFilePath(folder_)))
{
    // Held for as long as the program runs: only a lock whose process has gone is stale, never one by age.
    lock_->setStaleLockTime(0);
}

TInstanceLock::~TInstanceLock()
{
    if (server_)
        server_->close();
    lock_->unlock();
}

QString TInstanceLock::LockFilePath(const QString& dataFolder)
{
    return QDir::cleanPath(dataFolder) + QStringLiteral("/QELPanel.lock");
}

QString TInstanceLock::SocketName(const QString& dataFolder)
{
    const QString path = QDir::cleanPath(dataFolder) + QStringLiteral("/QELPanel.socket");
    if (QFile::encodeName(path).size() <= kMaxSocketPath)
        return path;
    // QLocalServer puts a bare name into the temporary folder.
    const QByteArray hash =
        QCryptographicHash::hash(QFile::encodeName(QDir::cleanPath(dataFolder)), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QStringLiteral("qelpanel-%1-%2").arg(::getuid()).arg(QString::fromLatin1(hash));
}

bool TInstanceLock::TryTake(QString* error)
{
    if (lock_->isLocked())
        return true;
    if (lock_->tryLock(0)) {
        // Like every file of the folder, its owner's only.
        QFile::setPermissions(LockFilePath(folder_), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return true;
    }
    if (error) {
        switch (lock_->error()) {
        case QLockFile::LockFailedError:
            *error = QStringLiteral("the data folder %1 is in use by another running program").arg(folder_);
            break;
        case QLockFile::PermissionError:
            *error = QStringLiteral("cannot create the lock file %1: permission denied")
                         .arg(LockFilePath(folder_));
            break;
        default:
            *error = QStringLiteral("cannot create the lock file %1").arg(LockFilePath(folder_));
        }
    }
    return false;
}

bool TInstanceLock::Listen(QString* error)
{
    if (server_)
        return true;
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = SocketName(folder_);
    // A socket left by a program that crashed: the lock says nobody else serves it now.
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
        if (error)
            *error = QStringLiteral("cannot open the local socket %1: %2").arg(name, server_->errorString());
        delete std::exchange(server_, nullptr);
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &TInstanceLock::answer);
    return true;
}

void TInstanceLock::answer()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A request is one short line; anything else (or more) is not one of ours.
            if (socket->bytesAvailable() > 64) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            const QByteArray line = socket->readLine();
            if (line == kShowRequest) {
                socket->write(kShowAnswer);
                socket->flush();
                Q_EMIT showRequested();
            }
            socket->disconnectFromServer();
        });
        // A peer that says nothing is let go.
        QTimer::singleShot(5000, socket, [socket] { socket->abort(); });
    }
}

bool TInstanceLock::AskHolderToShow(const QString& dataFolder, int boundMs, QString* error)
{
    const QDeadlineTimer deadline(boundMs);
    QString why = QStringLiteral("no answer");
    // The holder may still be starting and not listen yet: asked again until the bound.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(SocketName(dataFolder));
        if (socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write(kShowRequest);
            if (socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())))) {
                QByteArray answer;
                while (!answer.endsWith('\n') && !deadline.hasExpired() &&
                       socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
                    answer += socket.read(64);
                if (answer == kShowAnswer)
                    return true;
            }
        }
        why = socket.errorString();
        QThread::msleep(100);
    }
    if (error)
        *error = why;
    return false;
}

bool TInstanceLock::HeldByAnotherProcess(const QString& dataFolder)
{
    QLockFile probe(LockFilePath(dataFolder));
    qint64 pid = 0;
    QString host, app;
    if (!probe.getLockInfo(&pid, &host, &app) || pid <= 0 || pid == qint64(::getpid()))
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}
