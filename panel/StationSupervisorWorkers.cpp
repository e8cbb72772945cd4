// SPDX-License-Identifier: GPL-3.0-or-later
// The station supervisor's workers: their link to it, their start and their end.
#include "panel/StationSupervisor.h"

#include "panel/EventsThread.h"
#include "panel/PingThread.h"
#include "video/FFmpegReader.h"
#include "video/MjpegClient.h"

#include <QTimer>

// The link holds this pointer and is the only way a worker's report reaches the supervisor, and
// each worker callback keeps its own copy of the link. The timer starts here, so the state
// reaction runs every 200 ms from construction. lastGlobalDeviceState starts at 0x8000 and the
// word at 0, so the first tick reacts once unless bit 15 has been set by then.
TStationSupervisor::TStationSupervisor(QObject* parent)
    : QObject(parent), link_(std::make_shared<WorkerLink<TStationSupervisor, kWorkerKinds>>(this))
{
    // Parented to this object, so Qt deletes the timer with the supervisor.
    checkStateTimer_ = new QTimer(this);
    checkStateTimer_->setInterval(kCheckStateMs);
    connect(checkStateTimer_, &QTimer::timeout, this, &TStationSupervisor::CheckStateTimerTimer);
    checkStateTimer_->start();
    // Started here so lastReaction_.elapsed() is valid for the first service-retry check.
    lastReaction_.start();
}

TStationSupervisor::~TStationSupervisor()
{
    // Stopping the timer first keeps a tick from starting workers during teardown.
    checkStateTimer_->stop();
    // After the cut, withCurrent finds no supervisor, so later reports from any worker are
    // dropped.
    link_->Cut();
    // The workers are only told to end; none of them can reach this object any more.
    EndWorkers();
}

std::uint64_t TStationSupervisor::AdoptWorker(WorkerKind kind)
{
    // The reachability reports read the address under the link's lock.
    return link_->Adopt(kind, [&] {
        // Only the reachability worker's address is kept; PingStateChanged puts it in its log
        // line.
        if (kind == kPingWorker)
            pingIP_ = Config.ip.left(255);
    });
}

void TStationSupervisor::RetireWorker(WorkerKind kind)
{
    // From here on, reports carrying the retired generation fail withCurrent's check.
    link_->Retire(kind);
    // The final "0" of an ended worker is ignored, so its bit is cleared now, as that report would.
    static constexpr int bits[] = {kReachableBit, kEventsBit, kVideoBit};
    // bits[] is indexed by WorkerKind, so its order must match the enum: ping 0 is reachable,
    // events 1, video 2.
    ChangeStateBit(bits[kind], QStringLiteral("0"));
}

