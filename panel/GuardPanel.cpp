#include "panel/GuardPanel.h"

#include "base/Support.h"
#include "panel/CameraView.h"
#include "panel/CaptionLabel.h"
#include "panel/EventBlocks.h"
#include "panel/EventsThread.h"
#include "panel/ImageButton.h"
#include "panel/PingThread.h"
#include "panel/Snapshot.h"
#include "panel/StationRequests.h"
#include "video/MjpegClient.h"

#include <QDateTime>
#include <QLabel>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QThreadPool>

#include <array>
#include <mutex>
#include <stdexcept>

namespace {

QMutex& sinkMutex()
{
    static QMutex m;
    return m;
}
LogFn& panelLogSink()
{
    static LogFn sink;
    return sink;
}

void logAs(const QString& guardName, const QString& text)
{
    LogFn sink;
    {
        QMutexLocker lock(&sinkMutex());
        sink = panelLogSink();
    }
    if (!sink)
        return;
    try {
        sink(guardName + QStringLiteral(": ") + text);
    } catch (...) {
    }
}

// Shows a skin picture in a button; a picture that cannot be loaded fails the reaction that wanted it.
void showPicture(ImageButton* button, const char* picture)
{
    if (!button->LoadPicture(QString::fromLatin1(picture)))
        throw std::runtime_error(picture);
    button->repaint();
}

QString text(const QByteArray& block)
{
    return QString::fromLocal8Bit(block);
}

} // namespace

// What the workers' threads reach the panel through. The panel cuts it in its destructor; the generation
// numbers tell the current worker of each kind from ended or replaced ones.
struct TGuardPanel::WorkerLink
{
    std::mutex mutex;
    TGuardPanel* panel = nullptr;
    std::array<std::uint64_t, 3> current{};
    std::uint64_t next = 0;

    // Runs fn with the panel while it exists and the worker is still its current one of that kind.
    template <typename Fn> void withCurrent(WorkerKind kind, std::uint64_t generation, Fn&& fn)
    {
        std::lock_guard lock(mutex);
        if (panel && current[kind] == generation)
            fn(panel);
    }
};

void TGuardPanel::SetPanelLogSink(LogFn sink)
{
    QMutexLocker lock(&sinkMutex());
    panelLogSink() = std::move(sink);
}

void TGuardPanel::Log(const QString& text) const
{
    logAs(FFGuardName, text);
}

TGuardPanel::TGuardPanel(QWidget* parent) : QFrame(parent), link_(std::make_shared<WorkerLink>())
{
    link_->panel = this;
    resize(386, 350);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x1B, 0x22, 0x2C));
    setPalette(pal);

    ButtonPanel = new QWidget(this);
    ButtonPanel->setObjectName(QStringLiteral("ButtonPanel"));
    ButtonPanelImage = new QLabel(ButtonPanel);
    ButtonPanelImage->setObjectName(QStringLiteral("ButtonPanelImage"));
    ButtonPanelImage->setScaledContents(true);
    LoadSkinPicture(ButtonPanelImage, QStringLiteral("pozadi_male.png"));

    CameraImage = new CameraView(this);
    CameraImage->setObjectName(QStringLiteral("CameraImage"));
    CameraImage->setGeometry(40, 0, 384, 288);
    CameraImage->LoadSkinPicture(QStringLiteral("camera_not present.png"));

    GuardNameLabel = new CaptionLabel(this);
    GuardNameLabel->setObjectName(QStringLiteral("GuardNameLabel"));
    // The caption is the station's host name, text the station chooses: never read as markup.
    GuardNameLabel->setTextFormat(Qt::PlainText);
    GuardNameLabel->move(44, 10);

    auto makeButton = [this](const char* name, int x, int w, const char* picture) {
        auto* b = new ImageButton(ButtonPanel);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, 20, w, 41);
        b->LoadPicture(QString::fromLatin1(picture));
        return b;
    };
    VratnikButton = makeButton("VratnikButton", 24, 85, "button_U01_male.png");
    VratnikButton->setCursor(Qt::ArrowCursor);
    CameraButton = makeButton("CameraButton", 110, 62, "button_fotak_maly.png");
    IncomingCallButton = makeButton("IncomingCallButton", 174, 82, "button_telefon_maly.png");
    Lock1Button = makeButton("Lock1Button", 262, 90, "button_zamek1_maly.png");
    Lock2Button = makeButton("Lock2Button", 350, 90, "button_zamek2_maly.png");

    connect(CameraButton, &ImageButton::clicked, this, &TGuardPanel::CameraImageClick);
    connect(CameraButton, &ImageButton::pressed, this, &TGuardPanel::CameraMouseDown);
    connect(CameraButton, &ImageButton::released, this, &TGuardPanel::CameraMouseUp);
    connect(IncomingCallButton, &ImageButton::clicked, this, &TGuardPanel::CallButtonClick);
    connect(Lock1Button, &ImageButton::clicked, this, &TGuardPanel::Lock1ButtonClick);
    connect(Lock2Button, &ImageButton::clicked, this, &TGuardPanel::Lock2ButtonClick);

    CheckStateTimer = new QTimer(this);
    CheckStateTimer->setInterval(200);
    connect(CheckStateTimer, &QTimer::timeout, this, &TGuardPanel::CheckStateTimerTimer);
    CheckStateTimer->start();
    lastReaction_.start();
}

