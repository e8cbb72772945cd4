// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SipDesk.h"

#include "base/EventLog.h"
#include "base/Settings.h"
#include "sip/CallJournal.h"
#include "sip/LinphoneControl.h"
#include "sip/SipPortConflict.h"

#include <QTimer>

namespace {
// Builds a timer that belongs to `parent` but is not started, with an object name so it can be
// looked up by name.
QTimer* MakeTimer(QObject* parent, const char* name, int interval, bool singleShot)
{
    auto* t = new QTimer(parent);
    t->setObjectName(QString::fromLatin1(name));
    t->setInterval(interval);
    t->setSingleShot(singleShot);
    return t;
}
} // namespace

// Without the engine, LinphoneControl1 and PortConflict stay null, so the methods below test them
// before use; the three timers are built in either case.
TSipDesk::TSipDesk(bool withEngine, QObject* parent)
    : QObject(parent), LinphoneControl1(withEngine ? new TLinphoneControl(this) : nullptr),
      PortConflict(withEngine ? new TSipPortConflict(this) : nullptr),
      SIPcontrolTimer(MakeTimer(this, "SIPcontrolTimer", 5000, true)),
      SIPInitializationTimer(MakeTimer(this, "SIPInitializationTimer", 2000, true)),
      TimeBeforeCall_Timer(MakeTimer(this, "TimeBeforeCall_Timer", 10000, false))
{
    connect(SIPcontrolTimer, &QTimer::timeout, this, &TSipDesk::SIPcontrolTimerTimer);
    // Fires once, 2 s after CheckSIPMode starts it in SIP server mode, and sends the registration.
    connect(SIPInitializationTimer, &QTimer::timeout, this, [this] {
        SIPInitializationTimer->stop();
        SIPRegister();
    });
    connect(TimeBeforeCall_Timer, &QTimer::timeout, this, [this] {
        // The repeating 10 s timer is started here at construction, not in Start, so panel 1's
        // value reaches linphonec even before the window is up; a tick does nothing without an
        // engine or a provider.
        if (LinphoneControl1 && TimeBeforeCall)
            LinphoneControl1->SetTimeBeforeCall(TimeBeforeCall());
    });
    TimeBeforeCall_Timer->start();
    // Without an engine the callbacks and connections to linphonec below are never set up.
    if (!LinphoneControl1)
        return;

    // Where linphonec listens is read from the settings each time it is started (a change in the dialog takes
    // effect at its next start).
    LinphoneControl1->ListenPlace = [] {
        // The settings are read when the lambda runs, not when it is built, so each start of
        // linphonec sees the current address and port.
        return LinphoneListen{CurrentSettings().sipLocalAddress, CurrentSettings().sipLocalPort};
    };
    LinphoneControl1->LogEvent = [this](const QString& line) {
        if (Log)
            Log(line);
    };
    PortConflict->OwnPid = [this] { return LinphoneControl1->LinphonePid(); };
    // The caller's name is the first panel whose station the line names; it is an empty string
    // when no panel is named or no StationName is set.
    LinphoneControl1->CallerName = [this](const QByteArray& line) {
        const std::vector<int> named = PanelsNamedInCall(line, Stations());
        return named.empty() || !StationName ? QString() : StationName(named.front());
    };
    LinphoneControl1->CallJournal().Finished = [this](const CallRecord& call) { CallJournalFinished(call); };

    connect(LinphoneControl1, &TLinphoneControl::OnInitializationSuccesful, this,
            [this] { Q_EMIT viewLine(QStringLiteral("linphone initialization successful.")); });
    connect(LinphoneControl1, &TLinphoneControl::OnIncomingCall, this, &TSipDesk::incomingCall);
    connect(LinphoneControl1, &TLinphoneControl::OnIncomingCallAcepted, this, &TSipDesk::IncomingCallAcepted);
    connect(LinphoneControl1, &TLinphoneControl::OnError, this, &TSipDesk::LinphoneError);
    connect(LinphoneControl1, &TLinphoneControl::OnSIPEvent, this, [this](const QByteArray& S) {
        if (S.contains("failed") && Log)
            Log(QStringLiteral("s"));
    });
}

// Picks the panel for CallFinished and ends the recordings of an answered call. Example: a line
// naming panels 0 and 2 gives index 0, AnsweredCallEnded(0) and (2). An outgoing call naming no
// panel, after panel 3 dialled, gives index 3 and AnsweredCallEnded(3).
void TSipDesk::CallJournalFinished(const CallRecord& call)
{
    const std::vector<int> named = PanelsNamedInCall(call.line, Stations());
    int index = named.empty() ? -1 : named.front();
    if (index < 0 && call.direction == CallRecord::Direction::Outgoing)
        index = LastDialledPanel();
    if (call.outcome == CallRecord::Outcome::Answered && AnsweredCallEnded) {
        for (int i : named.empty() && index >= 0 ? std::vector<int>{index} : named)
            AnsweredCallEnded(i);
    }
    if (CallFinished)
        CallFinished(call, index);
}

