// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/HistoryEvent.h"
#include "sip/CallJournal.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QTimer;

// Turns what happens at the stations into history events: finished calls with the snapshot and the
// recording taken during them, lock openings (confirmed when the station reports the relay switched on
// within kLockConfirmMs), manual snapshots. Stations are named as their panels show them. Lives on the GUI
// thread; every event goes to Store, which must return at once (the history writer).
class THistoryRecorder : public QObject
{
    Q_OBJECT
public:
    static constexpr int kLockConfirmMs = 5000;
    // A recording that arrives this long after its call ended still belongs to it.
    static constexpr int kLateFileMs = 120000;

    struct Sink
    {
        std::function<void(const HistoryEvent&)> Insert;
        std::function<void(const QString& id, const QString& snapshot, const QString& recording,
                           const QString& snapshotSha256, const QString& recordingSha256)>
            AttachFiles;
    };

    // workstation: asked for each event (the setting may change while the program runs).
    THistoryRecorder(std::function<QString()> workstation, Sink sink, QObject* parent = nullptr);
    // Lock openings still waiting for their confirmation are stored unconfirmed.
    ~THistoryRecorder() override;

    static QString OutcomeName(CallRecord::Outcome outcome);
    static QString EventName(CallRecord::Direction direction);

    // The operator took an incoming call of this station: files the station makes now belong to it.
    void CallAccepted(const QString& station);
    // A call has ended with its outcome; station empty when no panel matched the caller. A call the
    // operator accepted keeps the files taken during it, also when it ends answered elsewhere.
    void CallFinished(const CallRecord& call, const QString& station);
    void LockRequested(const QString& station, int lock);
    void RelaySwitchedOn(const QString& station, int relay);
    // sha256: the file's SHA-256 as its writer wrote it (empty when not known).
    void SnapshotSaved(const QString& station, const QString& path, bool manual, const QString& sha256 = {});
    void RecordingSaved(const QString& station, const QString& path, const QString& sha256 = {});

    // Test seam: the clock the late-file window is measured with.
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };

private:
    struct CallFiles
    {
        QString id;
        QString snapshot;
        QString recording;
        QString snapshotSha256;
        QString recordingSha256;
        QDateTime ended; // invalid while the call runs
    };
    struct PendingLock
    {
        HistoryEvent event;
        QTimer* timer = nullptr;
    };
    void Attach(const QString& station, const QString& snapshot, const QString& recording,
                const QString& snapshotSha256, const QString& recordingSha256);
    void FinishLock(const QString& key, bool confirmed);

    std::function<QString()> workstation_;
    Sink sink_;
    QHash<QString, CallFiles> calls_; // per station: the call running or the last one
    QHash<QString, PendingLock> locks_;
};