TGuardPanel::~TGuardPanel()
{
    CheckStateTimer->stop();
    CheckStateTimer->disconnect(this);
    {
        std::lock_guard lock(link_->mutex);
        link_->panel = nullptr;
    }
    // The workers are only told to end; none of them can reach this panel any more.
    EndWorkers(false);
}

void TGuardPanel::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    ButtonPanel->setGeometry(0, height() - 62, width(), 62);
    ButtonPanelImage->setGeometry(0, 0, ButtonPanel->width(), 62);
}

void TGuardPanel::SetGuardIP(const QString& value)
{
    FFGuardIP = value;
    Log(QStringLiteral("IP Changed to:") + value);
}

void TGuardPanel::SetGuardPort(const QString& value)
{
    FFGuardPort = value;
    Log(QStringLiteral("Port Changed to:") + value);
}

void TGuardPanel::SetGuardPassword(const QString& value)
{
    FFGuardPassword = value;
    // The log file is mailed to support, so the credential itself never goes there.
    Log(QStringLiteral("Password Changed to:") + (value.isEmpty() ? QString() : QStringLiteral("****")));
}

void TGuardPanel::SetGuardCaption(const QString& value)
{
    FFGuardCaption = value;
    QFont font = GuardNameLabel->font();
    font.setPixelSize(20);
    font.setBold(true);
    GuardNameLabel->setFont(font);
    GuardNameLabel->setStyleSheet(QStringLiteral("color: #FF2222; background: transparent;"));
    GuardNameLabel->setText(QLatin1Char(' ') + value + QLatin1Char(' '));
    GuardNameLabel->setVisible(true);
    GuardNameLabel->setEnabled(true);
    GuardNameLabel->adjustSize();
    GuardNameLabel->raise();
}

void TGuardPanel::SetBringVideo(bool value)
{
    FFBringVideo = value;
    EndVideoThread();
    if (value)
        ResponseToNewState();
    Log(QStringLiteral("bring video changed to ") + (value ? QStringLiteral("1") : QStringLiteral("0")));
}

void TGuardPanel::Pause(int ms)
{
    QThread::msleep(ms);
}

void TGuardPanel::Restart()
{
    const bool anyWorker = VideoThread || EventsThread || PingThread;
    EndVideoThread();
    EndEventsThread();
    EndPingThread();
    // The pause lets ended workers go; without any there is nothing to wait for.
    if (anyWorker)
        Pause(100);
    ChangeStateBit(kReachableBit, QStringLiteral("0"));
    ChangeStateBit(kEventsBit, QStringLiteral("0"));
    ChangeStateBit(kVideoBit, QStringLiteral("0"));
    SetGuardCaption(QString());
    if (GuardEnable())
        StartPingThread();
}

void TGuardPanel::StartVideo()
{
    const std::uint16_t state = GlobalDeviceState.load();
    if (GuardEnable() && IsBitSet(state, kReachableBit) && !IsBitSet(state, kVideoBit) && BringVideo())
        StartVideoThread();
}

void TGuardPanel::StopVideo()
{
    EndVideoThread();
    ChangeStateBit(kVideoBit, QStringLiteral("0"));
}

void TGuardPanel::ChangeVisibilityButtons(bool state, std::uint16_t group)
{
    switch (group) {
    case 1:
        VratnikButton->setVisible(state);
        IncomingCallButton->setVisible(state);
        break;
    case 2:
        Lock1Button->setVisible(state);
        Lock2Button->setVisible(state);
        break;
    case 3:
        if (!state) {
            CameraImage->LoadSkinPicture(QStringLiteral("camera_not present.png"));
            cameraShowsVideo_ = false;
        }
        CameraButton->setVisible(state);
        break;
    default:
        break;
    }
}

