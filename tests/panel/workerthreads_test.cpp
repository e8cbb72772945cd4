// SPDX-License-Identifier: GPL-3.0-or-later
// The worker kit: stopping and joining workers within a bound, groups, and a process exit while a
// worker runs (stop-and-join of the reachability workers: reachability_test).
#include "base/StopFlag.h"
#include "base/WorkerThreads.h"
#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::WaitFor;

// Qt ends the process with exit() from its display thread when the display connection breaks; a
// worker still running then must not turn that into an abort.
TEST(WorkerThreadsDeathTest, ExitWhileAWorkerRunsIsAnOrdinaryExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto stop = std::make_shared<std::atomic<bool>>(false);
            StartWorkerThread(
                [stop] {
                    while (!stop->load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                },
                [stop] { stop->store(true); });
            std::thread([] { std::exit(3); }).join();
        },
        ::testing::ExitedWithCode(3), "");
}

qint64 ElapsedMs(const std::chrono::steady_clock::time_point& since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

// Workers blocked in a read on a station that never answers are woken by their stop functions (a shutdown
// of their socket) and joined well within the bound.
TEST(WorkerThreads, StopAndJoinWakesWorkersBlockedInSocketReads)
{
    testsupport::LoopbackListener server;
    ASSERT_TRUE(server.ok());
    constexpr int kWorkers = 3;
    struct Reader
    {
        int fd = -1;
        std::atomic<bool> reading{false};
        std::atomic<qint64> received{-2};
    };
    std::array<Reader, kWorkers> readers;
    for (Reader& r : readers) {
        r.fd = server.Connect();
        ASSERT_GE(r.fd, 0);
        StartWorkerThread(
            [&r] {
                char byte;
                r.reading = true;
                r.received = ::recv(r.fd, &byte, 1, 0);
            },
            [&r] { ::shutdown(r.fd, SHUT_RDWR); }, "silent-read");
    }
    ASSERT_TRUE(WaitFor(
        [&] { return std::ranges::all_of(readers, [](const Reader& r) { return r.reading.load(); }); },
        2000));
    // Still blocked: the server sends nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(RunningWorkerCount("silent-read"), kWorkers);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(StopAndJoinAllWorkers(kWorkerStopBoundMs));
    EXPECT_LT(ElapsedMs(start), kWorkerStopBoundMs);
    EXPECT_EQ(RunningWorkerCount(), 0);
    for (Reader& r : readers) {
        EXPECT_EQ(r.received.load(), 0); // the read returned because of the shutdown, not data
        ::close(r.fd);
    }
}

// Joining one group waits for that group only; a worker that ended by itself is joined without a stop.
TEST(WorkerThreads, JoinWorkersJoinsTheGroupsWorkersThatEndByThemselves)
{
    StopFlag otherStop;
    std::atomic<bool> otherStopped{false};
    StartWorkerThread(
        [&] {
            otherStop.WaitFor(60000);
            otherStopped = true;
        },
        [&] { otherStop = true; }, "other");
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i)
        StartWorkerThread(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ++ran;
            },
            [] { ADD_FAILURE() << "a worker that ends by itself is never told to stop"; }, "short");

    EXPECT_TRUE(JoinWorkers("short", kWorkerStopBoundMs));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(RunningWorkerCount("short"), 0);
    EXPECT_EQ(RunningWorkerCount("other"), 1);
    EXPECT_FALSE(otherStopped.load());
    // The other group is still running: waiting for it without a stop gives up after the wait.
    EXPECT_FALSE(JoinWorkers("other", 50));
    EXPECT_TRUE(StopAndJoinWorkers("other"));
    EXPECT_TRUE(otherStopped.load());
}

// A worker that does not end within the bound never holds the caller longer than the bound: it is left
// behind, still counted as running, and joined once it has ended.
TEST(WorkerThreads, AWorkerThatIgnoresItsStopIsLeftBehindAfterTheBound)
{
    StopFlag release;
    std::atomic<int> stopCalls{0};
    StartWorkerThread([&] { release.WaitFor(60000); }, [&] { ++stopCalls; }, "stubborn");
    constexpr int kBoundMs = 300;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(StopAndJoinWorkers("stubborn", kBoundMs));
    const qint64 waited = ElapsedMs(start);
    EXPECT_GE(waited, kBoundMs);
    EXPECT_LT(waited, kWorkerStopBoundMs);
    EXPECT_EQ(stopCalls.load(), 1);
    EXPECT_EQ(RunningWorkerCount("stubborn"), 1);

    release = true;
    ASSERT_TRUE(WaitFor([] { return RunningWorkerCount("stubborn") == 0; }, 2000));
    // Ended now: the next stop asks nothing of it and joins it.
    EXPECT_TRUE(StopAndJoinAllWorkers());
    EXPECT_EQ(stopCalls.load(), 1);
}

} // namespace
