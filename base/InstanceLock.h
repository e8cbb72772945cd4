// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

// One program per data folder. The program that holds the lock file "QELPanel.lock" in the data folder is
// the folder's program; a lock left by a process that has gone (a crash) is taken over. A later start on
// the same folder finds the lock held, asks the holder through a local socket beside the lock to bring its
// window to the front (AskHolderToShow) and ends; it writes nothing into the folder. Lives on the GUI
// thread.
class TInstanceLock : public QObject
{
    Q_OBJECT
public:
    explicit TInstanceLock(const QString& dataFolder, QObject* parent = nullptr);
    ~TInstanceLock() override;

    // Takes the lock. False when another running program holds it (HeldElsewhere) or when it cannot be
    // made (a folder the program may not write): *error says why.
    bool TryTake(QString* error = nullptr);
    // After a failed TryTake: the lock file is there and not stale, another program holds the folder.
    bool HeldElsewhere() const { return lock_->error() == QLockFile::LockFailedError; }
    // With the lock taken: answers later starts; each one emits showRequested. False (with *error) when
    // the local socket cannot be opened; the lock is still held then.
    bool Listen(QString* error = nullptr);

    // A later start's side: asks the program holding the lock of dataFolder to show its window and waits at
    // most boundMs for its answer. True once it answered.
    static bool AskHolderToShow(const QString& dataFolder, int boundMs, QString* error = nullptr);
    // Whether a process other than this one holds the lock of dataFolder (read only; nothing is written).
    static bool HeldByAnotherProcess(const QString& dataFolder);

    static QString LockFilePath(const QString& dataFolder);
    // The local socket's name: a path beside the lock, or a name derived from the folder when that path
    // is too long for a Unix socket address.
    static QString SocketName(const QString& dataFolder);

Q_SIGNALS:
    void showRequested();

private:
    void answer();

    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
