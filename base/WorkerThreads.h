#pragma once

#include <functional>

// The threads of the panels' workers. A worker is stopped through its own flag and nobody waits for it
// while the program runs; its thread is joined once it has ended (when the next worker starts), and at
// application exit every worker still running is told to stop and joined, so no worker outlives the
// objects it reports to.

// Runs body on a new thread. stop asks the worker to end; it is called only at exit.
void StartWorkerThread(std::function<void()> body, std::function<void()> stop);

// Asks every running worker to stop and waits until all have ended. Called at application exit; tests call
// it so that no worker outlives the objects of one test.
void StopAndJoinAllWorkers();

// The number of worker threads that have not yet ended.
int RunningWorkerCount();
