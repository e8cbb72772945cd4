// SPDX-License-Identifier: GPL-3.0-or-later
// The back-off of a station's channel: the pause before each attempt and the rule that logs a repeated
// failure once, with its count when it changes or clears.
#include "base/FailureBackoff.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

TEST(FailureBackoff, PauseGrowsWithFailuresInARowUpTo30Seconds)
{
    const std::pair<int, int> cases[] = {{0, 0},     {1, 1000},  {2, 2000},  {3, 5000},
                                         {4, 10000}, {5, 30000}, {6, 30000}, {1000, 30000}};
    for (const auto& [failures, ms] : cases)
        EXPECT_EQ(TFailureBackoff::DelayMs(failures), ms) << failures;
}

// One step of a channel's life: what the worker reports, and what must come out.
struct Step
{
    enum Kind
    {
        Begin,
        Fail,
        Succeed,
        Reset
    } kind;
    QString text;       // the failure's text
    QStringList lines;  // lines to log
    int pauseMs = 0;    // Begin: the pause returned
    bool quiet = false; // after the step
};

TEST(FailureBackoff, LogsARepeatedFailureOncePerChangeAndCountsItWhenItClears)
{
    const QString e401 = "EVENTS: ERROR HTTP: HTTP/1.1 401 Unauthorized";
    const QString e404 = "EVENTS: ERROR HTTP: HTTP/1.1 404 Not Found";
    const std::vector<Step> steps = {
        {Step::Begin, {}, {}, 0, false},
        {Step::Fail, e401, {e401}, 0, false}, // the first failure is logged, its attempt was not quiet
        {Step::Begin, {}, {}, 1000, true},
        {Step::Fail, e401, {}, 0, true}, // the same again: nothing
        {Step::Begin, {}, {}, 2000, true},
        {Step::Fail, e401, {}, 0, true},
        {Step::Begin, {}, {}, 5000, true},
        {Step::Fail, e404, {e401 + " (3 times)", e404}, 0, true}, // a new text: the old one's count, then it
        {Step::Begin, {}, {}, 10000, true},
        {Step::Fail, e404, {}, 0, true},
        {Step::Begin, {}, {}, 30000, true},
        {Step::Fail, e404, {}, 0, true},
        {Step::Begin, {}, {}, 30000, true},
        {Step::Succeed, {}, {e404 + " (3 times), the station answers again"}, 0, false},
        {Step::Begin, {}, {}, 0, false},   // well again: no pause, routine lines again
        {Step::Succeed, {}, {}, 0, false}, // success without failures says nothing
        {Step::Fail, e404, {e404}, 0, false},
        {Step::Begin, {}, {}, 1000, true},
        {Step::Succeed, {}, {e404 + " (once), the station answers again"}, 0, false},
        {Step::Fail, e401, {e401}, 0, false},
        {Step::Fail, e401, {}, 0, false},
        {Step::Reset, {}, {e401 + " (2 times)"}, 0, false}, // the station came back: counted, no claim
        {Step::Begin, {}, {}, 0, false},
        {Step::Fail, e401, {e401}, 0, false},
        {Step::Reset, {}, {}, 0, false}, // a single failure was logged already
        {Step::Begin, {}, {}, 0, false},
    };
    TFailureBackoff b;
    const TFailureBackoff::Clock::time_point t0{};
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        switch (s.kind) {
        case Step::Begin:
            EXPECT_EQ(b.BeginAttempt(t0), s.pauseMs);
            break;
        case Step::Fail:
            EXPECT_EQ(b.Failed(s.text, t0), s.lines);
            break;
        case Step::Succeed:
            EXPECT_EQ(b.Succeeded(), s.lines);
            break;
        case Step::Reset:
            EXPECT_EQ(b.Reset(), s.lines);
            break;
        }
        EXPECT_EQ(b.Quiet(), s.quiet);
    }
}

TEST(FailureBackoff, AWorkerThatReplacesAWaitingOneWaitsOnlyWhatIsLeft)
{
    using namespace std::chrono_literals;
    TFailureBackoff b;
    const TFailureBackoff::Clock::time_point t0{};
    for (int i = 0; i < 5; ++i)
        b.Failed("x", t0);
    const std::pair<std::chrono::milliseconds, int> cases[] = {
        {0ms, 30000}, {1ms, 29999}, {12500ms, 17500}, {30000ms, 0}, {90000ms, 0}};
    for (const auto& [later, pause] : cases)
        EXPECT_EQ(b.BeginAttempt(t0 + later), pause) << later.count();
}

TEST(FailureBackoff, AFailingStationCostsAFewLinesAnHour)
{
    // A station refusing the same way for an hour, asked at the pace of the back-off.
    TFailureBackoff b;
    TFailureBackoff::Clock::time_point now{};
    int lines = 0;
    int attempts = 0;
    while (now < TFailureBackoff::Clock::time_point{} + std::chrono::hours(1)) {
        now += std::chrono::milliseconds(b.BeginAttempt(now));
        lines += int(b.Failed("MJPEG: ERROR HTTP: HTTP/1.1 500 Internal Server Error", now).size());
        ++attempts;
    }
    EXPECT_EQ(lines, 1);
    EXPECT_GE(attempts, 3600 / 30);
    EXPECT_LE(attempts, 3600 / 30 + 5);
}

TEST(FailureBackoff, HttpRefusalNamesTheStatusLineOfAnErrorAnswer)
{
    const std::pair<QByteArray, std::optional<QString>> cases[] = {
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
        {"HTTP/1.1 404 Not Found\r\n\r\nNot Found\r\n", "HTTP/1.1 404 Not Found"},
        {"HTTP/1.0 500 Internal Server Error\nx", "HTTP/1.0 500 Internal Server Error"},
        {"HTTP/1.1 200 OK\r\n\r\n[setting]", std::nullopt},
        {"HTTP/1.1 204 No Content\r\n\r\n", std::nullopt},
        {"--tojekonec\r\nContent-Type: image/jpeg\r\n", std::nullopt},
        {"HTTP/1.1", std::nullopt},
        {"", std::nullopt},
        {"HTTP/1.1 403 \x01\xff" + QByteArray(300, 'x'), "HTTP/1.1 403 ??" + QString(185, 'x')},
    };
    for (const auto& [answer, refusal] : cases)
        EXPECT_EQ(TFailureBackoff::HttpRefusal(answer), refusal) << answer.toStdString();
}

} // namespace
