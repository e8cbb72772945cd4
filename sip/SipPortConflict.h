#pragma once

#include "base/EventLog.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

// True for the texts linphonec gives when it cannot open UDP 5060: 3.x "Could not start UDP transport on
// port 5060", 5.1 "... bind() failed for <address> port 5060: <reason>" on stderr.
bool IsSipPortErrorText(const QByteArray& s);

// Finds the program that holds UDP port 5060 and tells the operator, at most once per run. The search reads
// /proc, on a worker (it takes long on a busy machine); the repeats after a port error wait on timers, so
// the window never freezes.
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

    // SingleAttempt true: one quiet search, a report only when a holder was found. False (after a port
    // error): up to three more searches a second apart; with none found the holder is "Unknown".
    void CheckSIPPortCollision(bool SingleAttempt);

    // The program file name of the holder of UDP 5060 that is not our linphonec; empty when there is none.
    // *ownHolds tells whether our linphonec holds the port.
    QString FindPortOwner(bool* ownHolds = nullptr) const;
    // The same for our linphonec's process id own (0: unknown). Any thread.
    static QString FindPortOwnerOf(qint64 own, bool* ownHolds);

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