bool TGuardPanel::NeedsServiceRetry(std::uint16_t state) const
{
    if (!GuardEnable() || !IsBitSet(state, kReachableBit))
        return false;
    const bool eventsMissing = !IsBitSet(state, kEventsBit) && (!EventsThread || EventsThread->Finished());
    const bool videoMissing =
        BringVideo() && !IsBitSet(state, kVideoBit) && (!VideoThread || VideoThread->Finished());
    return eventsMissing || videoMissing;
}

void TGuardPanel::CheckStateTimerTimer()
{
    CheckStateTimer->stop();
    const std::uint16_t state = GlobalDeviceState.load();
    if (lastGlobalDeviceState != state) {
        lastGlobalDeviceState = state;
        lastReaction_.restart();
        ResponseToNewState();
    } else if (lastReaction_.elapsed() >= kServiceRetryMs && NeedsServiceRetry(state)) {
        lastReaction_.restart();
        ResponseToNewState();
    }
    CheckStateTimer->start();
}

void TGuardPanel::ResponseToNewState()
{
    if (!GuardEnable())
        return;
    try {
        const std::uint16_t state = GlobalDeviceState.load();
        if (IsBitSet(state, kReachableBit)) {
            if (!IsBitSet(state, kEventsBit))
                StartEventsThread();
            if (!IsBitSet(state, kVideoBit) && BringVideo())
                StartVideoThread();
        }
        ChangeVisibilityButtons(IsBitSet(state, kReachableBit), 1);
        ChangeVisibilityButtons(IsBitSet(state, kEventsBit), 2);
        ChangeVisibilityButtons(IsBitSet(state, kVideoBit), 3);
    } catch (...) {
        Log(QStringLiteral("eror 4678: TForm1.ResponseToNewState"));
    }
}

void TGuardPanel::ChangeStateBit(int bit, const QString& report)
{
    const std::uint16_t mask = std::uint16_t(1u << bit);
    if (report == QLatin1String("0"))
        GlobalDeviceState.fetch_and(std::uint16_t(~mask));
    else
        GlobalDeviceState.fetch_or(mask);
}

void TGuardPanel::PingStateChanged(const QString& s)
{
    ChangeStateBit(kReachableBit, s);
    Log(QStringLiteral("PING: ping state to IP") + pingIP_ + QStringLiteral(" changed to :") + s);
}

void TGuardPanel::EventsStateChanged(const QString& s)
{
    ChangeStateBit(kEventsBit, s);
    Log(QStringLiteral("EVENTS: Events thread state changed to:") + s);
}

void TGuardPanel::VideoStateChanged(const QString& s)
{
    ChangeStateBit(kVideoBit, s);
    Log(QStringLiteral("VIDEO: Video thread state changed to:") + s);
    // The video client has ended (the station went away, perhaps in the middle of a call): the pictures
    // it kept are the call's recording so far, and its successor starts with none.
    if (s == QLatin1String("0"))
        HandOverRecordingOfEndingVideo();
}

void TGuardPanel::CallButtonClick()
{
    try {
        Log(QStringLiteral("OUT_CALL: outgoing call to \"") + FFGuardName + QStringLiteral(" IP ") +
            FFGuardIP + QStringLiteral(" or SIP: ") + SIPNumber + QStringLiteral("\" pressed."));
        if (OnCallButtonClick)
            OnCallButtonClick(this);
    } catch (...) {
        Log(QStringLiteral("error 7952: procedure CallButtonClick. "));
    }
}

void TGuardPanel::IncomingCall()
{
    IncomingCallButton->LoadPicture(QStringLiteral("button_telefon_maly_zvoni_prichozi_hovor.png"));
    if (FFJPGEnable)
        CameraImageClick();
    if (FFAVIEnable)
        StartAVIRecord();
}

void TGuardPanel::PopUpActive()
{
    try {
        Log(QStringLiteral("PopUpActive"));
        if (OnPopUpActive)
            OnPopUpActive(this);
    } catch (...) {
        Log(QStringLiteral("error 7953: procedure PopUpActive. "));
    }
}

void TGuardPanel::PopUpDeActive()
{
    try {
        Log(QStringLiteral("PopUpDeActive"));
        if (OnPopUpDeActive)
            OnPopUpDeActive(this);
    } catch (...) {
        Log(QStringLiteral("error 7954: procedure PopUpDeActive. "));
    }
}

