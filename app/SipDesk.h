// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/SipWiring.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QTimer;
class TLinphoneControl;
struct CallRecord;
class TSipPortConflict;

// The program's telephony without a window: linphonec (TLinphoneControl), registration at the SIP server,
// the search for a program that holds the SIP port, the panels' call buttons and which panels an accepted
// call belongs to. The main window shows what it reports (the mode, a line in the view, the window brought
// up for a call). GUI thread only.
class TSipDesk : public QObject
{
    Q_OBJECT
public:
    // withEngine false: no linphonec (tests of the window alone); the mode and its timers still work.
    explicit TSipDesk(bool withEngine, QObject* parent = nullptr);

    TLinphoneControl* const LinphoneControl1;
    TSipPortConflict* const PortConflict;
    // 5 s after start: the port check. 2 s after SIP server mode is chosen: the registration. Every 10 s:
    // panel 1's time before a call reaches linphonec.
    QTimer* const SIPcontrolTimer;
    QTimer* const SIPInitializationTimer;
    QTimer* const TimeBeforeCall_Timer;
    bool SipMode = false;

    // What the desk asks of the panels: each station's address and SIP number (panel order), panel 1's time
    // before a call.
    std::function<std::vector<StationIdentity>()> Stations;
    std::function<int()> TimeBeforeCall;
    // A call with the station of panel `index` begins: one accepted by an operator, or one dialled by the
    // panel's call button while no call runs.
    std::function<void(int index)> CallBegins;
    // An accepted incoming call names the station of panel `index`.
    std::function<void(int index)> IncomingCallOnPanel;
    // The name of the station of panel `index` as the panel shows it (the call question names the caller).
    std::function<QString(int index)> StationName;
    // An answered call with the station of panel `index` has ended: its recording ends, even when the
    // station never reports it.
    std::function<void(int index)> AnsweredCallEnded;
    // A call has ended with its outcome; index -1 when no panel's station took part (the line names the
    // caller).
    std::function<void(const CallRecord& call, int index)> CallFinished;
    // Log lines (the program's log).
    std::function<void(const QString&)> Log;

    // The window is up: the port check follows in 5 s.
    void Start();
    // Reads the connection setting: SIP server mode registers after 2 s; reports the mode.
    void CheckSIPMode();
    void SIPRegister();
    void Unregister();
    void SetCallPrefix(const QString& prefix);
    // The call button of panel index (0..3): dials its station's SIP number (server mode) or address.
    void CallButtonClick(int index, const QString& sipNumber, const QString& guardIP);
    // The panel that dialled last (-1: none): an outgoing call's line may not name its station.
    int LastDialledPanel() const { return lastDialledPanel_; }
    // Whether the unanswered-call timer runs; its action (the question goes, the call is declined).
    bool RingTimerActive() const;
    void OnRingTimer();
    void StopTimers();
    // linphonec is ended (un-REGISTER first when registered), without waiting.
    void ShutDown();

Q_SIGNALS:
    void modeChanged(bool sipMode);
    // A call comes in: the window comes up, whatever the pop-up setting says.
    void incomingCall();
    // A line for the log view only (no time stamp, not into the file).
    void viewLine(const QString& line);

private:
    void AimPortConflict();
    void SIPcontrolTimerTimer();
    void IncomingCallAcepted(const QByteArray& announcement);
    void LinphoneError(const QByteArray& text);
    void CallJournalFinished(const CallRecord& call);
    int lastDialledPanel_ = -1;
};
