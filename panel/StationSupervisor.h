// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "base/FailureBackoff.h"
#include "base/WorkerLink.h"
#include "panel/DoorState.h"
#include "video/RecordingDispatch.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class TPingThread;
class TEventsThread;
class TVideoSource;
struct TAVICollection;

// What a station's panel is set up with.
struct TStationConfig
{
    bool enabled = false;
    QString ip;
    QString port;
    QString name = QStringLiteral("QEL1");
    QString password; // credential token
    bool bringVideo = true;
    bool aviEnable = false;
    bool jpgEnable = false;
    QString jpgDirectory;
    QSize videoSize{384, 288};
    // Recording format (RecordFormat): 0 keeps at most the classic file's 100 pictures, 1 writes the
    // station's pictures to their file as they arrive (RecordingPlan).
    int recordFormat = 0;
    // A camera URL (VideoSource): the panel's video comes from it instead of the station's own stream. With
    // an empty address the panel shows this camera alone.
    QString videoSource;

    bool CameraOnly() const { return ip.trimmed().isEmpty() && !videoSource.trimmed().isEmpty(); }
};

// What a panel shows, for snapshots: the camera area's picture (a live video picture or the no-camera
// picture) and the name label's text.
struct TPanelView
{
    QImage picture;
    bool live = false;
    QString nameLabel;
};

// One door station without its window. Owns the station's workers (reachability, event channel, video),
// keeps the device-state word and reacts to it every 200 ms, turns the event channel's blocks into door
// pictures and cues, sends lock requests, takes snapshots and hands call recordings over.
//
// Lives on the GUI thread; it tells its panel what to show through the callbacks below, which run on that
// thread (an empty one is skipped). Workers report from their own threads through a link that the
// destructor cuts; each report carries its worker's generation, so reports of a worker that was ended or
// replaced are ignored and never clear a bit that its successor has set.
class TStationSupervisor : public QObject
{
    Q_OBJECT
public:
    static constexpr int kReachableBit = doorstate::kReachableBit;
    static constexpr int kEventsBit = doorstate::kEventsBit;
    static constexpr int kVideoBit = doorstate::kVideoBit;
    // While the station answers but its event channel or video client is missing, the state reaction runs
    // again this often, so a station whose services come back (a restarted station) is found again.
    static constexpr int kServiceRetryMs = 5000;
    static constexpr int kCheckStateMs = 200;
    // A lock request's connection is held this long after the request went out.
    static constexpr int kLockPauseMs = 500;

    explicit TStationSupervisor(QObject* parent = nullptr);
    ~TStationSupervisor() override;

    // The process-wide sink every station logs through, with its name in front. Safe from any thread.
    static void SetLogSink(LogFn sink);
    static void LogAs(const QString& name, const QString& text);
    void Log(const QString& text) const { LogAs(Config.name, text); }

    // Written by the panel; workers started later use it.
    TStationConfig Config;
    // Filled from the station's settings block.
    QString SIPNumber;
    int TimeBeforeCall = 25;

    // The panel's side.
    std::function<void(const doorstate::StateReaction&)> ShowState;
    // False when a picture could not be shown.
    std::function<bool(const doorstate::Pictures&)> ShowPictures;
    std::function<void(const QImage&)> ShowVideoPicture;
    std::function<void(const QString&)> ShowCaption;
    // The video source's own state while it has no pictures ("Connecting…", "No pictures: ..."); empty
    // once pictures come.
    std::function<void(const QString&)> ShowVideoStatus;
    std::function<void()> PopUpActive;
    std::function<void()> PopUpDeActive;
    // A finished call recording.
    std::function<void(const TAVICollection&)> RecordingReady;
    // Where and how long a call's recording in the station-picture format is written as it arrives, read at
    // the call's start; none: that format is kept in memory instead (a station without a recording folder
    // source, as in tests).
    std::function<std::optional<TRecordingPlan>()> RecordingPlan;
    // A call's recording written during the call, at the call's end: to be finished (TRecordingDispatch).
    std::function<void(const std::shared_ptr<TRecordingFile>&)> RecordingFileReady;
    std::function<TPanelView()> CurrentView;
    // For the history: a snapshot file written with its SHA-256 (manual: the operator's own, not a call's), a
    // lock request sent, a relay reported switched on by the event channel.
    std::function<void(const QString& path, bool manual, const QString& sha256)> SnapshotSaved;
    std::function<void(int lock)> LockRequested;
    std::function<void(int relay)> RelaySwitchedOn;