// ---- workers

std::uint64_t TGuardPanel::AdoptWorker(WorkerKind kind)
{
    std::lock_guard lock(link_->mutex);
    link_->current[kind] = ++link_->next;
    if (kind == kPingWorker)
        pingIP_ = FFGuardIP.left(255);
    return link_->current[kind];
}

void TGuardPanel::RetireWorker(WorkerKind kind)
{
    {
        std::lock_guard lock(link_->mutex);
        link_->current[kind] = 0;
    }
    // The final "0" of an ended worker is ignored, so the panel clears its bit now, as that report would.
    static constexpr int bits[] = {kReachableBit, kEventsBit, kVideoBit};
    ChangeStateBit(bits[kind], QStringLiteral("0"));
}

void TGuardPanel::StartPingThread()
{
    try {
        if (PingThread) {
            PingThread->endThread = true;
            RetireWorker(kPingWorker);
            Pause(100);
        }
        auto worker = TPingThread::Create();
        worker->iP = FFGuardIP.left(255);
        worker->port = FFGuardPort.left(255);
        const std::uint64_t generation = AdoptWorker(kPingWorker);
        worker->StateChangedEvent = [link = link_, generation](const QString& s) {
            link->withCurrent(kPingWorker, generation, [&](TGuardPanel* p) { p->PingStateChanged(s); });
        };
        worker->LogEvent = [name = FFGuardName](const QString& s) { logAs(name, s); };
        PingThread = worker;
        worker->Start();
    } catch (...) {
        Log(QStringLiteral("error 6924: TForm1.startPingthread "));
    }
}

void TGuardPanel::StartEventsThread()
{
    try {
        if (EventsThread) {
            EventsThread->Terminate();
            RetireWorker(kEventsWorker);
            Pause(100);
        }
        auto worker = TEventsThread::Create();
        worker->iP = FFGuardIP.left(255);
        worker->port = FFGuardPort.left(255);
        worker->Password = FFGuardPassword;
        const std::uint64_t generation = AdoptWorker(kEventsWorker);
        worker->LogEvent = [name = FFGuardName](const QString& s) { logAs(name, s); };
        worker->StateChangedEvent = [link = link_, generation](const QString& s) {
            link->withCurrent(kEventsWorker, generation, [&](TGuardPanel* p) { p->EventsStateChanged(s); });
        };
        // Blocks are queued to the panel's thread in arrival order; a block whose worker was current when
        // it arrived is still handled after that worker has been ended.
        worker->IncomingEvents = [link = link_, generation](const QByteArray& block) {
            link->withCurrent(kEventsWorker, generation, [&](TGuardPanel* p) {
                QMetaObject::invokeMethod(
                    p, [p, block] { p->EventsMessage(block); }, Qt::QueuedConnection);
            });
        };
        EventsThread = worker;
        worker->Start();
    } catch (...) {
        Log(QStringLiteral("error 6929: TForm1.StartEventsThread "));
    }
}

void TGuardPanel::StartVideoThread()
{
    try {
        if (VideoThread) {
            VideoThread->KonecMJPEG = true;
            RetireWorker(kVideoWorker);
            Pause(100);
        }
        // The client's callbacks run on this panel's thread and are dropped once the panel is gone.
        auto worker = TMJPEG::Create(this);
        const std::uint64_t generation = AdoptWorker(kVideoWorker);
        worker->LogEvent = [this](const QString& s) { WorkerLog(s); };
        worker->DestinationAdr = FFGuardIP.left(255);
        worker->Password = FFGuardPassword;
        worker->VideoPort = FFGuardPort.left(255);
        worker->DisplaySize = CameraImage->size();
        worker->StateChanged = [link = link_, generation](const QString& s) {
            link->withCurrent(kVideoWorker, generation, [&](TGuardPanel* p) { p->VideoStateChanged(s); });
        };
        worker->PictureReady = [link = link_, generation](const QImage& image) {
            link->withCurrent(kVideoWorker, generation, [&](TGuardPanel* p) { p->ShowVideoPicture(image); });
        };
        VideoThread = worker;
        worker->Start();
    } catch (...) {
        Log(QStringLiteral("error 4276: TForm1.StartVideaButtonClick. "));
    }
}

void TGuardPanel::ShowVideoPicture(const QImage& image)
{
    CameraImage->SetLivePicture(image);
    cameraShowsVideo_ = true;
}

