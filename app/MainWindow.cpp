// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/MainWindow.h"

#include "app/HotSpot.h"
#include "app/LocalisationClient.h"
#include "app/RingNotice.h"
#include "app/SipDesk.h"
#include "app/SystemInfo.h"
#include "base/DataFolders.h"
#include "base/Lexicon.h"
#include "base/Retention.h"
#include "base/SafeFile.h"
#include "base/Settings.h"
#include "base/Support.h"
#include "base/WorkerThreads.h"
#include "panel/CameraView.h"
#include "panel/GuardPanel.h"
#include "panel/ImageButton.h"
#include "sip/LinphoneControl.h"
#include "video/AVICreator.h"
#include "video/RecordingDispatch.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QWindow>

#include <mutex>

// The close's steps on this window, in the order TClosePlan takes them.
class TForm2::CloseEffects : public TCloseEffects
{
public:
    // Holds a reference to the window that owns it through closeEffects_, so it lives exactly as
    // long as the window.
    explicit CloseEffects(TForm2& w) : w_(w) {}
    void StopTimers() override
    {
        // Both window timers and the SIP desk's timers stop first, so no timer tick runs while the
        // close is under way.
        for (QTimer* t : {w_.InitializeTimer, w_.FreeRoomTimer})
            t->stop();
        w_.Sip->StopTimers();
    }
    void EndOpenCalls() override
    {
        // Without a Linphone control there is no call journal and nothing to end.
        if (TLinphoneControl* control = w_.Sip->LinphoneControl1)
            control->CallJournal().EngineEnded();
    }
    // panel is an index into GuardPanels; the close plan decides which panels this runs for.
    void HandOverRecording(int panel) override { w_.GuardPanels[size_t(panel)]->Station().StopAVIRecord(); }
    void StopSipEngine() override { w_.Sip->ShutDown(); }
    void DetachPanelLog() override { TStationSupervisor::SetLogSink(nullptr); }
    void CloseModals() override { Q_EMIT w_.closeRequested(); }
    void HideTrayIcon() override { w_.TrayIcon->hide(); }
    void EndEventLoop() override { Q_EMIT w_.closed(); }
    void FinishWriters(int boundMs) override { TAVICreator::FinishAll(boundMs); }
    // The AVI writers' "saved" reports are posted to the application object (RecordingLogOf); only those
    // run, nothing else that waited for the ended event loop.
    void DeliverSavedFiles() override
    {
        // Only queued calls posted to the application object run here; events for other objects
        // stay queued.
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    }
    void WriteStopBanner() override
    {
        // The stop banner is framed by two empty log lines.
        w_.onLog(QString());
        w_.onLog(QStringLiteral("*************  STOP  *******************"));
        w_.onLog(QString());
    }
    void FlushHistory() override { w_.DetachHistory(); }

private:
    TForm2& w_;
};