    std::uint16_t DeviceState() const { return GlobalDeviceState.load(); }
    const doorstate::Doors& Doors() const { return doors_; }
    QTimer* CheckStateTimer() const { return checkStateTimer_; }

    // Ends the three workers, clears the state bits and the caption, and starts the reachability worker
    // when the station is enabled.
    void Restart();
    // Ends the video client, and with video wanted runs the state reaction.
    void SetBringVideo(bool value);
    // The timer's tick: reacts when the word changed since the last reaction, or when a service is due
    // to be tried again.
    void CheckStateTimerTimer();
    void ResponseToNewState();

    // Report handlers of the workers: "0" clears the worker's bit, anything else sets it. Any thread.
    void PingStateChanged(const QString& s);
    void EventsStateChanged(const QString& s);
    void VideoStateChanged(const QString& s);

    // The event channel's blocks.
    void EventsMessage(const QByteArray& block);
    void EventsParseSettings(const QByteArray& block);
    void EventsParseEvent(const QByteArray& block);

    // Sends the request for lock relay 1 or 2 from a worker; returns at once.
    void OpenLock(int lock);
    void TakeSnapshot(bool manual = false);
    // An incoming call was accepted: the automatic snapshot and recording, where enabled, unless the station
    // has already announced this call (TCallRecording).
    void IncomingCall();
    // The SIP engine reports the end of an answered call with this station: the call's recording stops
    // now, whether or not the station's event channel reports the end too (the first end stops it, a later
    // one finds nothing running). Nothing happens on a disabled panel.
    void EngineCallEnded();
    // Call recording on the current video client's frames (not on a disabled panel).
    void StartAVIRecord();
    // Hands over what an ending video client kept for a recording in progress.
    void HandOverRecordingOfEndingVideo();
    void StopAVIRecord();
    // Whether the current video client keeps pictures for a call's recording.
    bool Recording() const;

    void StartPingThread();
    void StartEventsThread();
    void StartVideoThread();
    void EndVideoThread();
    void EndEventsThread();
    void EndPingThread();
    const std::shared_ptr<TEventsThread>& EventsWorker() const { return EventsThread; }
    // Failed attempts in a row of the event channel.
    int EventsFailures() const { return eventsBackoff_->Failures(); }

private:
    enum WorkerKind
    {
        kPingWorker,
        kEventsWorker,
        kVideoWorker,
        kWorkerKinds
    };
    // A new generation for a worker of this kind; reports of earlier ones are ignored from now on.
    std::uint64_t AdoptWorker(WorkerKind kind);
    // Reports of the current worker of this kind are ignored from now on, and its bit is cleared.
    void RetireWorker(WorkerKind kind);
    // Sets or clears one bit atomically, so concurrent reports never undo each other.
    void ChangeStateBit(int bit, const QString& report);
    bool NeedsServiceRetry(std::uint16_t state) const;
    // Forgets the channels' failures, logging the count of a repeated one.
    void ResetBackoffs();
    void ShowPicture(const QImage& image);
    bool Show(const doorstate::Pictures& pictures);
    void RunCues(const std::vector<doorstate::Cue>& cues);
    void EndWorkers();

    std::atomic<std::uint16_t> GlobalDeviceState{0};
    std::uint16_t lastGlobalDeviceState = 0x8000;
    doorstate::Doors doors_;

    std::shared_ptr<TPingThread> PingThread;
    std::shared_ptr<TEventsThread> EventsThread;
    std::shared_ptr<TVideoSource> VideoThread;

    // The call's snapshot and recording: taken once per call however often it is announced.
    struct CallEffects : TCallRecordingEffects
    {
        explicit CallEffects(TStationSupervisor& s) : station(s) {}
        void TakeSnapshot() override { station.TakeSnapshot(); }
        void StartRecording() override { station.StartAVIRecord(); }
        void StopRecording() override { station.StopAVIRecord(); }
        TStationSupervisor& station;
    };
    CallEffects callEffects_{*this};
    TCallRecording call_{callEffects_};
    void CallAnnounced();

    // What the workers' threads reach this object through; the destructor cuts it.
    std::shared_ptr<WorkerLink<TStationSupervisor, kWorkerKinds>> link_;
    // The failures of the station's event channel and video, kept across their workers.
    std::shared_ptr<TFailureBackoff> eventsBackoff_ = std::make_shared<TFailureBackoff>();
    std::shared_ptr<TFailureBackoff> videoBackoff_ = std::make_shared<TFailureBackoff>();
    QString pingIP_; // the address the current reachability worker tests
    QTimer* checkStateTimer_ = nullptr;
    QElapsedTimer lastReaction_;
};
