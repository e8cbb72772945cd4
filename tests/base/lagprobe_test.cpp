// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/LagProbe.h"

#include "tests/common/TestSupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Runs the event loop for ms, with the thread held busy for holdMs once after 50 ms.
void RunLoop(int ms, int holdMs)
{
    QEventLoop loop;
    if (holdMs > 0)
        QTimer::singleShot(50, [holdMs] { std::this_thread::sleep_for(std::chrono::milliseconds(holdMs)); });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST(LagProbeTest, HeldThreadIsReportedWithItsLagAndInTheSummary)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/lag.txt";
    const std::int64_t before = TLagProbe::MonotonicMs();
    {
        // The probe lives only in this block. The file is read after the block, so its lines, the
        // summary included, must be on disk once the probe is destroyed.
        TLagProbe probe(path, 10);
        RunLoop(400, 300);
        // A 300 ms hold must show as at least 250 ms, which leaves room for timer slack.
        EXPECT_GE(probe.WorstLagMs(), 250);
    }
    const QString text = QString::fromUtf8(testsupport::ReadFile(path));
    const auto lag = QRegularExpression(R"(\nlag (\d+) ms at (\d+)\n)").match(text);
    ASSERT_TRUE(lag.hasMatch()) << text.toStdString();
    EXPECT_GE(lag.captured(1).toLongLong(), 250);
    // The "at" value is on the MonotonicMs clock, and the hold ends at least 50 + 300 ms after
    // `before`.
    EXPECT_GE(lag.captured(2).toLongLong(), before + 300);
    const auto summary =
        QRegularExpression(
            R"(\nsummary worst (\d+) ms at \d+, stalls of 50 ms or more (\d+) totalling (\d+) ms)")
            .match(text);
    ASSERT_TRUE(summary.hasMatch()) << text.toStdString();
    EXPECT_EQ(summary.captured(1), lag.captured(1));
    EXPECT_GE(summary.captured(2).toInt(), 1);
    // The total of all stalls of 50 ms or more cannot be less than the worst single one.
    EXPECT_GE(summary.captured(3).toLongLong(), summary.captured(1).toLongLong());
}

TEST(LagProbeTest, NoFileNoProbe)
{
    // With the variable unset, no probe is made; set to a file path, one is. It is unset again at
    // the end so later tests start from a clean environment.
    qunsetenv("QELPANEL_LAG_PROBE");
    EXPECT_EQ(TLagProbe::FromEnvironment(), nullptr);
    QTemporaryDir dir;
    qputenv("QELPANEL_LAG_PROBE", (dir.path() + "/p.txt").toUtf8());
    EXPECT_NE(TLagProbe::FromEnvironment(), nullptr);
    qunsetenv("QELPANEL_LAG_PROBE");
}

} // namespace