TForm2::TForm2(QWidget* parent, bool withSipEngine)
    : QWidget(parent), LogSink(new TLogSink({}, {}, this)),
      closeEffects_(std::make_unique<CloseEffects>(*this)),
      closePlan_(std::make_unique<TClosePlan>(*closeEffects_))
{
    // The object name is also the language-file section of this window's texts, since the language
    // client uses the window's object name as its section.
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("QELPanel 3.5"));
    setWindowIcon(QIcon(SkinFile(QStringLiteral("qelpanel.png"))));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    setFont(font);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x1B, 0x22, 0x2C));
    setPalette(pal);
    // A first size only; SetDesign fixes the real size.
    resize(917, 727);

    LogMemo = new QPlainTextEdit(this);
    LogMemo->setObjectName(QStringLiteral("LogMemo"));
    LogMemo->setReadOnly(true);
    LogMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogMemo->setGeometry(464, 381, 450, 344);
    // Lines logged on a worker's thread arrive queued.
    connect(LogSink, &TLogSink::linesAdded, this, &TForm2::appendLogView);

    // Four places in a two-by-two grid: top left, top right, bottom left, bottom right.
    const QRect panelPlaces[4] = {
        {-1, 26, 459, 351}, {459, 24, 459, 351}, {0, 375, 459, 351}, {459, 374, 459, 351}};
    for (int i = 0; i < 4; ++i) {
        auto* panel = new TGuardPanel(this);
        panel->setObjectName(QStringLiteral("GuardPanel%1").arg(i + 1));
        panel->SetGuardName(QStringLiteral("QEL%1").arg(i + 1));
        panel->setGeometry(panelPlaces[i]);
        panel->SetGuardEnable(false);
        panel->SetAVIEnable(true);
        panel->SetJPGEnable(false);
        panel->OnPopUpDeActive = [this](TGuardPanel* p) { PopUpDeActive(p); };
        // i is captured by value, so each panel's call button reports its own index to the SIP
        // desk.
        panel->OnCallButtonClick = [this, i](TGuardPanel* p) {
            Sip->CallButtonClick(i, p->SIPNumber, p->GuardIP());
        };
        panel->AVIReady = [this](TGuardPanel* sender, const TAVICollection& c, const QString& name) {
            AVIReadyEvent(sender, c, name);
        };
        // The dispatcher plans each recording with the log of the panel that asks.
        panel->RecordingPlanOf = [this](TGuardPanel* sender, const QString& name) {
            return Recordings->PlanFor(name, RecordingLogOf(sender));
        };
        panel->RecordingFileReady = [this](TGuardPanel* sender, const std::shared_ptr<TRecordingFile>& file) {
            Recordings->RecordingFileReady(file, RecordingSavedOf(sender));
        };
        GuardPanels[i] = panel;
    }
    GuardPanel1 = GuardPanels[0];
    GuardPanel2 = GuardPanels[1];
    GuardPanel3 = GuardPanels[2];
    GuardPanel4 = GuardPanels[3];

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setCursor(Qt::PointingHandCursor);
    // The title bar is 25 pixels high across the full window width.
    Panel1->setGeometry(0, 0, width(), 25);
    Image1 = new QLabel(Panel1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(-3, -1, 922, 26);
    Image1->setPixmap(SkinPixmap(QStringLiteral("titlebar.png"), devicePixelRatioF()));
    // A press on a child of the window never drags it (mousePressEvent checks childAt), so the
    // title picture and the mode label start the move through the event filter.
    Image1->installEventFilter(this);
    Tlacitka = new QLabel(Panel1);
    Tlacitka->setObjectName(QStringLiteral("Tlacitka"));
    Tlacitka->setGeometry(388, 0, 70, 26);
    Tlacitka->setPixmap(SkinPixmap(QStringLiteral("tlacitka.png"), devicePixelRatioF()));
    // This English text is what the language client later takes as the label's design text.
    SipModeLabel = new QLabel(QStringLiteral("Peer-To-Peer Mode"), Panel1);
    SipModeLabel->setObjectName(QStringLiteral("SipModeLabel"));
    SipModeLabel->setGeometry(152, -2, 177, 22);
    SipModeLabel->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    QFont modeFont = font;
    modeFont.setPixelSize(13);
    modeFont.setBold(true);
    SipModeLabel->setFont(modeFont);
    SipModeLabel->setStyleSheet(QStringLiteral("color: #E8EEF4; background: transparent;"));
    SipModeLabel->installEventFilter(this);

    // Every hot spot sits on the title bar at y 1, 25 pixels high; x and width are given per hot
    // spot.
    auto makeHotSpot = [this](const char* name, int x, int w) {
        auto* h = new HotSpot(Panel1);
        h->setObjectName(QString::fromLatin1(name));
        h->setGeometry(x, 1, w, 25);
        return h;
    };
    SettingsImage = makeHotSpot("SettingsImage", 848, 27);
    MinimizeImage = makeHotSpot("MinimizeImage", 874, 23);
    CloseImage = makeHotSpot("CloseImage", 898, 21);
    LogImageSecretButton = makeHotSpot("LogImageSecretButton", 72, 17);
    // Shows the arrow instead of the pointing hand every HotSpot sets.
    LogImageSecretButton->setCursor(Qt::ArrowCursor);
    connect(SettingsImage, &HotSpot::clicked, this, &TForm2::settingsRequested);
    // Queued: the modal dialog runs outside the click's own event handling.
    connect(this, &TForm2::settingsRequested, this, &TForm2::SettingsImageClick, Qt::QueuedConnection);
    connect(MinimizeImage, &HotSpot::clicked, this, &TForm2::MinimizeImageClick);
    connect(CloseImage, &HotSpot::clicked, this, &TForm2::CloseImageClick);
    connect(LogImageSecretButton, &HotSpot::clicked, this, &TForm2::LogImageSecretButtonClick);

    StorageWarning = new QLabel(Panel1);
    StorageWarning->setObjectName(QStringLiteral("StorageWarning"));
    StorageWarning->setAlignment(Qt::AlignCenter);
    StorageWarning->setStyleSheet(
        QStringLiteral("color: #FFFFFF; background: #C0161B; font-weight: bold; padding: 0 4px;"));
    // Stays hidden until showStorageWarning has something to report.
    StorageWarning->hide();

    auto makeTimer = [this](const char* name, int interval, bool singleShot) {
        auto* t = new QTimer(this);
        t->setObjectName(QString::fromLatin1(name));
        t->setInterval(interval);
        t->setSingleShot(singleShot);
        return t;
    };
    // Single-shot, one second: FormCreate starts it, and the settings are applied when it fires.
    InitializeTimer = makeTimer("InitializeTimer", 1000, true);
    FreeRoomTimer = makeTimer("FreeRoomTimer", kFreeRoomCheckMs, false);
    connect(FreeRoomTimer, &QTimer::timeout, this, &TForm2::FreeRoomTimerTimer);
    // Worker threads hold this shared link, not the window; the destructor cuts it.
    freeRoomLink_ = std::make_shared<WorkerLink<TForm2>>(this);
    connect(InitializeTimer, &QTimer::timeout, this, &TForm2::InitializeTimerTimer);

    // The settings are read again each time the dispatcher asks, so changed settings apply to the
    // next recording.
    Recordings = new TRecordingDispatch(
        [] {
            return TRecordingDispatch::Settings{CurrentSettings().aviDirectory,
                                                CurrentSettings().recordFormat,
                                                CurrentSettings().recordLimitMinutes};
        },
        [this](const QString& line) { onLog(line); }, {}, this);
    // The third value the dispatcher reports is not used.
    Recordings->Result = [this](bool saved, const QString& text, const QString&) {
        RecordingResult(saved, text);
    };

    Tray = new TTray(this, GuardPanels, [this](const QString& line) { onLog(line); });
    TrayIcon = Tray->Icon();

    // Made after every titled control exists, so their current texts become the design texts; the
    // four panels are components and translate their own controls.
    LangManClient1 = new TLanguageClient(this, {GuardPanel1, GuardPanel2, GuardPanel3, GuardPanel4});
    // Once the SIP mode check has put the mode into the label, a new language shows the mode in it at once.
    connect(LangManClient1, &TLanguageClient::retranslated, this, [this] {
        // Index 5 is shown when the desk is in SIP mode and 6 otherwise, the same choice the
        // modeChanged handler makes.
        if (!LangManClient1->Owns(SipModeLabel))
            SipModeLabel->setText(LexiconItem(Sip->SipMode ? 5 : 6));
    });
    connect(LangManClient1, &TLanguageClient::retranslated, this, &TForm2::languageChanged);

    // The desk must exist before WireSip, FormCreate and CreateKeys, which all use it.
    Sip = new TSipDesk(withSipEngine, this);
    WireSip();
    FormCreate();
    CreateKeys();
}

