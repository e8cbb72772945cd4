// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/StationSupervisor.h"

#include "base/SafeFile.h"
#include "base/StopFlag.h"
#include "base/Support.h"
#include "base/WorkerThreads.h"
#include "panel/EventsThread.h"
#include "panel/Snapshot.h"
#include "panel/StationRequests.h"
#include "video/TcpClient.h"
#include "video/VideoSource.h"

#include <QDateTime>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>
#include <chrono>

namespace {

QMutex& sinkMutex()
{
    static QMutex m;
    return m;
}
LogFn& logSink()
{
    static LogFn sink;
    return sink;
}

QString text(const QByteArray& block)
{
    return QString::fromLocal8Bit(block);
}

} // namespace

void TStationSupervisor::SetLogSink(LogFn sink)
{
    QMutexLocker lock(&sinkMutex());
    logSink() = std::move(sink);
}

void TStationSupervisor::LogAs(const QString& name, const QString& text)
{
    LogFn sink;
    {
        QMutexLocker lock(&sinkMutex());
        sink = logSink();
    }
    if (!sink)
        return;
    try {
        sink(name + QStringLiteral(": ") + text);
    } catch (...) {
        // The sink itself failed: the line goes straight to the file, with why.
        LogToFile(name + QStringLiteral(": ") + text + QStringLiteral(" (log sink: ") +
                  CurrentExceptionText() + QLatin1Char(')'));
    }
}

// ---- the state word and its reaction

void TStationSupervisor::Restart()
{
    // Ended workers go in their own time: their reports are dropped from now on (the generation link), so
    // the new ones start at once.
    EndVideoThread();
    EndEventsThread();
    EndPingThread();
    ChangeStateBit(kReachableBit, QStringLiteral("0"));
    ChangeStateBit(kEventsBit, QStringLiteral("0"));
    ChangeStateBit(kVideoBit, QStringLiteral("0"));
    ResetBackoffs();
    call_.Forget();
    if (ShowCaption)
        ShowCaption(QString());
    if (ShowVideoStatus)
        ShowVideoStatus(QString());
    // A camera without a station has no address to test: its video source is its reachability.
    if (Config.enabled && Config.CameraOnly())
        ResponseToNewState();
    else if (Config.enabled)
        StartPingThread();
}

void TStationSupervisor::SetBringVideo(bool value)
{
    Config.bringVideo = value;
    EndVideoThread();
    if (value)
        ResponseToNewState();
    Log(QStringLiteral("bring video changed to ") + (value ? QStringLiteral("1") : QStringLiteral("0")));
}

bool TStationSupervisor::NeedsServiceRetry(std::uint16_t state) const
{
    if (!Config.enabled || !IsBitSet(state, kReachableBit))
        return false;
    const bool eventsMissing = !IsBitSet(state, kEventsBit) && (!EventsThread || EventsThread->Finished());
    const bool videoMissing =
        Config.bringVideo && !IsBitSet(state, kVideoBit) && (!VideoThread || VideoThread->Finished());
    return eventsMissing || videoMissing;
}

void TStationSupervisor::CheckStateTimerTimer()
{
    checkStateTimer_->stop();
    const std::uint16_t state = GlobalDeviceState.load();
    if (lastGlobalDeviceState != state) {
        lastGlobalDeviceState = state;
        lastReaction_.restart();
        ResponseToNewState();
    } else if (lastReaction_.elapsed() >= kServiceRetryMs && NeedsServiceRetry(state)) {
        lastReaction_.restart();
        ResponseToNewState();
    }
    checkStateTimer_->start();
}

