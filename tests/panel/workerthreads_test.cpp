// The registry of panel worker threads at process exit (stop-and-join: reachability_test).
#include "base/WorkerThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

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
