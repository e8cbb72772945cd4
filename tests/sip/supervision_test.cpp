// SPDX-License-Identifier: GPL-3.0-or-later
// What of linphonec's output is logged, and when linphonec is started again: tables of cases.
#include "sip/EngineSupervisor.h"
#include "sip/OutputLogFilter.h"

#include <gtest/gtest.h>

#include <QList>

namespace {

TEST(OutputLogFilter, PollsAreLoggedOnlyWhenTheirAnswerChanges)
{
    const QByteArray registered = "registered, identity=sip:101@127.0.0.1:5070 duration=3600\n";
    const struct
    {
        QByteArray piece, logged;
    } steps[] = {
        {"Warning: video is disabled in linphonec, use -V or -C or -D to enable.\nlinphonec> ",
         "Warning: video is disabled in linphonec, use -V or -C or -D to enable.\n"},
        {"status register\nregistered=-1\nlinphonec> \nlinphonec> ", "registered=-1\n"},
        {"status register\nregistered=-1\nlinphonec> \nlinphonec> ", ""}, // the same answer
        {"status register\n" + registered + "linphonec> ", registered},
        {"status register\n" + registered + "linphonec> ", ""},
        // A poll cut into pieces: the start of its answer waits for the rest.
        {"status reg", ""},
        {"ister\nregis", ""},
        {"tered, identity=sip:101@127.0.0.1:5070 duration=3600\nlinphonec> ", ""},
        {"\nlinphonec> \nlinphonec> ", ""},                      // the answer to an empty probe line
        {"status register\nregistered=-1\n", "registered=-1\n"}, // lost
        {"linphonec> Receiving new incoming call from sip:a@127.0.0.1, assigned id 1\n",
         "linphonec> Receiving new incoming call from sip:a@127.0.0.1, assigned id 1\n"},
        {"status register\n" + registered, registered}, // back
        {"ports\nsip port = 5060\n", "ports\nsip port = 5060\n"},
    };
    TOutputLogFilter filter;
    for (const auto& s : steps)
        EXPECT_EQ(filter.Filter(s.piece), s.logged) << s.piece.constData();
}

TEST(OutputLogFilter, ALineWithoutEndIsLoggedUpToItsBudget)
{
    TOutputLogFilter filter;
    const QByteArray chunk(16 * 1024, 'x');
    qsizetype logged = 0;
    for (int i = 0; i < 10; ++i)
        logged += filter.Filter(chunk).size();
    EXPECT_EQ(logged, TOutputLogFilter::kLineBudget);
    EXPECT_EQ(filter.Filter("yy\nnext line\n"), "\nnext line\n");
}

TEST(EngineSupervisor, PausesBeforeEachStartGrowAndStartOverAfterALongRun)
{
    const struct
    {
        qint64 runMs; // how long the process ran before it ended
        int pauseMs;
    } runs[] = {
        {10, 1000}, {10, 2000}, {10, 5000}, {10, 30000}, {10, 30000}, {70000, 1000}, {500, 2000},
    };
    TEngineSupervisor s;
    qint64 now = 0;
    for (const auto& r : runs) {
        s.Started(now);
        now += r.runMs;
        const int pause = s.Ended(now);
        EXPECT_EQ(pause, r.pauseMs) << "after a run of " << r.runMs << " ms";
        now += pause;
    }
    EXPECT_EQ(s.Starts(), 7);
}

TEST(EngineSupervisor, ProbesWhenQuietAndCountsAnUnansweredLineAsHung)
{
    TEngineSupervisor s;
    s.Started(0);
    EXPECT_FALSE(s.ShouldProbe(29999));
    EXPECT_TRUE(s.ShouldProbe(30000));
    s.Sent(30000);
    EXPECT_FALSE(s.ShouldProbe(60000)) << "an answer is awaited";
    EXPECT_FALSE(s.Hung(49999));
    s.Output(30010);
    EXPECT_FALSE(s.Hung(60000));
    s.Sent(61000);
    s.Output(60500); // printed before the line was sent: no answer to it
    EXPECT_FALSE(s.Hung(80999));
    EXPECT_TRUE(s.Hung(81000));
}

} // namespace