TForm2::~TForm2()
{
    // The close plan's remaining steps run before history and log sink are detached.
    FinishClose();
    DetachHistory();
    TStationSupervisor::SetLogSink(nullptr);
    // Cutting the link keeps a free-room result that arrives later from reaching the destroyed
    // window.
    freeRoomLink_->Cut();
}

// The window's side of telephony: what the SIP desk needs of the panels, and what it reports shown.
void TForm2::WireSip()
{
    Sip->Log = [this](const QString& line) { onLog(line); };
    // The list is built anew on each call, so it reflects the panels' current addresses and
    // numbers.
    Sip->Stations = [this] {
        std::vector<StationIdentity> stations;
        for (TGuardPanel* p : GuardPanels)
            stations.push_back({p->GuardIP(), p->SIPNumber});
        return stations;
    };
    // The first panel's TimeBeforeCall is used for every call.
    Sip->TimeBeforeCall = [this] { return GuardPanel1->TimeBeforeCall; };
    Sip->IncomingCallOnPanel = [this](int index) { GuardPanels[size_t(index)]->IncomingCall(); };
    connect(Sip, &TSipDesk::modeChanged, this,
            [this](bool sipMode) { SipModeLabel->setText(LexiconItem(sipMode ? 5 : 6)); });
    connect(Sip, &TSipDesk::viewLine, LogMemo, &QPlainTextEdit::appendPlainText);
    connect(Sip, &TSipDesk::incomingCall, this, [this] {
        // Every incoming call brings the window up, whatever the pop-up setting says, but leaves the keyboard
        // with the program the operator is typing in.
        setAttribute(Qt::WA_ShowWithoutActivating);
        if (Tray->HiddenInTray())
            Tray->OnRestoreApplication(false);
        // Only the minimized bit is cleared; other state bits such as maximized stay.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        show();
        raise();
        // Reset so later shows, such as ShowInFront, activate the window as usual.
        setAttribute(Qt::WA_ShowWithoutActivating, false);
    });
    // The ring notice and the question hooks exist only when the desk has a Linphone control.
    if (TLinphoneControl* control = Sip->LinphoneControl1) {
        RingNotice = new TRingNotice([this](const QString& line) { onLog(line); }, this);
        control->QuestionShown = [this](const QByteArray& line, const QString& caller) {
            ShowRingNotice(line, caller);
        };
        control->QuestionAnswerable = [this](QMessageBox* question) { AddQuestionKeys(question); };
        control->QuestionGone = [this] {
            // -1 means no panel is ringing.
            ringingPanel_ = -1;
            RingNotice->Close();
        };
        connect(RingNotice, &TRingNotice::activated, this, [this, control] {
            onLog(QStringLiteral("Desktop notification clicked: the question comes to the front"));
            if (Tray->HiddenInTray())
                Tray->OnRestoreApplication();
            setWindowState(windowState() & ~Qt::WindowMinimized);
            show();
            raise();
            control->BringQuestionToFront();
        });
    }
    SipUnregister = [this] { Sip->Unregister(); };
    SipCheckMode = [this] { Sip->CheckSIPMode(); };
    SipSetCallPrefix = [this](const QString& prefix) { Sip->SetCallPrefix(prefix); };
}