void TStationSupervisor::ResponseToNewState()
{
    std::optional<doorstate::StateReaction> reaction =
        doorstate::ReactToState(GlobalDeviceState.load(), Config.enabled, Config.bringVideo);
    if (!reaction)
        return;
    const bool videoRuns = VideoThread && !VideoThread->Finished();
    if (Config.CameraOnly()) {
        // No event channel and no lock buttons; the video source keeps trying by itself.
        const bool live = IsBitSet(GlobalDeviceState.load(), kVideoBit);
        reaction = doorstate::StateReaction{false, Config.bringVideo && !VideoThread, false, false, live};
    } else if (videoRuns && VideoThread->KeepsTrying()) {
        reaction->startVideo = false;
    }
    try {
        if (reaction->startEvents)
            StartEventsThread();
        if (reaction->startVideo)
            StartVideoThread();
        if (ShowState)
            ShowState(*reaction);
    } catch (...) {
        Log(QStringLiteral("eror 4678: TForm1.ResponseToNewState") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TStationSupervisor::ChangeStateBit(int bit, const QString& report)
{
    const std::uint16_t mask = std::uint16_t(1u << bit);
    if (report == QLatin1String("0"))
        GlobalDeviceState.fetch_and(std::uint16_t(~mask));
    else
        GlobalDeviceState.fetch_or(mask);
}

void TStationSupervisor::PingStateChanged(const QString& s)
{
    ChangeStateBit(kReachableBit, s);
    Log(QStringLiteral("PING: ping state to IP") + pingIP_ + QStringLiteral(" changed to :") + s);
    // A station that was away and is back is asked at once, not after the pause its absence built up.
    if (s != QLatin1String("0"))
        ResetBackoffs();
}

void TStationSupervisor::ResetBackoffs()
{
    for (const QString& line : eventsBackoff_->Reset())
        Log(line);
    for (const QString& line : videoBackoff_->Reset())
        Log(line);
}

void TStationSupervisor::EventsStateChanged(const QString& s)
{
    ChangeStateBit(kEventsBit, s);
    // While the station keeps refusing the channel, its attempts come and go without a line each.
    if (!eventsBackoff_->Quiet())
        Log(QStringLiteral("EVENTS: Events thread state changed to:") + s);
}

void TStationSupervisor::VideoStateChanged(const QString& s)
{
    ChangeStateBit(kVideoBit, s);
    if (Config.CameraOnly())
        ChangeStateBit(kReachableBit, s);
    if (!videoBackoff_->Quiet())
        Log(QStringLiteral("VIDEO: Video thread state changed to:") + s);
    // The video client has ended (the station went away, perhaps in the middle of a call): the pictures
    // it kept are the call's recording so far, and its successor starts with none.
    if (s == QLatin1String("0"))
        HandOverRecordingOfEndingVideo();
}

// ---- event channel blocks

void TStationSupervisor::EventsMessage(const QByteArray& block)
{
    try {
        Log(QStringLiteral("EVENTS: ") + text(block));
        if (block.contains("[setting]"))
            EventsParseSettings(block);
        if (block.contains("[event]"))
            EventsParseEvent(block);
        if (block.contains("[evstat]"))
            EventsParseEvent(block);
    } catch (...) {
        Log(QStringLiteral("error 55313: TGuardPanel.EventsMessage") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

bool TStationSupervisor::Show(const doorstate::Pictures& pictures)
{
    return !ShowPictures || ShowPictures(pictures);
}

void TStationSupervisor::EventsParseSettings(const QByteArray& block)
{
    // A picture that cannot be shown is logged as the block's failure; the rest of the block still applies.
    bool failed = false;
    try {
        Log(QStringLiteral("EVENTS: some settings apply."));
        const eventblocks::SettingsBlock s = eventblocks::ParseSettings(block);
        const doorstate::BlockReaction reaction = doorstate::ReactToSettings(doors_, s);
        doors_ = reaction.doors;
        failed = !Show(reaction.pictures);
        if (s.hostName && ShowCaption)
            ShowCaption(text(*s.hostName));
        if (s.sipAccountName)
            SIPNumber = text(*s.sipAccountName).left(255);
        if (s.timeBeforeCall) {
            const std::optional<int> seconds = eventblocks::ParseSeconds(*s.timeBeforeCall);
            if (!seconds) {
                Log(QStringLiteral("EVENTS: TIME_BEFORE_CALL is not a whole number: ") +
                    text(*s.timeBeforeCall));
                failed = true;
            } else {
                TimeBeforeCall = eventblocks::ClampTimeBeforeCall(*seconds);
                if (TimeBeforeCall != *seconds)
                    Log(QStringLiteral("EVENTS: TIME_BEFORE_CALL %1 s taken as %2 s")
                            .arg(*seconds)
                            .arg(TimeBeforeCall));
            }
        }
    } catch (...) {
        Log(QStringLiteral("EVENTS: ERROR settings block: ") + CurrentExceptionText());
        failed = true;
    }
    if (failed)
        Log(QStringLiteral("error 6468: TGuardPanel.EventsParseSettings mess: ") + text(block));
}

void TStationSupervisor::EventsParseEvent(const QByteArray& block)
{
    bool failed = false;
    try {
        Log(QStringLiteral("EVENTS: some event arrived."));
        const eventblocks::EventBlock event = eventblocks::ParseEvent(block);
        if (RelaySwitchedOn && event.relay1On)
            RelaySwitchedOn(1);
        if (RelaySwitchedOn && event.relay2On)
            RelaySwitchedOn(2);
        const doorstate::BlockReaction reaction = doorstate::ReactToEvent(doors_, event);
        doors_ = reaction.doors;
        failed = !Show(reaction.pictures);
        RunCues(reaction.cues);
    } catch (...) {
        Log(QStringLiteral("EVENTS: ERROR event block: ") + CurrentExceptionText());
        failed = true;
    }
    if (failed)
        Log(QStringLiteral("error 6464: TGuardPanel.EventsParseEvent mess: ") + text(block));
}

void TStationSupervisor::RunCues(const std::vector<doorstate::Cue>& cues)
{
    using doorstate::Cue;
    for (const Cue cue : cues) {
        switch (cue) {
        case Cue::DialTone:
            PlayWave(QStringLiteral("dialtone.wav"), false);
            break;
        case Cue::PopUp:
            if (PopUpActive)
                PopUpActive();
            break;
        case Cue::Silence:
            StopWave();
            break;
        case Cue::CallInProgress:
            CallAnnounced();
            break;
        case Cue::PopDown:
            if (PopUpDeActive)
                PopUpDeActive();
            break;
        case Cue::CallEnded:
            call_.CallEnded();
            break;
        }
    }
}

// ---- locks, snapshots and recordings

void TStationSupervisor::OpenLock(int lock)
{
    const QString n = QString::number(lock);
    Log(QStringLiteral("LOCK") + n + QStringLiteral(": try to unlock. IP:") + Config.ip);
    if (LockRequested)
        LockRequested(lock);
    // The request runs on a worker: a station address given by name is looked up there, and a slow
    // station never holds the window. Stopping it (at exit) cuts the connect and the pause short.
    auto stop = std::make_shared<StopFlag>();
    auto tcp = std::make_shared<TTcpClient>();
    StartWorkerThread(
        [name = Config.name, n, host = Config.ip.left(255), port = Config.port.left(255),
         request = LockRequest(lock, Config.password), stop, tcp] {
            QString failure;
            try {
                // The line SendTcpLine ends with CR LF is the empty line that closes the request.
                if (!SendTcpLine(*tcp, *stop, host, port, request, kLockPauseMs))
                    failure = QStringLiteral("send failed");
            } catch (...) {
                failure = CurrentExceptionText();
            }
            if (!failure.isEmpty())
                LogAs(name, QStringLiteral("error 7551: procedure TForm1.Lock") + n +
                                QStringLiteral("ButtonClick. ") + failure);
        },
        [stop, tcp] {
            *stop = true;
            tcp->Close();
        },
        "lock");
}

void TStationSupervisor::TakeSnapshot(bool manual)
{
    // A disabled panel watches no station: it takes no call's snapshot.
    if (!manual && !Config.enabled)
        return;
    const TPanelView shown = CurrentView ? CurrentView() : TPanelView{};
    QString fileName = SnapshotFileName(Config.jpgDirectory, shown.nameLabel, QDateTime::currentDateTime());
    QString sha256;
    QString failure;
    try {
        // An empty snapshot folder would put the file into the root folder; that is refused.
        if (Config.jpgDirectory.isEmpty()) {
            failure = QStringLiteral("no snapshot folder is set");
        } else if (const QString shortage = FreeRoomShortage(Config.jpgDirectory); !shortage.isEmpty()) {
            // Under the free-room floor the snapshot is refused, so the disk keeps room for what matters
            // more.
            Log(QStringLiteral("ERROR save snapshot to \"") + Config.jpgDirectory + QStringLiteral(": ") +
                shortage);
            return;
        } else {
            // A video frame is saved as the JPEG bytes the station sent; the no-video picture as PNG.
            QByteArray bytes;
            if (shown.live && VideoThread)
                bytes = VideoThread->LastJpeg();
            if (bytes.isEmpty())
                bytes = EncodePicture(shown.picture, shown.live ? "JPG" : "PNG");
            if (bytes.isEmpty())
                failure = QStringLiteral("the picture could not be encoded");
            else if (!WriteSnapshot(fileName, bytes, nullptr, &fileName, &sha256))
                failure = QStringLiteral("the file could not be written whole");
        }
    } catch (...) {
        failure = CurrentExceptionText();
    }
    if (!failure.isEmpty()) {
        Log(QStringLiteral("SNAPSHOT: ") + failure);
        Log(QStringLiteral("ERROR save snapshot to \"") + fileName);
        return;
    }
    if (!Config.jpgEnable)
        PlayWave(QStringLiteral("camera1.wav"), false);
    Log(QStringLiteral("Save snapshot to \"") + fileName);
    if (SnapshotSaved)
        SnapshotSaved(fileName, manual, sha256);
}

void TStationSupervisor::IncomingCall()
{
    CallAnnounced();
}

void TStationSupervisor::EngineCallEnded()
{
    call_.CallEnded();
}

void TStationSupervisor::CallAnnounced()
{
    // Disabled panels may share a station's address with the enabled one: only that one records the call.
    if (!Config.enabled)
        return;
    call_.CallStarted({Config.jpgEnable, Config.aviEnable},
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count());
}

void TStationSupervisor::StartAVIRecord()
{
    // Recording acts on the video client's frames; without a video client (or on a disabled panel) it does
    // nothing.
    if (!VideoThread || !Config.enabled)
        return;
    if (Config.recordFormat == 1 || VideoThread->RecordsAsSent()) {
        if (const std::optional<TRecordingPlan> plan = RecordingPlan ? RecordingPlan() : std::nullopt)
            VideoThread->BeginRecordingToFile(*plan);
        else
            VideoThread->BeginRecording(0);
    } else {
        VideoThread->BeginRecording(TAVICollection::Capacity);
    }
    Log(QStringLiteral("AVI: record started"));
}

bool TStationSupervisor::Recording() const
{
    return VideoThread && VideoThread->AVIRecord();
}

void TStationSupervisor::HandOverRecordingOfEndingVideo()
{
    if (!VideoThread || !VideoThread->AVIRecord())
        return;
    Log(QStringLiteral("AVI: the video ended during the recording"));
    StopAVIRecord();
    call_.Forget();
}

void TStationSupervisor::StopAVIRecord()
{
    if (!VideoThread)
        return;
    // A recording written as it arrives has its file on disk from the start: it ends with its call also when
    // the operator switched recording off meanwhile (else it would grow to its time limit with no index),
    // and also when nothing came: it is finished quietly then (no file, no outcome).
    if (const std::shared_ptr<TRecordingFile> file = VideoThread->TakeRecordingFile()) {
        if (file->Count() == 0) {
            file->Finish({});
            return;
        }
        Log(QStringLiteral("AVI: record stopped with ") + QString::number(file->Count()) +
            QStringLiteral(" snapshots"));
        if (RecordingFileReady)
            RecordingFileReady(file);
        else
            file->Finish({});
        return;
    }
    if (!Config.aviEnable)
        return;
    // Nothing is handed over while no picture has been kept; the recording then goes on.
    const std::optional<TAVICollection> collection = VideoThread->TakeRecording();
    if (!collection)
        return;
    Log(QStringLiteral("AVI: record stopped with ") + QString::number(collection->Count) +
        QStringLiteral(" snapshots"));
    if (RecordingReady)
        RecordingReady(*collection);
}
