// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>

// What closing the program does, carried out by the main window (TForm2 hands its widgets, timers and
// signals to these steps); tests record them.
class TCloseEffects
{
public:
    virtual ~TCloseEffects() = default;
    // At the close request, while the event loop still runs.
    virtual void StopTimers() = 0;   // nothing new starts: no station restart, no SIP step
    virtual void EndOpenCalls() = 0; // calls ringing or connected end now: their history rows, outcome so far
    virtual void HandOverRecording(int panel) = 0; // a call still recorded goes to an AVI writer (0..3)
    virtual void StopSipEngine() = 0;  // linphonec: its log lines stop, un-REGISTER and "quit" on a worker
    virtual void DetachPanelLog() = 0; // the stations' lines go nowhere from now on
    virtual void CloseModals() = 0;    // open dialogs and boxes are asked to close (closeRequested)
    virtual void HideTrayIcon() = 0;
    virtual void EndEventLoop() = 0; // the window goes from the screen at once (closed)
    // After the event loop has ended.
    virtual void FinishWriters(int boundMs) = 0; // running AVI writers finish (or remove their file)
    virtual void DeliverSavedFiles() = 0;        // files saved during the exit reach their calls' rows
    virtual void WriteStopBanner() = 0;          // "", "*************  STOP  *******************", ""
    virtual void FlushHistory() = 0;             // the history's writer ends once it has written all
};

// The order of a close, without a window. A close request acts at once and never waits: the window goes,
// and whatever needs time (writers, linphonec, workers) is waited for within bounds after the event loop
// (Finish; the program then stops and joins its workers, main.cpp). A request that arrives while a modal
// box runs its own event loop comes the same way (CloseWhileModal); that loop ends with the application's.
class TClosePlan
{
public:
    // How long running AVI writers get to finish their files once the event loop has ended.
    static constexpr int kWriterWaitAtCloseMs = 2500;

    // What the window is doing when the close is asked for.
    struct Situation
    {
        bool sipEngine = false;          // a linphonec control exists
        bool openCalls = false;          // the engine follows a call that rings or is connected
        bool trayIconShown = false;      // the window is hidden in the tray
        std::array<bool, 4> recording{}; // panels whose call is being recorded
    };

    explicit TClosePlan(TCloseEffects& effects) : effects_(effects) {}

    // A close request. The first one stops what runs and hands recordings over; every one (a second close
    // by the desktop while the first is under way) takes the tray icon away and ends the event loop.
    void Request(const Situation& now);
    // After the event loop: nothing when no close was requested, and only once.
    void Finish();

    bool Closing() const { return closing_; }

private:
    TCloseEffects& effects_;
    bool closing_ = false;
    bool filesDue_ = false; // a recording or a call's file may still be saved after the event loop
    bool finished_ = false;
};