void TForm2::ShowRingNotice(const QByteArray& line, const QString& caller)
{
    std::vector<StationIdentity> stations;
    for (TGuardPanel* p : GuardPanels)
        stations.push_back({p->GuardIP(), p->SIPNumber});
    // The first panel named by the call line rings and its camera picture goes into the notice;
    // when no panel is named the picture is null.
    const std::vector<int> named = PanelsNamedInCall(line, stations);
    ringingPanel_ = named.empty() ? -1 : named.front();
    const QImage picture =
        named.empty() ? QImage() : GuardPanels[size_t(named.front())]->CameraImage->image();
    // With no caller name the notice says only that a visitor rings.
    const QString summary = caller.isEmpty()
                                ? DeskText(QStringLiteral("RingUnknown"), QStringLiteral("A visitor rings"))
                                : DeskText(QStringLiteral("Ring"), QStringLiteral("%1 rings")).arg(caller);
    RingNotice->Show(summary, Sip->LinphoneControl1->QuestionText, picture);
}

QString TForm2::DeskText(const QString& key, const QString& english) const
{
    // Desk texts come from the "Desk" section; before the client or its engine exists the English
    // text is used.
    TLanguageEngine* engine = LangManClient1 ? LangManClient1->Engine() : nullptr;
    return engine ? engine->Text(QStringLiteral("Desk"), key, english) : english;
}

