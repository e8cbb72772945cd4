// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/EngineSupervisor.h"

#include <algorithm>

void TEngineSupervisor::Started(qint64 now)
{
    // Counting the start as both output and a send keeps any probe from firing within
    // kProbeAfterMs of a start.
    startedAt_ = lastOutput_ = lastSent_ = now;
    unansweredSince_ = -1;
    ++starts_;
}

void TEngineSupervisor::Output(qint64 at)
{
    lastOutput_ = std::max(lastOutput_, at);
    // Only output at or after the first unanswered send clears it. An older timestamp does not.
    if (unansweredSince_ >= 0 && at >= unansweredSince_)
        unansweredSince_ = -1;
}

void TEngineSupervisor::Sent(qint64 now)
{
    lastSent_ = now;
    // Only the first unanswered send is kept, so repeated probes cannot push the hang deadline
    // back.
    if (unansweredSince_ < 0)
        unansweredSince_ = now;
}

int TEngineSupervisor::Ended(qint64 now)
{
    if (now - startedAt_ >= kStableMs)
        failures_ = 0;
    // After runs shorter than kStableMs, the pauses go 1000, 2000, 5000, and then 30000 ms for
    // each further end.
    const int delay = kBackoffMs[size_t(std::min<int>(failures_, int(kBackoffMs.size()) - 1))];
    ++failures_;
    return delay;
}

bool TEngineSupervisor::ShouldProbe(qint64 now) const
{
    return unansweredSince_ < 0 && now - std::max(lastOutput_, lastSent_) >= kProbeAfterMs;
}

bool TEngineSupervisor::Hung(qint64 now) const
{
    return unansweredSince_ >= 0 && now - unansweredSince_ >= kHangMs;
}