void TGuardPanel::EndVideoThread()
{
    try {
        if (!VideoThread)
            return;
        HandOverRecordingOfEndingVideo();
        VideoThread->KonecMJPEG = true;
        RetireWorker(kVideoWorker);
        Pause(100);
        VideoThread.reset();
    } catch (...) {
        Log(QStringLiteral("warning 5433: TGuardPanel.EndVideoThread"));
    }
}

void TGuardPanel::EndEventsThread()
{
    try {
        if (!EventsThread)
            return;
        EventsThread->CloseConnection();
        EventsThread->endThread = true;
        EventsThread->Terminate();
        RetireWorker(kEventsWorker);
        Pause(200);
        EventsThread.reset();
    } catch (...) {
        Log(QStringLiteral("warning 5434: TGuardPanel.EndEventsThread"));
    }
}

void TGuardPanel::EndPingThread()
{
    try {
        if (!PingThread)
            return;
        PingThread->endThread = true;
        RetireWorker(kPingWorker);
        Pause(100);
        PingThread.reset();
    } catch (...) {
    }
}

void TGuardPanel::EndWorkers(bool wait)
{
    if (wait) {
        EndVideoThread();
        EndEventsThread();
        EndPingThread();
        return;
    }
    if (VideoThread) {
        VideoThread->KonecMJPEG = true;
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

// ---- event channel blocks

void TGuardPanel::EventsMessage(const QByteArray& block)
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
        Log(QStringLiteral("error 55313: TGuardPanel.EventsMessage"));
    }
}

void TGuardPanel::EventsParseSettings(const QByteArray& block)
{
    try {
        Log(QStringLiteral("EVENTS: some settings apply."));
        const eventblocks::SettingsBlock s = eventblocks::ParseSettings(block);
        if (s.sensor1Enable) {
            sensor1_enable = true;
            showPicture(Lock1Button, "button_dvere1_otevrene_pasivni.png");
        }
        if (s.sensor2Enable) {
            sensor2_enable = true;
            showPicture(Lock2Button, "button_dvere2_otevrene_pasivni.png");
        }
        if (s.hostName)
            SetGuardCaption(text(*s.hostName));
        if (s.sipAccountName)
            SIPNumber = text(*s.sipAccountName).left(255);
        if (s.timeBeforeCall) {
            const std::optional<int> seconds = eventblocks::ParseSeconds(*s.timeBeforeCall);
            if (!seconds)
                throw std::runtime_error("TIME_BEFORE_CALL is not a whole number");
            TimeBeforeCall = *seconds;
        }
    } catch (...) {
        Log(QStringLiteral("error 6468: TGuardPanel.EventsParseSettings mess: ") + text(block));
    }
}

void TGuardPanel::EventsParseEvent(const QByteArray& block)
{
    try {
        Log(QStringLiteral("EVENTS: some event arrived."));
        const eventblocks::EventBlock e = eventblocks::ParseEvent(block);
        // Door reports count only once the station has said its sensor is enabled, and a relay is shown
        // only while its door is not reported open.
        if (e.door1Open && sensor1_enable) {
            showPicture(Lock1Button, "button_dvere1_otevrene_pasivni.png");
            door1open = true;
        }
        if (e.door1Closed && sensor1_enable) {
            showPicture(Lock1Button, "button_zamek1_maly.png");
            door1open = false;
        }
        if (e.door2Open && sensor2_enable) {
            showPicture(Lock2Button, "button_dvere2_otevrene_pasivni.png");
            door2open = true;
        }
        if (e.door2Closed && sensor2_enable) {
            showPicture(Lock2Button, "button_zamek2_maly.png");
            door2open = false;
        }
        if (e.relay1On && !door1open) {
            showPicture(Lock1Button, "button_zamek1_maly_otevreny.png");
            PlayWave(QStringLiteral("dialtone.wav"), false);
        }
        if (e.relay1Off && !door1open)
            showPicture(Lock1Button, "button_zamek1_maly.png");
        if (e.relay2On && !door2open) {
            showPicture(Lock2Button, "button_zamek2_maly_otevreny.png");
            PlayWave(QStringLiteral("dialtone.wav"), false);
        }
        if (e.relay2Off && !door2open)
            showPicture(Lock2Button, "button_zamek2_maly.png");
        if (e.callRinging) {
            showPicture(VratnikButton, "button_U01_male_zvoni.png");
            PopUpActive();
        }
        if (e.callInProgress) {
            showPicture(VratnikButton, "button_U01_male_zvoni.png");
            showPicture(IncomingCallButton, "button_telefon_maly_zvoni_odchozi_hovor.png");
            StopWave();
            if (FFJPGEnable)
                CameraImageClick();
            if (FFAVIEnable)
                StartAVIRecord();
        }
        if (e.callEnded) {
            StopWave();
            showPicture(VratnikButton, "button_U01_male.png");
            showPicture(IncomingCallButton, "button_telefon_maly.png");
            PopUpDeActive();
            StopAVIRecord();
        }
    } catch (...) {
        Log(QStringLiteral("error 6464: TGuardPanel.EventsParseEvent mess: ") + text(block));
    }
}

