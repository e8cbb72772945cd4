#include "panel/GuardPanel.h"

#include "app/Support.h"
#include "panel/ImageButton.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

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

} // namespace

void TGuardPanel::SetPanelLogSink(LogFn sink)
{
    QMutexLocker lock(&sinkMutex());
    panelLogSink() = std::move(sink);
}

void TGuardPanel::Log(const QString& text) const
{
    LogFn sink;
    {
        QMutexLocker lock(&sinkMutex());
        sink = panelLogSink();
    }
    if (!sink)
        return;
    try {
        sink(FFGuardName + QStringLiteral(": ") + text);
    } catch (...) {
    }
}

TGuardPanel::TGuardPanel(QWidget* parent) : QFrame(parent)
{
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

    CameraImage = new QLabel(this);
    CameraImage->setObjectName(QStringLiteral("CameraImage"));
    CameraImage->setScaledContents(true);
    CameraImage->setGeometry(40, 0, 384, 288);
    LoadSkinPicture(CameraImage, QStringLiteral("camera_not present.png"));

    GuardNameLabel = new QLabel(this);
    GuardNameLabel->setObjectName(QStringLiteral("GuardNameLabel"));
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

    connect(IncomingCallButton, &ImageButton::clicked, this, &TGuardPanel::CallButtonClick);

    CheckStateTimer = new QTimer(this);
    CheckStateTimer->setInterval(200);
    connect(CheckStateTimer, &QTimer::timeout, this, &TGuardPanel::CheckStateTimerTimer);
    CheckStateTimer->start();
}

TGuardPanel::~TGuardPanel()
{
    CheckStateTimer->stop();
    CheckStateTimer->disconnect(this);
    EndVideoThread();
    EndEventsThread();
    EndPingThread();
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
    // The panel's fixed waits run on the GUI thread; they are short (100-200 ms) and bounded.
    QThread::msleep(ms);
}

void TGuardPanel::Restart()
{
    EndVideoThread();
    EndEventsThread();
    EndPingThread();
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
        if (!state)
            LoadSkinPicture(CameraImage, QStringLiteral("camera_not present.png"));
        CameraButton->setVisible(state);
        break;
    default:
        break;
    }
}

void TGuardPanel::CheckStateTimerTimer()
{
    CheckStateTimer->stop();
    const std::uint16_t state = GlobalDeviceState.load();
    if (lastGlobalDeviceState != state) {
        lastGlobalDeviceState = state;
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
    Log(QStringLiteral("PING: ping state to IP") + FFGuardIP + QStringLiteral(" changed to :") + s);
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

// The workers arrive with the reachability monitor, the event channel and the video client.
void TGuardPanel::StartPingThread() {}
void TGuardPanel::StartEventsThread() {}
void TGuardPanel::StartVideoThread() {}
void TGuardPanel::EndVideoThread()
{
    VideoThread.reset();
}
void TGuardPanel::EndEventsThread()
{
    EventsThread.reset();
}
void TGuardPanel::EndPingThread()
{
    PingThread.reset();
}
