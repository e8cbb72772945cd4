// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// True for the texts linphonec gives when it cannot open its SIP port (UDP 5060 unless SipLocalPort says
// otherwise): 3.x "Could not start UDP transport on port 5060", 5.1 "... bind() failed for <address> port
// 5060: <reason>" on stderr.
bool IsSipPortErrorText(const QByteArray& s, int port = 5060);

// Finds the program that holds our SIP port (UDP 5060 by default) and tells the operator, at most once per
// run. The search reads /proc, on a worker (it takes long on a busy machine); the repeats after a port error
// wait on timers, so the window never freezes.
class TSipPortConflict : public QObject
{
    Q_OBJECT
public:
    explicit TSipPortConflict(QObject* parent = nullptr);

    // Lexicon items in the current language (items 2 and 3 are used); the process lexicon by default.
    std::function<QString(int)> Lexicon;
    // The process id of the program's own linphonec (0 when unknown): its holding the port is no conflict.
    std::function<qint64()> OwnPid;
    // The log-file writer (LogToFile by default): the report goes to the file, not to the view.
    LogFn LogFile;
    // Shows the report (an error box with OK by default).
    std::function<void(const QString&)> ShowMessage;
    // Pause between the searches after a port error.
    int RetryIntervalMs = 1000;
    // Where our linphonec listens (SipLocalAddress, SipLocalPort): only a holder of this port on an address
    // that contends with this one (the same, or a wildcard on either side) is a conflict. Empty: every
    // address.
    QString LocalAddress;
    int Port = 5060;

    // SingleAttempt true: one quiet search, a report only when a holder was found. False (after a port
    // error): up to three more searches a second apart; with none found the holder is "Unknown".
    void CheckSIPPortCollision(bool SingleAttempt);

    // The program file name of the holder of our SIP port that is not our linphonec; empty when there is
    // none. *ownHolds tells whether our linphonec holds the port.
    QString FindPortOwner(bool* ownHolds = nullptr) const;
    // The same for our linphonec's process id own (0: unknown) listening on localAddress:port. Any thread.
    static QString FindPortOwnerOf(qint64 own, const QString& localAddress, int port, bool* ownHolds);

    bool PortCollisionReported() const { return reported_; }
    bool Searching() const { return searching_; }

Q_SIGNALS:
    // After each finished check (reported or not); for the window and tests.
    void CheckFinished(bool reported);

private:
    void Attempt(bool singleAttempt, int attemptsLeft);
    void Attempted(bool singleAttempt, int attemptsLeft, const QString& name, bool ownHolds,
                   const QString& failure);
    void Report(QString name);

    bool reported_ = false;
    bool searching_ = false;
};