void TForm2::FormCreate()
{
    // The log folder is set before the first lines, so the start banner goes into that folder's
    // log.
    SetLogFolder(ProgramDataFolder() + QLatin1Char('/'));

    const QString dashes(40, QLatin1Char('-'));
    onLog(dashes);
    onLog(QStringLiteral("---------- START NEW INSTANCE ----------"));
    onLog(QStringLiteral("---------- ") + QStringLiteral(QEL_VERSION_TEXT) + QStringLiteral(" ----------"));
    onLog(dashes);
    onLog(GetLocalIPText());
    onLog(QStringLiteral("OS Version = ") + GetOSVersionText());
    for (const QString& line : MemoryAndDiskLines(QDir::currentPath()))
        onLog(line);

    // The panels' log must be set before CreateHistory and before the timer and desk start.
    TStationSupervisor::SetLogSink([this](const QString& line) { onLog(line); });
    CreateHistory();

    move(100, 100);
    SetDesign(Design::OneWindow);
    // The window draws its own title bar (Panel1), so the system frame is removed.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // Settings are applied one second later, in InitializeTimerTimer.
    InitializeTimer->start();
    Sip->Start();
}

void TForm2::appendLogView(const QStringList& lines)
{
    for (const QString& line : lines) {
        LogMemo->appendPlainText(line);
        // Past 4000 blocks the whole view is emptied, including the line just added, and it fills
        // again from nothing.
        if (LogMemo->document()->blockCount() > 4000)
            LogMemo->clear();
    }
}

// The fourth station is not looked at: an enabled third station gives four windows, otherwise an
// enabled second one gives two, else one.
TForm2::Design TForm2::DesignForStations(bool station2, bool station3, bool /*station4*/)
{
    if (station3)
        return Design::FourWindows;
    if (station2)
        return Design::TwoWindows;
    return Design::OneWindow;
}

void TForm2::SetDesign(Design design)
{
    // Called before the geometry and layout change.
    LeaveStationAlone();
    design_ = design;
    const bool one = design == Design::OneWindow;
    const QSize size = one                            ? QSize(460, 375)
                       : design == Design::TwoWindows ? QSize(920, 375)
                                                      : QSize(920, 725);
    setFixedSize(size);
    Panel1->setGeometry(0, 0, size.width(), 25);
    SettingsImage->move(one ? 386 : 848, 1);
    MinimizeImage->move(one ? 412 : 874, 1);
    CloseImage->move(one ? 434 : 898, 1);
    Tlacitka->setVisible(one);
    Tlacitka->raise();
    // In the narrow one-window title bar the warning covers the SIP mode while it is shown.
    // It ends left of the history button (PlaceHistoryButton).
    StorageWarning->setGeometry(one ? QRect(100, 3, 258, 20) : QRect(462, 3, 358, 20));
    StorageWarning->raise();
    // The hot spots are raised after the warning, so they stay clickable above it wherever the two
    // overlap.
    SettingsImage->raise();
    MinimizeImage->raise();
    CloseImage->raise();
    PlaceHistoryButton(one);
    onLog(one                            ? QStringLiteral("DESIGN: set 1 window")
          : design == Design::TwoWindows ? QStringLiteral("DESIGN: set 2 windows")
                                         : QStringLiteral("DESIGN: set 4 windows"));
}

void TForm2::InitializeTimerTimer()
{
    // Stopped at once although single-shot, so the settings are applied only once.
    InitializeTimer->stop();
    const QelSettings& s = CurrentSettings();
    // The floor is set and checked once at once; the repeating check then starts.
    SetFreeRoomFloorMB(s.minFreeMB);
    FreeRoomTimerTimer();
    FreeRoomTimer->start();
    for (int i = 0; i < 4; ++i) {
        TGuardPanel* panel = GuardPanels[i];
        const StationSettings& st = s.station[i];
        // The first panel is always enabled, whatever its setting says.
        panel->SetGuardEnable(i == 0 ? true : st.enabled);
        panel->SetGuardIP(st.ip);
        panel->SetGuardPort(st.videoPort);
        panel->SetVideoSource(st.videoSource);
        // A credential is set only when both user name and password are given.
        if (!st.userName.isEmpty() && !st.password.isEmpty())
            panel->SetGuardPassword(StationCredentialToken(st.userName, st.password));
        panel->SetAVIEnable(s.saveToAVI);
        panel->SetRecordFormat(s.recordFormat);
        panel->SetJPGEnable(s.saveToJPG);
        panel->SetJPGDirectory(s.jpgDirectory);
        panel->Station().Restart();
    }
    Sip->SetCallPrefix(s.callPrefix);
    Sip->CheckSIPMode();
    // The design follows the stations after they were restarted.
    SetDesign(DesignForStations(s.station[1].enabled, s.station[2].enabled, s.station[3].enabled));
    StartRetention();
}

