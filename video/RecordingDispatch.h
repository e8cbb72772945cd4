// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "video/AVICollection.h"
#include "video/AVICreator.h"
#include "video/RecordingFile.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// ---- A station's call: its snapshot and recording

// What a station's call makes happen; the station supervisor carries these out, tests record them.
class TCallRecordingEffects
{
public:
    virtual ~TCallRecordingEffects() = default;
    virtual void TakeSnapshot() = 0;   // the call's automatic snapshot
    virtual void StartRecording() = 0; // the video client begins keeping the call's pictures
    virtual void StopRecording() = 0;  // what it kept goes to an AVI writer, or its file is completed
                                       // (TRecordingDispatch)
};

// When a station's call takes its snapshot and starts and stops its recording. A call answered here is
// announced twice, by linphonec (the call was accepted: the main window's IncomingCall) and by the
// station's event channel ("call in progress"), in either order: the first announcement takes the
// snapshot and starts the recording, a repeat within kSameCallMs with no end of call in between is the
// same call and does nothing, so the recording keeps the pictures it has. GUI thread; the clock is an
// argument (a monotonic clock in milliseconds).
class TCallRecording
{
public:
    // The two announcements of one call come within a second or two of each other.
    static constexpr qint64 kSameCallMs = 15000;

    // What is enabled for the station when the call is announced (JPGEnable, AVIEnable).
    struct Enabled
    {
        bool snapshot = false;
        bool record = false;
    };

    explicit TCallRecording(TCallRecordingEffects& effects) : effects_(effects) {}

    // A call of the station was announced.
    void CallStarted(Enabled enabled, qint64 nowMs);
    // The station reports the call's end: the recording is stopped and handed over; the next
    // announcement is a new call.
    void CallEnded();
    // The call's recording went some other way (the video ended during it, the station was restarted):
    // the next announcement is a new call.
    void Forget();

private:
    TCallRecordingEffects& effects_;
    bool announced_ = false;
    qint64 announcedAtMs_ = 0;
};

// ---- The finished recordings: one AVI writer each

// What one AVI writer is given.
struct TRecordingOrder
{
    TAVICollection collection;
    QString directory;
    int recordFormat = 0;
    QString guardName; // the station's name as its panel shows it; it names the file
};

// Hands each station's finished recording to an AVI writer (TAVICreator) with the recording folder and
// format of that moment, and brings each writer's outcome back to the thread the dispatch lives on
// (Result). Window-free; lives on the GUI thread. Writers may outlive it: an outcome that arrives after it
// has gone is dropped.
class TRecordingDispatch : public QObject
{
    Q_OBJECT
public:
    struct Settings
    {
        QString aviDirectory;
        int recordFormat = 0;
        int recordLimitMinutes = 30; // RecordLimitMinutes: a recording written during the call stops then
    };
    // A writer's outcome: true, the file and its SHA-256 as written, or false and what went wrong.
    using ResultFn = TAVICreator::ResultFn;
    // Starts one writer: its log lines go to log, its outcome to result (both called on its thread).
    using StartWriterFn = std::function<void(const TRecordingOrder& order, LogFn log, ResultFn result)>;
    // The real writer: a TAVICreator on its own thread.
    static void StartAVIWriter(const TRecordingOrder& order, LogFn log, ResultFn result);

    // settings: read at each recording. log: the program's log (GUI thread). start: empty for the real
    // writer.
    TRecordingDispatch(std::function<Settings()> settings, LogFn log, StartWriterFn start = {},
                       QObject* parent = nullptr);

    // A station's finished recording; writerLog takes the writer's lines (from its thread), done (when
    // given) this recording's outcome on the dispatch's thread, before Result and also when the dispatch
    // has gone meanwhile.
    void RecordingReady(const TAVICollection& collection, const QString& guardName, LogFn writerLog,
                        ResultFn done = {});

    // Where and how long a call's recording is written to its file as it arrives (TRecordingFile), after
    // the settings of now (the call's start); the writer's lines go to writerLog (from its thread).
    TRecordingPlan PlanFor(const QString& guardName, LogFn writerLog) const;
    // A station's recording written during the call, handed over at its end: it is finished (the file
    // completed on its own worker), and done (when given) gets its outcome on the dispatch's thread, before
    // Result and also when the dispatch has gone meanwhile, as for RecordingReady.
    void RecordingFileReady(const std::shared_ptr<TRecordingFile>& file, ResultFn done = {});

    // A writer's outcome, on the dispatch's thread: true, the file and its SHA-256, or false and what went
    // wrong.
    ResultFn Result;

private:
    // The outcome of one recording, posted to the application's thread.
    ResultFn postedResult(ResultFn done);

    std::function<Settings()> settings_;
    LogFn log_;
    StartWriterFn start_;
};
