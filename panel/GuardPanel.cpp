// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/GuardPanel.h"

#include "base/Support.h"
#include "panel/CameraView.h"
#include "panel/CaptionLabel.h"
#include "panel/ImageButton.h"

#include <QLabel>
#include <QTimer>
#include <QUrl>

// SIPNumber and TimeBeforeCall are initialized from station_, which the list creates first. This
// holds only while station_ is declared before them in the class, since members are initialized in
// declaration order.
TGuardPanel::TGuardPanel(QWidget* parent)
    : QFrame(parent), station_(std::make_unique<TStationSupervisor>()), SIPNumber(station_->SIPNumber),
      TimeBeforeCall(station_->TimeBeforeCall)
{
    resize(386, 350);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x1B, 0x22, 0x2C));
    setPalette(pal);

    // The button bar's geometry is set only in resizeEvent, as a strip 62 pixels high along the
    // bottom edge.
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

    VideoStatusLabel = new QLabel(CameraImage);
    VideoStatusLabel->setObjectName(QStringLiteral("VideoStatusLabel"));
    VideoStatusLabel->setTextFormat(Qt::PlainText);
    VideoStatusLabel->setAlignment(Qt::AlignCenter);
    VideoStatusLabel->setStyleSheet(QStringLiteral("color: #FFFFFF; background: rgba(0, 0, 0, 160);"));
    // The status strip takes its width and position from the camera area's size, so it must come
    // after the camera area's setGeometry. It covers the camera area's bottom 28 pixels.
    VideoStatusLabel->setGeometry(0, CameraImage->height() - 28, CameraImage->width(), 28);
    VideoStatusLabel->hide();

    // Every bar button sits at y 20 with a height of 41 inside the button panel; only x and width
    // differ.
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

    // Only clicked takes the snapshot; pressed and released just swap the button's picture.
    connect(CameraButton, &ImageButton::clicked, this, [this] { station_->TakeSnapshot(true); });
    connect(CameraButton, &ImageButton::pressed, this, &TGuardPanel::CameraMouseDown);
    connect(CameraButton, &ImageButton::released, this, &TGuardPanel::CameraMouseUp);
    connect(IncomingCallButton, &ImageButton::clicked, this, &TGuardPanel::CallButtonClick);
    connect(Lock1Button, &ImageButton::clicked, this, [this] { station_->OpenLock(1); });
    connect(Lock2Button, &ImageButton::clicked, this, [this] { station_->OpenLock(2); });
    // Tab goes along the bar from left to right; the state picture is no button.
    VratnikButton->setFocusPolicy(Qt::NoFocus);
    setTabOrder(CameraButton, IncomingCallButton);
    setTabOrder(IncomingCallButton, Lock1Button);
    setTabOrder(Lock1Button, Lock2Button);
    // Called once all five buttons exist; NameButtons does nothing while Lock2Button is still
    // null.
    NameButtons();

    CheckStateTimer = station_->CheckStateTimer();
    // The station's callbacks are installed before the first configuration is written to it.
    ConnectStation();
    Configure();
}

TGuardPanel::~TGuardPanel()
{
    // The station goes first: its workers are told to end and nothing of it reaches this panel any more.
    station_.reset();
}

void TGuardPanel::ConnectStation()
{
    TStationSupervisor& st = *station_;
    // The reaction's three flags map onto groups 1, 2 and 3 of ChangeVisibilityButtons.
    st.ShowState = [this](const doorstate::StateReaction& r) {
        ChangeVisibilityButtons(r.stationButtons, 1);
        ChangeVisibilityButtons(r.lockButtons, 2);
        ChangeVisibilityButtons(r.liveVideo, 3);
    };
    st.ShowPictures = [this](const doorstate::Pictures& p) { return ShowPictures(p); };
    st.ShowVideoPicture = [this](const QImage& image) { ShowVideoPicture(image); };
    st.ShowCaption = [this](const QString& caption) { SetGuardCaption(caption); };
    st.ShowVideoStatus = [this](const QString& text) { ShowVideoStatus(text); };
    st.PopUpActive = [this] { PopUpActive(); };
    st.PopUpDeActive = [this] { PopUpDeActive(); };
    // Both recording callbacks name the station by the caption label's text, which includes the
    // padding spaces SetGuardCaption adds.
    st.RecordingReady = [this](const TAVICollection& collection) {
        if (AVIReady)
            AVIReady(this, collection, GuardNameLabel->text());
    };
    st.RecordingPlan = [this]() -> std::optional<TRecordingPlan> {
        if (!RecordingPlanOf)
            return std::nullopt;
        return RecordingPlanOf(this, GuardNameLabel->text());
    };
    // Without a handler the file is still finished, with an empty argument, instead of being left
    // as it was.
    st.RecordingFileReady = [this](const std::shared_ptr<TRecordingFile>& file) {
        if (RecordingFileReady)
            RecordingFileReady(this, file);
        else
            file->Finish({});
    };
    st.CurrentView = [this] {
        // The current picture goes with whether it is live video and with the caption, so the
        // station sees all three together.
        return TPanelView{CameraImage->image(), cameraShowsVideo_, GuardNameLabel->text()};
    };
}