void TForm2::StartRetention()
{
    // Only the first call creates the keeper; later calls do nothing.
    if (retention_)
        return;
    retention_ = new TRetentionKeeper(this);
    // Each pass takes the folders and limits of the settings as they are when it begins.
    retention_->CurrentConfig = [] {
        const QelSettings& s = CurrentSettings();
        return TRetentionKeeper::Config{{s.aviDirectory, s.jpgDirectory}, {s.keepDays, s.keepMB}};
    };
    // A file an AVI writer has claimed counts as busy.
    retention_->IsBusy = [](const QString& path) { return TAVICreator::IsFileNameClaimed(path); };
    // The pass runs on a worker that may outlive this window at exit: it logs straight to the file.
    retention_->Log = [](const QString& line) { LogToFile(line); };
    // The history keeps the rows of deleted files and marks the files deleted.
    retention_->PassDone = [this](const retention::PassResult& result) {
        for (const QString& path : result.deleted)
            HistoryFileDeleted(path);
    };
    retention_->Start();
}

void TForm2::mousePressEvent(QMouseEvent* event)
{
    // Presses that children leave unhandled (a panel's picture, a hot spot) arrive here too: only the
    // window's own surface drags the window.
    if (event->button() == Qt::LeftButton && !childAt(event->position().toPoint()))
        startSystemMove();
    // Passed on to QWidget whether or not a move started.
    QWidget::mousePressEvent(event);
}

bool TForm2::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == Image1 || watched == SipModeLabel) && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        startSystemMove();
        // The press is consumed, so the label or picture does not handle it further.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm2::startSystemMove()
{
    // The window has no native handle until it is first shown; before that nothing happens.
    if (QWindow* w = windowHandle())
        w->startSystemMove();
}

void TForm2::MinimizeImageClick()
{
    // With a tray the window goes straight into it. Asking the window manager to iconify it first would also
    // mark the window as one that starts iconic (WM_HINTS); the restore maps it again before that mark is
    // cleared, the window manager then takes it back iconified, and the window went into the tray again.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        Tray->OnMinimizeApplication();
    else
        setWindowState(windowState() | Qt::WindowMinimized);
}

void TForm2::ShowInFront()
{
    if (Tray->HiddenInTray())
        Tray->OnRestoreApplication();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    // Unlike the incoming-call path, this one also takes keyboard focus.
    activateWindow();
}

void TForm2::StartInTray()
{
    onLog(QStringLiteral("Started hidden in the system tray (--hidden)"));
    Tray->OnMinimizeApplication();
}

void TForm2::CloseImageClick()
{
    // close() leads to closeEvent, where the close plan starts.
    close();
}

void TForm2::LogImageSecretButtonClick()
{
    GuardPanel4->setVisible(!GuardPanel4->isVisible());
}

void TForm2::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The tray hears of state changes only while the window is not closing and once the tray
    // exists.
    if (event->type() == QEvent::WindowStateChange && Tray && !closePlan_->Closing())
        Tray->WindowStateChanged();
}

void TForm2::PopUpDeActive(TGuardPanel* /*sender*/)
{
    // Nothing happens when pop-up mode is off or the window is already in the tray; a running ring
    // timer fires once before the window is minimized.
    if (!CurrentSettings().popUp || Tray->HiddenInTray())
        return;
    if (Sip->RingTimerActive())
        Sip->OnRingTimer();
    MinimizeImageClick();
}

void TForm2::AVIReadyEvent(TGuardPanel* sender, const TAVICollection& AVICollection, const QString& GuardName)
{
    Recordings->RecordingReady(AVICollection, GuardName, RecordingLogOf(sender), RecordingSavedOf(sender));
}

