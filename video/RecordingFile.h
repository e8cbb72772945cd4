// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"

#include <QDateTime>
#include <QString>

#include <functional>

// ---- A call's recording written to its file while the call goes on
//
// The one path of every recording that is written as it arrives (the station-picture AVI, and any other
// format a video source writes during the call): at the call's start the station supervisor asks its video
// source to begin a recording to a file after a TRecordingPlan (TVideoSource::BeginRecordingToFile); the
// source makes a TRecordingFile of its kind, whose own worker writes what the source offers; at the call's
// end the supervisor takes it (TVideoSource::TakeRecordingFile) and hands it to TRecordingDispatch, which
// calls Finish: the worker completes the file and reports the outcome, which reaches the history row as a
// finished AVI writer's does.

// Where and how long one call's recording is written; read when the call starts.
struct TRecordingPlan
{
    QString directory; // AVIDirectory
    QString guardName; // the station's name as its panel shows it; it names the file
    QDateTime startedAt = QDateTime::currentDateTime(); // names the file
    qint64 limitMs = 0; // the call is recorded up to this long (RecordLimitMinutes); 0: no time limit
    LogFn log;          // the writer's log lines, from any thread
};

// One call's recording being written. Made on the GUI thread by the video source; whatever the source
// offers is written by the recording's own worker (never on the GUI thread, never waited for by the source).
class TRecordingFile
{
public:
    // true, the file's path and its SHA-256 (lower-case hex) once the file is complete; false and what went
    // wrong (no hash) otherwise. Called once, from the recording's worker.
    using ResultFn = std::function<void(bool saved, const QString& text, const QString& sha256)>;

    virtual ~TRecordingFile() = default;
    // The call has ended: nothing more is taken; the worker writes what is still queued, completes the file
    // and reports to result (which may be empty). Any thread; once; returns at once.
    virtual void Finish(ResultFn result) = 0;
    // Pictures taken into the recording so far (written or on their way).
    virtual int Count() const = 0;
};