void TGuardPanel::Configure()
{
    // Every field is copied each time. Each setter except SetBringVideo and SetGuardCaption
    // rewrites the whole configuration through here.
    TStationConfig& c = station_->Config;
    c.enabled = FFGuardEnabled;
    c.ip = FFGuardIP;
    c.port = FFGuardPort;
    c.name = FFGuardName;
    c.password = FFGuardPassword;
    c.bringVideo = FFBringVideo;
    c.aviEnable = FFAVIEnable;
    c.recordFormat = FFRecordFormat;
    c.jpgEnable = FFJPGEnable;
    c.jpgDirectory = FFJPGDirectory;
    c.videoSource = FFVideoSource;
    // Pictures are scaled for the area's device pixels: on a screen of twice the density they keep twice the
    // detail instead of being enlarged from the logical size.
    c.videoSize = CameraImage->size() * CameraImage->devicePixelRatioF();
}

void TGuardPanel::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    // The bar follows the frame's current size. At the initial 386x350 it sits at y 288 with a
    // width of 386.
    ButtonPanel->setGeometry(0, height() - 62, width(), 62);
    ButtonPanelImage->setGeometry(0, 0, ButtonPanel->width(), 62);
}

void TGuardPanel::SetGuardEnable(bool value)
{
    FFGuardEnabled = value;
    Configure();
}

void TGuardPanel::SetGuardIP(const QString& value)
{
    FFGuardIP = value;
    Configure();
    Log(QStringLiteral("IP Changed to:") + value);
}

void TGuardPanel::SetGuardPort(const QString& value)
{
    FFGuardPort = value;
    Configure();
    Log(QStringLiteral("Port Changed to:") + value);
}

void TGuardPanel::SetGuardName(const QString& value)
{
    FFGuardName = value;
    Configure();
    NameButtons();
}

QString TGuardPanel::ShownName() const
{
    // Trimming removes the caption's padding spaces, and an empty caption falls back to the
    // configured name. The null check covers a call made before the label exists.
    const QString shown = GuardNameLabel ? GuardNameLabel->text().trimmed() : QString();
    return shown.isEmpty() ? FFGuardName : shown;
}

void TGuardPanel::NameButtons()
{
    if (!Lock2Button)
        return;
    const QString station = ShownName();
    // Each accessible name carries the station's name, so the panels of several stations can be
    // told apart.
    VratnikButton->setAccessibleName(QStringLiteral("State of %1").arg(station));
    CameraButton->setAccessibleName(QStringLiteral("Take a snapshot of %1").arg(station));
    IncomingCallButton->setAccessibleName(QStringLiteral("Call or hang up %1").arg(station));
    Lock1Button->setAccessibleName(QStringLiteral("Open lock 1 of %1").arg(station));
    Lock2Button->setAccessibleName(QStringLiteral("Open lock 2 of %1").arg(station));
}

void TGuardPanel::SetGuardPassword(const QString& value)
{
    FFGuardPassword = value;
    Configure();
    // The log file is mailed to support, so the credential itself never goes there.
    Log(QStringLiteral("Password Changed to:") + (value.isEmpty() ? QString() : QStringLiteral("****")));
}

void TGuardPanel::SetAVIEnable(bool value)
{
    FFAVIEnable = value;
    Configure();
}

void TGuardPanel::SetRecordFormat(int value)
{
    FFRecordFormat = value;
    Configure();
}

void TGuardPanel::SetJPGEnable(bool value)
{
    FFJPGEnable = value;
    Configure();
}

void TGuardPanel::SetJPGDirectory(const QString& value)
{
    FFJPGDirectory = value;
    Configure();
}

