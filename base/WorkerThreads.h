// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string_view>

// The program's worker threads. Every worker runs through this kit: it is started with a stop function
// that makes it end soon (set its stop flag, shut down the socket or pipe it may be blocked on), nobody
// waits for it while the program runs, its thread is joined once it has ended (when the next worker
// starts), and at exit every worker still running is told to stop and joined within a bound. A worker
// that does not end within the bound is logged and left behind, so the exit never hangs; its thread
// object is kept, never destroyed while joinable.
//
// Workers belong to a group (a name; "" by default) so that one kind of worker can be waited for on its
// own, as the AVI writers are before the rest is stopped.

inline constexpr int kWorkerStopBoundMs = 2000;

// Runs body on a new thread. stop asks the worker to end; it may be called from any thread, and only
// while the worker has not ended.
void StartWorkerThread(std::function<void()> body, std::function<void()> stop, std::string_view group = {});

// Waits up to waitMs for the group's workers to end by themselves and joins those that did. True when no
// worker of the group runs any more.
bool JoinWorkers(std::string_view group, int waitMs);

// Asks the group's workers to stop and joins them within boundMs. True when all were joined; otherwise
// the workers left are logged.
bool StopAndJoinWorkers(std::string_view group, int boundMs = kWorkerStopBoundMs);

// The same for every worker of every group. Called at application exit; tests call it so that no worker
// outlives the objects of one test.
bool StopAndJoinAllWorkers(int boundMs = kWorkerStopBoundMs);

// The number of worker threads that have not yet ended (of one group).
int RunningWorkerCount();
int RunningWorkerCount(std::string_view group);