// ---- locks and snapshots

void TGuardPanel::Lock1ButtonClick()
{
    LockButtonClick(1);
}

void TGuardPanel::Lock2ButtonClick()
{
    LockButtonClick(2);
}

void TGuardPanel::LockButtonClick(int lock)
{
    const QString n = QString::number(lock);
    Log(QStringLiteral("LOCK") + n + QStringLiteral(": try to unlock. IP:") + FFGuardIP);
    // The request runs on a pool thread: a station address given by name is looked up there, and a slow
    // station never holds the window.
    QThreadPool::globalInstance()->start([name = FFGuardName, n, host = FFGuardIP.left(255),
                                          port = FFGuardPort.left(255),
                                          request = LockRequest(lock, FFGuardPassword)] {
        try {
            // The line SendTcpLine ends with CR LF is the empty line that closes the request.
            SendTcpLine(host, port, request, 500);
        } catch (...) {
            logAs(name,
                  QStringLiteral("error 7551: procedure TForm1.Lock") + n + QStringLiteral("ButtonClick. "));
        }
    });
}

void TGuardPanel::CameraImageClick()
{
    const QString fileName =
        SnapshotFileName(FFJPGDirectory, GuardNameLabel->text(), QDateTime::currentDateTime());
    try {
        // An empty snapshot folder would put the file into the root folder; that is refused.
        if (FFJPGDirectory.isEmpty())
            throw std::runtime_error("no snapshot folder");
        // A video frame is saved as the JPEG bytes the station sent; the no-video picture as PNG.
        QByteArray bytes;
        if (cameraShowsVideo_ && VideoThread)
            bytes = VideoThread->LastJpeg();
        if (bytes.isEmpty())
            bytes = EncodePicture(CameraImage->image(), cameraShowsVideo_ ? "JPG" : "PNG");
        if (!WriteSnapshot(fileName, bytes))
            throw std::runtime_error("snapshot not written");
        if (!FFJPGEnable)
            PlayWave(QStringLiteral("camera1.wav"), false);
        Log(QStringLiteral("Save snapshot to \"") + fileName);
    } catch (...) {
        Log(QStringLiteral("ERROR save snapshot to \"") + fileName);
    }
}

void TGuardPanel::CameraMouseDown()
{
    if (!CameraButton->LoadPicture(QStringLiteral("button_fotak_maly_foti.png")))
        Log(QStringLiteral("ERROR: button_fotak_maly_foti.png not found "));
}

void TGuardPanel::CameraMouseUp()
{
    Pause(500);
    if (!CameraButton->LoadPicture(QStringLiteral("button_fotak_maly.png")))
        Log(QStringLiteral("ERROR: button_fotak_maly.png not found "));
}

// ---- call recording

void TGuardPanel::StartAVIRecord()
{
    // Recording acts on the video client's frames; without a video client it does nothing.
    if (!VideoThread)
        return;
    VideoThread->BeginRecording();
    Log(QStringLiteral("AVI: record started"));
}

void TGuardPanel::HandOverRecordingOfEndingVideo()
{
    if (!VideoThread || !VideoThread->AVIRecord())
        return;
    Log(QStringLiteral("AVI: the video ended during the recording"));
    StopAVIRecord();
}

void TGuardPanel::StopAVIRecord()
{
    if (!FFAVIEnable || !VideoThread)
        return;
    // Nothing is handed over while no picture has been kept; the recording then goes on.
    const std::optional<TAVICollection> collection = VideoThread->TakeRecording();
    if (!collection)
        return;
    Log(QStringLiteral("AVI: record stopped with ") + QString::number(collection->Count) +
        QStringLiteral(" snapshots"));
    if (AVIReady)
        AVIReady(this, *collection, GuardNameLabel->text());
}
