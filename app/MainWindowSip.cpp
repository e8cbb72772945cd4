// The main window's side of telephony: SIP mode, registration, call buttons, incoming calls and the
// search for a program that blocks the SIP port.
#include "app/MainWindow.h"
#include "app/SipWiring.h"
#include "base/Lexicon.h"
#include "base/Settings.h"
#include "history/HistoryRecorder.h"
#include "panel/GuardPanel.h"
#include "sip/LinphoneControl.h"
#include "sip/SipPortConflict.h"

#include <QPlainTextEdit>

void TForm2::CreateSipControl()
{
    LinphoneControl1 = new TLinphoneControl(this);
    // Where linphonec listens is read from the settings each time it is started (a change in the dialog takes
    // effect at its next start).
    LinphoneControl1->ListenPlace = [] {
        return LinphoneListen{CurrentSettings().sipLocalAddress, CurrentSettings().sipLocalPort};
    };
    PortConflict = new TSipPortConflict(this);
    PortConflict->OwnPid = [this] { return LinphoneControl1 ? LinphoneControl1->LinphonePid() : 0; };

    connect(LinphoneControl1, &TLinphoneControl::OnInitializationSuccesful, this,
            &TForm2::LinphoneControl1InitializationSuccesful);
    connect(LinphoneControl1, &TLinphoneControl::OnIncomingCall, this, &TForm2::LinphoneControl1IncomingCall);
    connect(LinphoneControl1, &TLinphoneControl::OnIncomingCallAcepted, this,
            &TForm2::LinphoneControl1IncomingCallAcepted);
    connect(LinphoneControl1, &TLinphoneControl::OnError, this, &TForm2::LinphoneControl1Error);
    connect(LinphoneControl1, &TLinphoneControl::OnSIPEvent, this, &TForm2::LinphoneControl1SIPEvent);

    SipUnregister = [this] { LinphoneControl1->PSendCommandToLinphone("unregister"); };
    SipCheckMode = [this] { CheckSIPMode(); };
    SipSetCallPrefix = [this](const QString& prefix) { LinphoneControl1->SetCallPrefix(prefix); };
    RingTimerActive = [this] { return LinphoneControl1->RingTimer->isActive(); };
    OnRingTimer = [this] { LinphoneControl1->OnRingTimer(); };
}

// The port check looks where the running linphonec was told to listen.
void TForm2::AimPortConflict()
{
    if (!PortConflict || !LinphoneControl1)
        return;
    const LinphoneListen place = LinphoneControl1->ListeningAt();
    PortConflict->LocalAddress = place.Address;
    PortConflict->Port = place.Port;
}

void TForm2::DetachSipControl()
{
    if (!LinphoneControl1)
        return;
    LinphoneControl1->LogEvent = nullptr;
    // linphonec is ended now, beside the writers that finish their files.
    LinphoneControl1->ShutDown();
}

void TForm2::CheckSIPMode()
{
    if (CurrentSettings().phoneConnection == 1) {
        SipMode = true;
        SipModeLabel->setText(LexiconItem(5));
        SIPInitializationTimer->start();
    } else {
        SipMode = false;
        SipModeLabel->setText(LexiconItem(6));
    }
}

void TForm2::SIPInitializationTimerTimer()
{
    SIPInitializationTimer->stop();
    SIPRegister();
}

void TForm2::SIPRegister()
{
    if (!LinphoneControl1)
        return;
    const QelSettings& s = CurrentSettings();
    LinphoneControl1->PSendCommandToLinphone(
        RegisterCommand(s.myIdentity, s.sipServerAdress, s.sipProxyAdress, s.myPassword));
}

void TForm2::SIPcontrolTimerTimer()
{
    SIPcontrolTimer->stop();
    if (PortConflict) {
        AimPortConflict();
        PortConflict->CheckSIPPortCollision(true);
    }
}

void TForm2::TimeBeforeCall_TimerTimer()
{
    if (LinphoneControl1)
        LinphoneControl1->SetTimeBeforeCall(GuardPanel1->TimeBeforeCall);
}

void TForm2::GuardPanelCallButtonClick(int index)
{
    if (!LinphoneControl1 || index < 0 || index > 3)
        return;
    TGuardPanel* panel = GuardPanels[size_t(index)];
    lastDialledPanel_ = index;
    // A click while no call runs dials: what the station records from now on belongs to this call.
    if (History && !LinphoneControl1->OutCallInProcess() && !LinphoneControl1->InCallInProcess())
        History->CallAccepted(StationShownName(index));
    if (SipMode)
        LinphoneControl1->SetSIPaddres(panel->SIPNumber.toLocal8Bit());
    else
        LinphoneControl1->SetVratnikIP(panel->GuardIP().toLocal8Bit().left(255));
    LinphoneControl1->CallButtonClick();
}

void TForm2::LinphoneControl1IncomingCall()
{
    // Every incoming call brings the window up, whatever the pop-up setting says.
    if (Tray->HiddenInTray())
        Tray->OnRestoreApplication();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TForm2::LinphoneControl1IncomingCallAcepted(const QByteArray& S)
{
    try {
        std::vector<StationIdentity> stations;
        for (TGuardPanel* p : GuardPanels)
            stations.push_back({p->GuardIP(), p->SIPNumber});
        for (int index : PanelsNamedInCall(S, stations)) {
            if (History)
                History->CallAccepted(StationShownName(index));
            GuardPanels[size_t(index)]->IncomingCall();
        }
    } catch (...) {
        onLog(QStringLiteral("ERROR incoming call accepted: ") + CurrentExceptionText());
    }
}

void TForm2::LinphoneControl1InitializationSuccesful()
{
    // Into the view only: no time stamp, not into the file.
    LogMemo->appendPlainText(QStringLiteral("linphone initialization successful."));
}

void TForm2::LinphoneControl1Error(const QByteArray& S)
{
    if (!PortConflict)
        return;
    AimPortConflict();
    if (IsSipPortErrorText(S, PortConflict->Port))
        PortConflict->CheckSIPPortCollision(false);
}

void TForm2::LinphoneControl1SIPEvent(const QByteArray& S)
{
    if (S.contains("failed"))
        onLog(QStringLiteral("s"));
}
