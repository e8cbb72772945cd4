// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "base/StopFlag.h"
#include "panel/EchoProbe.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

// The reachability worker of one door panel: tests with an echo every four seconds whether its station
// answers, and reports each change ("1" reachable, "0" not) plus one final "0" when it ends.
//
// Use: auto p = TPingThread::Create(); fill iP, port, StateChangedEvent, LogEvent; p->Start();
//      ... p->endThread = true;   // nobody waits for it; it ends within about one echo time-out
class TPingThread : public std::enable_shared_from_this<TPingThread>
{
public:
    static constexpr int EchoTimeoutMs = 2000;
    static constexpr int PayloadSize = kEchoPayloadSize;
    static constexpr int Retries = 4;        // echoes after a first unanswered one
    static constexpr int RetryPauseMs = 200; // twice per retry

    static std::shared_ptr<TPingThread> Create() { return std::shared_ptr<TPingThread>(new TPingThread); }

    // Set before Start.
    QString iP;   // address to test (the panel's GuardIP)
    QString port; // the station's port, for the TCP-connect echo when no ICMP socket can be opened
    std::function<void(const QString&)> StateChangedEvent;
    LogFn LogEvent;
    // The probe to use; empty: the process-wide factory (CurrentEchoProbeFactory).
    EchoProbeFactory ProbeFactory;
    // The pause between two checks; it ends early when the stop flag is set.
    int CheckPauseMs = 4000;

    StopFlag endThread;

    // Starts the worker thread (once).
    void Start();
    bool Finished() const { return finished_.load(); }

    // The result of the latest check.
    bool State() const { return State_.load(); }

private:
    TPingThread() = default;
    void Execute();
    void Check(EchoProbe& probe);
    bool Echo(EchoProbe& probe);
    void Report(const QString& s);
    // Sleeps ms unless endThread is set meanwhile; false when it was.
    bool Sleep(int ms);

    std::atomic<bool> State_{false};
    bool laststate = false;
    bool lookupReported_ = false;
    std::atomic<bool> started_{false};
    std::atomic<bool> finished_{false};
};
