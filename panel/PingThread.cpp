// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/PingThread.h"

#include "base/WorkerThreads.h"

#include <chrono>
#include <random>
#include <thread>

void TPingThread::Start()
{
    // exchange returns the earlier value, so only the first call starts a thread.
    if (started_.exchange(true))
        return;
    auto self = shared_from_this();
    // Both lambdas hold a shared pointer, keeping the object alive until the thread ends even
    // after its owner drops it; the second one sets the stop flag.
    StartWorkerThread([self] { self->Execute(); }, [self] { self->endThread = true; }, "ping");
}

bool TPingThread::Sleep(int ms)
{
    // WaitFor is true when the flag was set, so the result is true only when the full pause
    // passed.
    return !endThread.WaitFor(ms);
}

bool TPingThread::Echo(EchoProbe& probe)
{
    // The stop flag goes to the probe so an echo can end before its time-out.
    return probe.Echo(EchoTimeoutMs, endThread.atomic());
}

void TPingThread::Report(const QString& s)
{
    if (StateChangedEvent)
        StateChangedEvent(s);
}

void TPingThread::Check(EchoProbe& probe)
{
    bool state = false;
    try {
        State_ = false;
        state = Echo(probe);
        // Only unanswered echoes are repeated: one answer makes the station reachable, five misses in a
        // row make it unreachable.
        for (int i = 0; i < Retries && !state; ++i) {
            // Two pauses with a stop check between them; with every echo timing out, one check of
            // an unreachable station lasts about 5 × 2000 + 4 × 400 = 11600 ms.
            Sleep(RetryPauseMs);
            if (endThread.load())
                break;
            Sleep(RetryPauseMs);
            state = Echo(probe);
        }
    } catch (...) {
        if (LogEvent)
            LogEvent(QStringLiteral("PING: ERROR check: ") + CurrentExceptionText());
        // After an exception the previous state stands, so no change is reported.
        state = laststate;
    }
    // A check cut short by the stop flag proves nothing; the final "0" follows anyway.
    if (endThread.load())
        state = laststate;
    // Told once per worker: a station given by a name that is not found is unreachable for that reason.
    if (!state && !endThread.load() && !probe.AddressKnown() && !lookupReported_) {
        lookupReported_ = true;
        if (LogEvent)
            LogEvent(QStringLiteral("PING: ERROR the address of ") + iP + QStringLiteral(" was not found"));
    }
    State_ = state;
    // Only a change is reported; repeated equal results stay silent.
    if (state != laststate) {
        laststate = state;
        Report(state ? QStringLiteral("1") : QStringLiteral("0"));
    }
}

void TPingThread::Execute()
{
    try {
        laststate = false;
        State_ = false;
        QString fallbackReason;
        // The factory may fill fallbackReason when it returns a TCP-connect probe instead of ICMP.
        const EchoProbeFactory factory = ProbeFactory ? ProbeFactory : CurrentEchoProbeFactory();
        std::unique_ptr<EchoProbe> probe = factory(iP, port, &fallbackReason);
        if (probe && probe->method() == EchoProbe::Method::TcpConnect && LogEvent)
            LogEvent(QStringLiteral("PING: no ICMP echo available (") + fallbackReason +
                     QStringLiteral("); a TCP connect to port ") + port +
                     QStringLiteral(" of the station counts as its echo"));
        if (probe) {
            std::random_device rd;
            // A random start delay of 500 to 999 ms spreads the first checks of several panels.
            Sleep(500 + int(std::uniform_int_distribution<int>(0, 499)(rd)));
            if (!endThread.load())
                Check(*probe);
            while (!endThread.load()) {
                // A pause cut short by the stop flag skips the check and leaves the loop.
                if (Sleep(CheckPauseMs))
                    Check(*probe);
            }
        }
        // Sent on every exit path, including when no probe could be made.
        Report(QStringLiteral("0"));
        probe.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } catch (...) {
        if (LogEvent)
            LogEvent(QStringLiteral("PING: ERROR ") + CurrentExceptionText());
    }
    // Set even after an exception, so Finished() becomes true in every case.
    finished_ = true;
}