void TGuardPanel::SetVideoSource(const QString& value)
{
    // The source is stored trimmed, so the configuration and the log see the same text.
    FFVideoSource = value.trimmed();
    Configure();
    // The URL may carry credentials; the log names only where the video comes from.
    Log(QStringLiteral("Video source changed to:") +
        QUrl(FFVideoSource).toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
}

void TGuardPanel::SetBringVideo(bool value)
{
    FFBringVideo = value;
    // The flag goes to the station directly, not through Configure. Config.bringVideo picks up the
    // new value on the next Configure.
    station_->SetBringVideo(value);
}

void TGuardPanel::SetGuardCaption(const QString& value)
{
    FFGuardCaption = value;
    QFont font = GuardNameLabel->font();
    font.setPixelSize(20);
    font.setBold(true);
    GuardNameLabel->setFont(font);
    GuardNameLabel->setStyleSheet(QStringLiteral("color: #FF2222; background: transparent;"));
    // The caption is padded with a space on each side; ShownName trims these off again.
    GuardNameLabel->setText(QLatin1Char(' ') + value + QLatin1Char(' '));
    GuardNameLabel->setVisible(true);
    GuardNameLabel->setEnabled(true);
    // The label is sized to its new text and raised so that it stays above the camera area.
    GuardNameLabel->adjustSize();
    NameButtons();
    GuardNameLabel->raise();
}

void TGuardPanel::ChangeVisibilityButtons(bool state, std::uint16_t group)
{
    // Group 1 is the state and call buttons, 2 the two lock buttons, and 3 the snapshot button and
    // video area. Any other group number changes nothing.
    switch (group) {
    case 1:
        VratnikButton->setVisible(state);
        IncomingCallButton->setVisible(state);
        break;
    case 2:
        Lock1Button->setVisible(state);
        Lock2Button->setVisible(state);
        // A change is logged once: from "shown" on, a lock can be opened.
        if (state != lockButtonsShown_) {
            lockButtonsShown_ = state;
            Log(state ? QStringLiteral("EVENTS: lock buttons shown")
                      : QStringLiteral("EVENTS: lock buttons hidden"));
        }
        break;
    case 3:
        // Hiding the video puts the placeholder picture back. Showing it loads nothing;
        // cameraShowsVideo_ becomes true only when ShowVideoPicture draws a frame.
        if (!state) {
            CameraImage->LoadSkinPicture(QStringLiteral("camera_not present.png"));
            cameraShowsVideo_ = false;
        }
        CameraButton->setVisible(state);
        // A change is logged once: from "shown" on, a snapshot can be taken.
        if (state != cameraButtonShown_) {
            cameraButtonShown_ = state;
            Log(state ? QStringLiteral("VIDEO: snapshot button shown")
                      : QStringLiteral("VIDEO: snapshot button hidden"));
        }
        break;
    default:
        break;
    }
}

// Shows each named picture; a picture that cannot be loaded leaves its button as it was.
bool TGuardPanel::ShowPictures(const doorstate::Pictures& pictures)
{
    // An empty name is skipped without counting as a failure. Example: station empty and call
    // failing returns false, yet both lock pictures are still tried.
    bool all = true;
    auto show = [&all](ImageButton* button, const QString& picture) {
        if (picture.isEmpty())
            return;
        if (!button->LoadPicture(picture)) {
            all = false;
            return;
        }
        // repaint draws the new picture at once, instead of scheduling it as update would.
        button->repaint();
    };
    show(VratnikButton, pictures.station);
    show(IncomingCallButton, pictures.call);
    show(Lock1Button, pictures.lock1);
    show(Lock2Button, pictures.lock2);
    return all;
}

void TGuardPanel::ShowVideoPicture(const QImage& image)
{
    CameraImage->SetLivePicture(image);
    cameraShowsVideo_ = true;
}

void TGuardPanel::ShowVideoStatus(const QString& text)
{
    VideoStatusLabel->setText(text);
    // An empty text hides the strip, so clearing the status needs no separate call.
    VideoStatusLabel->setVisible(!text.isEmpty());
    VideoStatusLabel->raise();
}

void TGuardPanel::CallButtonClick()
{
    try {
        Log(QStringLiteral("OUT_CALL: outgoing call to \"") + FFGuardName + QStringLiteral(" IP ") +
            FFGuardIP + QStringLiteral(" or SIP: ") + SIPNumber + QStringLiteral("\" pressed."));
        // An exception thrown by the handler is logged here and goes no further than this slot.
        if (OnCallButtonClick)
            OnCallButtonClick(this);
    } catch (...) {
        Log(QStringLiteral("error 7952: procedure CallButtonClick. ") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TGuardPanel::IncomingCall()
{
    // The ringing picture is set before the station is told of the call.
    IncomingCallButton->LoadPicture(QStringLiteral("button_telefon_maly_zvoni_prichozi_hovor.png"));
    station_->IncomingCall();
}

void TGuardPanel::PopUpActive()
{
    try {
        Log(QStringLiteral("PopUpActive"));
        if (OnPopUpActive)
            OnPopUpActive(this);
    } catch (...) {
        Log(QStringLiteral("error 7953: procedure PopUpActive. ") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TGuardPanel::PopUpDeActive()
{
    try {
        Log(QStringLiteral("PopUpDeActive"));
        if (OnPopUpDeActive)
            OnPopUpDeActive(this);
    } catch (...) {
        Log(QStringLiteral("error 7954: procedure PopUpDeActive. ") + QStringLiteral(": ") +
            CurrentExceptionText());
    }
}

void TGuardPanel::CameraMouseDown()
{
    // When the pressed picture cannot be loaded, the button keeps its current one and only the log
    // records it.
    if (!CameraButton->LoadPicture(QStringLiteral("button_fotak_maly_foti.png")))
        Log(QStringLiteral("ERROR: button_fotak_maly_foti.png not found "));
}

void TGuardPanel::CameraMouseUp()
{
    // The pressed picture stays 500 ms after the release; the window goes on meanwhile.
    QTimer::singleShot(kCameraPictureBackMs, this, [this] {
        // The timer is bound to this panel, so Qt drops it if the panel is destroyed before it
        // fires.
        if (!CameraButton->LoadPicture(QStringLiteral("button_fotak_maly.png")))
            Log(QStringLiteral("ERROR: button_fotak_maly.png not found "));
    });
}
