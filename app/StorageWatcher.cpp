// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/StorageWatcher.h"

#include "base/EventLog.h"
#include "base/Retention.h"
#include "base/SafeFile.h"
#include "base/Settings.h"
#include "base/WorkerThreads.h"
#include "video/AVICreator.h"

#include <QTimer>

// link_ is shared with the free-room workers; the destructor cuts it so a worker that finishes
// later can no longer reach this watcher.
TStorageWatcher::TStorageWatcher(LogFn log, QObject* parent)
    : QObject(parent), log_(std::move(log)), timer_(new QTimer(this)),
      link_(std::make_shared<WorkerLink<TStorageWatcher>>(this))
{
    timer_->setObjectName(QStringLiteral("FreeRoomTimer"));
    timer_->setInterval(kFreeRoomCheckMs);
    connect(timer_, &QTimer::timeout, this, &TStorageWatcher::CheckFreeRoom);
    // The AVI folder is watched only while AVI saving is on; the JPG folder is watched whenever it
    // is set. When both paths are the same, it is listed once.
    Folders = [] {
        const QelSettings& s = CurrentSettings();
        QStringList folders;
        if (s.saveToAVI && !s.aviDirectory.isEmpty())
            folders << s.aviDirectory;
        if (!s.jpgDirectory.isEmpty() && !folders.contains(s.jpgDirectory))
            folders << s.jpgDirectory;
        return folders;
    };
    // Shortage returns an empty text for a folder with enough room; it is a public member and can
    // be replaced.
    Shortage = &FreeRoomShortage;
}

TStorageWatcher::~TStorageWatcher()
{
    link_->Cut();
}

void TStorageWatcher::Start()
{
    // The floor is taken from the settings only here; a later change takes effect at the next
    // Start.
    SetFreeRoomFloorMB(CurrentSettings().minFreeMB);
    // Checks at once, then every kFreeRoomCheckMs.
    CheckFreeRoom();
    timer_->start();
}

void TStorageWatcher::Stop()
{
    timer_->stop();
}

void TStorageWatcher::StartRetention()
{
    // A second call keeps the existing keeper.
    if (retention_)
        return;
    retention_ = new TRetentionKeeper(this);
    // Each pass takes the folders and limits of the settings as they are when it begins.
    retention_->CurrentConfig = [] {
        const QelSettings& s = CurrentSettings();
        return TRetentionKeeper::Config{{s.aviDirectory, s.jpgDirectory}, {s.keepDays, s.keepMB}};
    };
    // Files an AVI writer has claimed count as busy for the pass.
    retention_->IsBusy = [](const QString& path) { return TAVICreator::IsFileNameClaimed(path); };
    // The pass runs on a worker that may outlive the window at exit: it logs straight to the file.
    retention_->Log = [](const QString& line) { LogToFile(line); };
    retention_->PassDone = [this](const retention::PassResult& result) {
        if (FileDeleted)
            for (const QString& path : result.deleted)
                FileDeleted(path);
    };
    retention_->Start();
}

void TStorageWatcher::CheckFreeRoom()
{
    // Only one check runs at a time; FreeRoomChecked clears the flag when the result comes back.
    if (checkRunning_)
        return;
    checkRunning_ = true;
    // statvfs is quick, but a folder on a stalled network file system would hold the window.
    StartWorkerThread(
        [link = link_, folders = Folders(), shortage = Shortage] {
            QStringList shortages;
            for (const QString& folder : folders)
                if (const QString text = shortage(folder); !text.isEmpty())
                    shortages << folder + QStringLiteral(": ") + text;
            // Runs only while the link is intact; the result is queued back to the watcher's
            // thread.
            link->withOwner([&](TStorageWatcher* w) {
                QMetaObject::invokeMethod(
                    w, [w, shortages] { w->FreeRoomChecked(shortages); }, Qt::QueuedConnection);
            });
        },
        [] {}, "freeroom");
}

void TStorageWatcher::FreeRoomChecked(const QStringList& shortages)
{
    checkRunning_ = false;
    // An unchanged result produces no log line and no signal.
    if (shortages == shortages_)
        return;
    const bool wasShort = !shortages_.isEmpty();
    shortages_ = shortages;
    // A line is logged only when the first shortage appears or the last one clears; a change from
    // one shortage list to another only updates the warning.
    if (!shortages.isEmpty() && !wasShort)
        log_(QStringLiteral("WARNING low free room, recordings and snapshots are refused: ") +
             shortages.join(QStringLiteral("; ")));
    else if (shortages.isEmpty())
        log_(QStringLiteral("Free room is back in the recording and snapshot folders"));
    ReportWarning();
}

void TStorageWatcher::RecordingResult(bool saved, const QString& text)
{
    // A successful recording clears the previous failure.
    recordingFailure_ = saved ? QString() : text;
    ReportWarning();
}

void TStorageWatcher::ReportWarning()
{
    // The title bar has room for a few words; the details and the log say which folder and why.
    QStringList shortText, longText;
    if (!shortages_.isEmpty()) {
        shortText << QStringLiteral("LOW DISK SPACE");
        longText << QStringLiteral("Low free room, recordings and snapshots are refused: ") +
                        shortages_.join(QStringLiteral("; "));
    }
    if (!recordingFailure_.isEmpty()) {
        shortText << QStringLiteral("RECORDING NOT SAVED");
        longText << QStringLiteral("Recording not saved: ") + recordingFailure_;
    }
    // Both problems give "LOW DISK SPACE | RECORDING NOT SAVED"; neither gives two empty strings,
    // which clear the warning.
    Q_EMIT warningChanged(shortText.join(QStringLiteral(" | ")), longText.join(QLatin1Char('\n')));
}