void TForm2::closeEvent(QCloseEvent* event)
{
    TClosePlan::Situation now;
    // A snapshot of the situation at the moment of closing, which the plan then acts on.
    now.sipEngine = Sip->LinphoneControl1 != nullptr;
    // Open calls can only be counted when a Linphone engine exists.
    now.openCalls = now.sipEngine && Sip->LinphoneControl1->CallJournal().OpenCalls() > 0;
    now.trayIconShown = TrayIcon->isVisible();
    for (size_t i = 0; i < GuardPanels.size(); ++i)
        now.recording[i] = GuardPanels[i]->Station().Recording();
    // The window goes at once (the event is accepted); the writers are waited for after the event loop
    // has ended (FinishClose).
    event->accept();
    closePlan_->Request(now);
}

void TForm2::FinishClose()
{
    closePlan_->Finish();
}

void TForm2::FreeRoomTimerTimer()
{
    // At most one check runs at a time; FreeRoomChecked clears the flag when the result arrives.
    if (freeRoomCheckRunning_)
        return;
    const QelSettings& s = CurrentSettings();
    QStringList folders;
    // The AVI folder counts only while AVI saving is on; the JPG folder counts whenever it is set,
    // and a folder shared by both is checked once.
    if (s.saveToAVI && !s.aviDirectory.isEmpty())
        folders << s.aviDirectory;
    if (!s.jpgDirectory.isEmpty() && !folders.contains(s.jpgDirectory))
        folders << s.jpgDirectory;
    freeRoomCheckRunning_ = true;
    // statvfs is quick, but a folder on a stalled network file system would hold the window.
    StartWorkerThread(
        [link = freeRoomLink_, folders] {
            QStringList shortages;
            for (const QString& folder : folders)
                if (const QString shortage = FreeRoomShortage(folder); !shortage.isEmpty())
                    shortages << folder + QStringLiteral(": ") + shortage;
            link->withOwner([&](TForm2* w) {
                QMetaObject::invokeMethod(
                    w, [w, shortages] { w->FreeRoomChecked(shortages); }, Qt::QueuedConnection);
            });
        },
        [] {}, "freeroom");
}

void TForm2::FreeRoomChecked(const QStringList& shortages)
{
    freeRoomCheckRunning_ = false;
    // An unchanged list logs nothing and redraws nothing, so a lasting shortage is logged once.
    if (shortages == freeRoomShortages_)
        return;
    const bool wasShort = !freeRoomShortages_.isEmpty();
    freeRoomShortages_ = shortages;
    // Only changes between no shortage and some are logged; a change from one non-empty list to
    // another only updates the warning.
    if (!shortages.isEmpty() && !wasShort)
        onLog(QStringLiteral("WARNING low free room, recordings and snapshots are refused: ") +
              shortages.join(QStringLiteral("; ")));
    else if (shortages.isEmpty())
        onLog(QStringLiteral("Free room is back in the recording and snapshot folders"));
    showStorageWarning();
}

void TForm2::RecordingResult(bool saved, const QString& text)
{
    // A successful save clears the previous failure.
    recordingFailure_ = saved ? QString() : text;
    showStorageWarning();
}

void TForm2::showStorageWarning()
{
    // The title bar has room for a few words; the tooltip and the log say which folder and why.
    QStringList shortText, longText;
    // With both problems the bar reads "LOW DISK SPACE | RECORDING NOT SAVED" and the tooltip has
    // one line for each.
    if (!freeRoomShortages_.isEmpty()) {
        shortText << QStringLiteral("LOW DISK SPACE");
        longText << QStringLiteral("Low free room, recordings and snapshots are refused: ") +
                        freeRoomShortages_.join(QStringLiteral("; "));
    }
    if (!recordingFailure_.isEmpty()) {
        shortText << QStringLiteral("RECORDING NOT SAVED");
        longText << QStringLiteral("Recording not saved: ") + recordingFailure_;
    }
    StorageWarning->setText(shortText.join(QStringLiteral(" | ")));
    StorageWarning->setToolTip(longText.join(QLatin1Char('\n')));
    // Hidden when there is neither a shortage nor a failure; when shown it is raised, which puts
    // it above the SIP mode label.
    StorageWarning->setVisible(!shortText.isEmpty());
    if (!shortText.isEmpty())
        StorageWarning->raise();
}
