// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/LogSink.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class THistoryRecorder;
class THistoryWriter;
struct CallRecord;

// The program's visitor history without a window: the history file's writer worker, the shared history's
// sync worker (when HistoryDatabase is set) with the local file as its outbox, and the recorder that turns
// what happens at the stations into rows. The window hands it the program's events as plain calls with
// the panel's index, names the stations through StationName, and shows what it reports: log lines
// (log, while the desk is attached) and the shared history's state (sharedStateChanged). GUI thread.
class THistoryDesk : public QObject
{
    Q_OBJECT
public:
    // The shared history: not used, reachable, or not reachable since a time.
    enum class SharedState
    {
        LocalOnly,
        Online,
        Offline
    };

    // Starts the writer on the history file of the data folder, and the shared history's worker when the
    // settings file names a HistoryDatabase (read from the file: the settings are loaded into the program
    // later at start). shown: the history's log lines while the desk is attached (from any thread);
    // afterwards they go to the log file.
    explicit THistoryDesk(LogFn shown, QObject* parent = nullptr);
    // Detach().
    ~THistoryDesk() override;

    // The name of the station of panel `index` as the panel shows it.
    std::function<QString(int index)> StationName;

    // The operator took an incoming call of, or dialled, the station of panel index.
    void CallBegins(int index);
    // A call has ended; index -1: no panel's station, the caller is named by the address in its line.
    void CallFinished(const CallRecord& call, int index);
    void LockRequested(int index, int lock);
    void RelaySwitchedOn(int index, int relay);
    void SnapshotSaved(int index, const QString& file, bool manual, const QString& sha256);
    // The outcome of a recording of panel index's station, named as the panel shows it now (the AVI writer
    // reports when it is done); called on the GUI thread.
    std::function<void(bool saved, const QString& file, const QString& sha256)> RecordingSavedOf(int index);
    // A recording or snapshot was deleted (by retention): its rows keep their place and say so.
    void FileDeleted(const QString& path);

    // Lets the writer go: lock openings still waiting for their confirmation are handed to it, its last
    // lines go to the log file only, and it ends once it has written what it holds. Nothing is recorded
    // afterwards.
    void Detach();

    // The history file the writer writes and the window reads.
    QString DatabasePath() const { return path_; }
    SharedState CurrentSharedState() const;
    QDateTime SharedSince() const;
    // Where the history window's log lines go: to the desk's log while the desk is attached, then to the log
    // file.
    LogFn LogFunction() const;
    // The writer while attached (null afterwards).
    std::shared_ptr<THistoryWriter> Writer() const { return writer_; }

Q_SIGNALS:
    void sharedStateChanged(THistoryDesk::SharedState state, const QDateTime& since);

private:
    QString StationOf(int index) const;
    const LogFn log_;
    struct Relay;
    std::shared_ptr<Relay> relay_;
    QString path_;
    std::shared_ptr<THistoryWriter> writer_;
    THistoryRecorder* recorder_ = nullptr;
};