// Only arms the single-shot 5 s port check; the registration timer is started by CheckSIPMode.
void TSipDesk::Start()
{
    SIPcontrolTimer->start();
}

// The port check looks where the running linphonec was told to listen.
void TSipDesk::AimPortConflict()
{
    const LinphoneListen place = LinphoneControl1->ListeningAt();
    PortConflict->LocalAddress = place.Address;
    PortConflict->Port = place.Port;
}

void TSipDesk::CheckSIPMode()
{
    // Only phoneConnection 1 selects SIP server mode; modeChanged is emitted for either mode.
    SipMode = CurrentSettings().phoneConnection == 1;
    if (SipMode)
        SIPInitializationTimer->start();
    Q_EMIT modeChanged(SipMode);
}

void TSipDesk::SIPRegister()
{
    if (!LinphoneControl1)
        return;
    const QelSettings& s = CurrentSettings();
    LinphoneControl1->PSendCommandToLinphone(
        RegisterCommand(s.myIdentity, s.sipServerAdress, s.sipProxyAdress, s.myPassword));
}

void TSipDesk::Unregister()
{
    if (LinphoneControl1)
        LinphoneControl1->PSendCommandToLinphone("unregister");
}

void TSipDesk::SetCallPrefix(const QString& prefix)
{
    if (LinphoneControl1)
        LinphoneControl1->SetCallPrefix(prefix);
}

void TSipDesk::SIPcontrolTimerTimer()
{
    // The timer is single-shot; without an engine PortConflict is null and no check runs.
    SIPcontrolTimer->stop();
    if (PortConflict) {
        AimPortConflict();
        PortConflict->CheckSIPPortCollision(true);
    }
}

void TSipDesk::CallButtonClick(int index, const QString& sipNumber, const QString& guardIP)
{
    // Out-of-range indexes are dropped before lastDialledPanel_ is set, so LastDialledPanel stays
    // -1 or 0..3.
    if (!LinphoneControl1 || index < 0 || index > 3)
        return;
    // Stored before dialling so CallJournalFinished can fall back to it when an outgoing call's
    // line names no station.
    lastDialledPanel_ = index;
    // A click while no call runs dials: what the station records from now on belongs to this call.
    if (CallBegins && !LinphoneControl1->OutCallInProcess() && !LinphoneControl1->InCallInProcess())
        CallBegins(index);
    // Server mode dials the SIP number; otherwise the station's address is dialled, cut to its
    // first 255 bytes.
    if (SipMode)
        LinphoneControl1->SetSIPaddres(sipNumber.toLocal8Bit());
    else
        LinphoneControl1->SetVratnikIP(guardIP.toLocal8Bit().left(255));
    LinphoneControl1->CallButtonClick();
}

void TSipDesk::IncomingCallAcepted(const QByteArray& announcement)
{
    // An exception from the panel callbacks is logged here instead of leaving the slot.
    try {
        if (!Stations)
            return;
        // Each panel the announcement names gets both callbacks in panel order; a call naming no
        // panel changes nothing.
        for (int index : PanelsNamedInCall(announcement, Stations())) {
            if (CallBegins)
                CallBegins(index);
            if (IncomingCallOnPanel)
                IncomingCallOnPanel(index);
        }
    } catch (...) {
        if (Log)
            Log(QStringLiteral("ERROR incoming call accepted: ") + CurrentExceptionText());
    }
}

void TSipDesk::LinphoneError(const QByteArray& text)
{
    // Aimed first so the error text is matched against the port the running linphonec was given.
    AimPortConflict();
    if (IsSipPortErrorText(text, PortConflict->Port))
        PortConflict->CheckSIPPortCollision(false);
}

bool TSipDesk::RingTimerActive() const
{
    return LinphoneControl1 && LinphoneControl1->RingTimer->isActive();
}

void TSipDesk::OnRingTimer()
{
    if (LinphoneControl1)
        LinphoneControl1->OnRingTimer();
}

void TSipDesk::StopTimers()
{
    for (QTimer* t : {SIPcontrolTimer, SIPInitializationTimer, TimeBeforeCall_Timer})
        t->stop();
}

void TSipDesk::ShutDown()
{
    if (!LinphoneControl1)
        return;
    // Cleared before shutting down, so lines linphonec reports while ending no longer reach Log.
    LinphoneControl1->LogEvent = nullptr;
    // linphonec is ended now, beside the writers that finish their files.
    LinphoneControl1->ShutDown();
}
