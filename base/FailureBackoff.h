// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <QByteArray>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>

// The failures of one channel (events or video) of one station, kept across the workers that the station's
// supervisor starts one after the other. A station that refuses the channel (an HTTP error answer, a closed
// or refused connection) is then asked again only after a growing pause, and its repeated failure is
// logged once per change of its text: a misconfigured station costs a few log lines an hour, not a line
// per attempt.
//
// A worker calls BeginAttempt() before each connection and waits the pause it returns on its stop flag
// (so a stop wakes it at once), then Failed(text) or Succeeded() and logs the lines these return. While an
// attempt that began within a run of failures is under way, Quiet() is true and the routine lines of the
// attempt (start, request sent, state reports) are left out. Any thread.
class TFailureBackoff
{
public:
    // The pause before the next attempt after 1, 2, 3, 4, 5 or more failures in a row.
    static constexpr std::array<int, 5> kStepsMs{1000, 2000, 5000, 10000, 30000};
    static int DelayMs(int failuresInARow);

    using Clock = std::chrono::steady_clock;

    // The pause to wait before the attempt that begins now: what is left of the step after the last
    // failure (0 without failures), so a worker that replaces one still waiting does not start the pause
    // anew. The attempt is quiet when it follows a failure.
    int BeginAttempt(Clock::time_point now = Clock::now());
    bool Quiet() const;
    // One failed attempt with its text (the log line as it would be written); returns the lines to log:
    // the text when it differs from the previous failure's, after that one's count when it came more than
    // once.
    QStringList Failed(const QString& text, Clock::time_point now = Clock::now());
    // The channel works again; returns the line that closes a run of failures (with its count), if any.
    QStringList Succeeded();
    // Forgets the failures (the station came back or was set up anew), returning the closing line as
    // Succeeded() does, but without saying that the station answers.
    QStringList Reset();
    int Failures() const;

    // The status line (at most 200 characters, printable ASCII only) of an HTTP answer whose status is not
    // 2xx; nothing for a 2xx answer or bytes that are no HTTP answer.
    static std::optional<QString> HttpRefusal(const QByteArray& answer);

private:
    QStringList CloseRun(const QString& tail);

    mutable std::mutex mutex_;
    int failures_ = 0;
    Clock::time_point lastFailure_;
    QString lastText_;
    int repeats_ = 0;
    bool attemptQuiet_ = false;
};
