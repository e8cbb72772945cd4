// The registry of panel worker threads.
#include "panel/WorkerThreads.h"
#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

TEST(WorkerThreads, StopAndJoinEndsEveryRunningWorker)
{
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 3; ++i)
        StartWorkerThread(
            [stop] {
                while (!stop->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            },
            [stop] { stop->store(true); });
    EXPECT_EQ(RunningWorkerCount(), 3);
    StopAndJoinAllWorkers();
    EXPECT_EQ(RunningWorkerCount(), 0);
}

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
