// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/LogSink.h"
#include "base/WorkerLink.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QTimer;
class TRetentionKeeper;

// The room for recordings and snapshots, without a window: the free room of the recording and snapshot
// folders looked at on a worker every kFreeRoomCheckMs, the retention keeper that deletes old files, and
// the warning the window shows while a folder is under the free-room floor or after a recording that could
// not be saved (until the next one is). GUI thread.
class TStorageWatcher : public QObject
{
    Q_OBJECT
public:
    static constexpr int kFreeRoomCheckMs = 3000;

    // log: the program's log (a folder going under the floor and coming back).
    explicit TStorageWatcher(LogFn log, QObject* parent = nullptr);
    ~TStorageWatcher() override;

    // The folders a check looks at, asked on the GUI thread at each check; by default the recording folder
    // (while recordings are saved) and the snapshot folder of the settings of the moment.
    std::function<QStringList()> Folders;
    // Why one folder has too little room (empty: enough), asked on the check's worker; by default the
    // process-wide floor (FreeRoomShortage). Set before Start.
    std::function<QString(const QString& folder)> Shortage;
    // The files a retention pass deleted, one by one (the history marks them deleted).
    std::function<void(const QString& path)> FileDeleted;

    // Takes the floor from the settings, looks at once and then every kFreeRoomCheckMs.
    void Start();
    // Starts the retention keeper: a pass now and every 10 minutes, with the settings of the moment.
    void StartRetention();
    // Stops looking (the program closes).
    void Stop();
    // Looks now unless a look runs.
    void CheckFreeRoom();
    // Whether a look runs (its result is not back yet).
    bool Checking() const { return checkRunning_; }
    // An AVI writer's outcome: a failure is warned of until a recording is saved again.
    void RecordingResult(bool saved, const QString& text);

Q_SIGNALS:
    // What the window shows: a few words for the title bar (empty: no warning) and the whole of it.
    void warningChanged(const QString& text, const QString& details);

private:
    void FreeRoomChecked(const QStringList& shortages);
    void ReportWarning();

    const LogFn log_;
    QTimer* const timer_;
    TRetentionKeeper* retention_ = nullptr;
    std::shared_ptr<WorkerLink<TStorageWatcher>> link_;
    bool checkRunning_ = false;
    QStringList shortages_;
    QString recordingFailure_;
};