void TStationSupervisor::StartPingThread()
{
    try {
        // The old worker is told to end and retired before the new one is adopted, so its late
        // reports cannot touch the new worker's bit.
        if (PingThread) {
            PingThread->endThread = true;
            RetireWorker(kPingWorker);
        }
        auto worker = TPingThread::Create();
        worker->iP = Config.ip.left(255);
        worker->port = Config.port.left(255);
        // Adopted before the callbacks are built and before Start, so the worker's first report
        // already carries the current generation.
        const std::uint64_t generation = AdoptWorker(kPingWorker);
        // The callback holds the shared link, not this, so it still works after the supervisor is
        // gone; the body runs only while this generation is current.
        worker->StateChangedEvent = [link = link_, generation](const QString& s) {
            link->withCurrent(kPingWorker, generation,
                              [&](TStationSupervisor* st) { st->PingStateChanged(s); });
        };
        // The name is copied now; a later rename does not change this worker's lines.
        worker->LogEvent = [name = Config.name](const QString& s) { LogAs(name, s); };
        PingThread = worker;
        worker->Start();
    } catch (...) {
        Log(QStringLiteral("error 6924: TForm1.startPingthread ") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TStationSupervisor::StartEventsThread()
{
    try {
        if (EventsThread) {
            EventsThread->Terminate();
            RetireWorker(kEventsWorker);
        }
        auto worker = TEventsThread::Create();
        worker->iP = Config.ip.left(255);
        worker->port = Config.port.left(255);
        worker->Password = Config.password;
        // The backoff is shared with earlier and later event workers, so the failure count
        // survives a replacement.
        worker->Backoff = eventsBackoff_;
        const std::uint64_t generation = AdoptWorker(kEventsWorker);
        worker->LogEvent = [name = Config.name](const QString& s) { LogAs(name, s); };
        worker->StateChangedEvent = [link = link_, generation](const QString& s) {
            link->withCurrent(kEventsWorker, generation,
                              [&](TStationSupervisor* st) { st->EventsStateChanged(s); });
        };
        // Blocks are queued to this object's thread in arrival order; a block whose worker was current
        // when it arrived is still handled after that worker has been ended.
        worker->IncomingEvents = [link = link_, generation](const QByteArray& block) {
            link->withCurrent(kEventsWorker, generation, [&](TStationSupervisor* st) {
                // Queued with st as the context object, so Qt discards the call if the supervisor
                // is destroyed before it runs.
                QMetaObject::invokeMethod(
                    st, [st, block] { st->EventsMessage(block); }, Qt::QueuedConnection);
            });
        };
        EventsThread = worker;
        worker->Start();
    } catch (...) {
        Log(QStringLiteral("error 6929: TForm1.StartEventsThread ") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TStationSupervisor::StartVideoThread()
{
    try {
        if (VideoThread) {
            VideoThread->Stop();
            RetireWorker(kVideoWorker);
        }
        // The client's callbacks run on this object's thread and are dropped once it is gone.
        std::shared_ptr<TVideoSource> worker;
        // An empty video source means the station's own MJPEG stream at its address; otherwise the
        // camera URL is parsed with the station password.
        if (Config.videoSource.trimmed().isEmpty()) {
            auto station = TMJPEG::Create(this);
            station->DestinationAdr = Config.ip.left(255);
            station->Password = Config.password;
            station->VideoPort = Config.port.left(255);
            worker = station;
        } else {
            auto camera = TFFmpegReader::Create(this);
            camera->Source = TCameraUrl::Parse(Config.videoSource, Config.password);
            worker = camera;
        }
        // The worker is adopted after its type is chosen and before any callback is set, so every
        // report carries this generation.
        const std::uint64_t generation = AdoptWorker(kVideoWorker);
        worker->LogEvent = [this](const QString& s) { Log(s); };
        worker->Backoff = videoBackoff_;
        worker->DisplaySize = Config.videoSize;
        worker->StatusChanged = [link = link_, generation](const QString& s) {
            link->withCurrent(kVideoWorker, generation, [&](TStationSupervisor* st) {
                if (st->ShowVideoStatus)
                    st->ShowVideoStatus(s);
            });
        };
        worker->StateChanged = [link = link_, generation](const QString& s) {
            link->withCurrent(kVideoWorker, generation,
                              [&](TStationSupervisor* st) { st->VideoStateChanged(s); });
        };
        worker->PictureReady = [link = link_, generation](const QImage& image) {
            link->withCurrent(kVideoWorker, generation,
                              [&](TStationSupervisor* st) { st->ShowPicture(image); });
        };
        // Stored before Start, so ResponseToNewState sees a running client at once.
        VideoThread = worker;
        worker->Start();
    } catch (...) {
        Log(QStringLiteral("error 4276: TForm1.StartVideaButtonClick. ") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TStationSupervisor::ShowPicture(const QImage& image)
{
    if (ShowVideoPicture)
        ShowVideoPicture(image);
}

void TStationSupervisor::EndVideoThread()
{
    try {
        if (!VideoThread)
            return;
        // The kept pictures are handed over first, because Stop and reset would lose the recording
        // in progress.
        HandOverRecordingOfEndingVideo();
        VideoThread->Stop();
        RetireWorker(kVideoWorker);
        VideoThread.reset();
    } catch (...) {
        Log(QStringLiteral("warning 5433: TGuardPanel.EndVideoThread") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TStationSupervisor::EndEventsThread()
{
    try {
        if (!EventsThread)
            return;
        // None of these three steps waits for the thread; retiring afterwards clears the events
        // bit.
        EventsThread->CloseConnection();
        EventsThread->endThread = true;
        EventsThread->Terminate();
        RetireWorker(kEventsWorker);
        EventsThread.reset();
    } catch (...) {
        Log(QStringLiteral("warning 5434: TGuardPanel.EndEventsThread") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TStationSupervisor::EndPingThread()
{
    try {
        if (!PingThread)
            return;
        // The reachability worker only gets its end flag; dropping the reference does not wait for
        // it.
        PingThread->endThread = true;
        RetireWorker(kPingWorker);
        PingThread.reset();
    } catch (...) {
        Log(QStringLiteral("warning 5435: TGuardPanel.EndPingThread: ") + CurrentExceptionText());
    }
}

// Tells every worker to end without waiting; used when the supervisor goes.
void TStationSupervisor::EndWorkers()
{
    // Unlike End*Thread, nothing is retired and no recording is handed over: the link is already
    // cut and no state bit matters any more.
    if (VideoThread) {
        VideoThread->Stop();
        VideoThread.reset();
    }
    if (EventsThread) {
        EventsThread->CloseConnection();
        EventsThread->endThread = true;
        EventsThread->Terminate();
        EventsThread.reset();
    }
    if (PingThread) {
        PingThread->endThread = true;
        PingThread.reset();
    }
}
