// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

#include <array>

// Keeps linphonec running: when it has ended, when it is started again (with a growing pause, so that a
// broken installation cannot spin), and when it counts as no longer answering. Times are milliseconds of
// one monotonic clock, given by the caller.
class TEngineSupervisor
{
public:
    static constexpr std::array<int, 4> kBackoffMs = {1000, 2000, 5000, 30000}; // the last one repeats
    static constexpr qint64 kStableMs = 60000;     // a run this long starts the pauses from the first again
    static constexpr qint64 kProbeAfterMs = 30000; // silence after which an empty line is sent
    static constexpr qint64 kHangMs = 20000;       // a line sent and no output this long: not answering

    void Started(qint64 now);
    // linphonec printed something at `at` (also on its error output).
    void Output(qint64 at);
    // A line was written to linphonec.
    void Sent(qint64 now);
    // linphonec has ended: the pause before the next start.
    int Ended(qint64 now);

    bool ShouldProbe(qint64 now) const;
    bool Hung(qint64 now) const;
    int Starts() const { return starts_; }

private:
    qint64 startedAt_ = 0;
    qint64 lastOutput_ = 0;
    qint64 lastSent_ = 0;
    qint64 unansweredSince_ = -1; // the first line sent since the last output; -1: none
    int failures_ = 0;            // ends in a row, each after a short run
    int starts_ = 0;
};
