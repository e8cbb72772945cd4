// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// What of linphonec's output reaches the log. The status polls and the probes that check that linphonec
// still answers would write lines two or three times a minute: their echoes and bare prompts are left out,
// and a poll's answer is logged only when it differs from the one before. Of a line without a line end,
// at most kLineBudget bytes are logged.
class TOutputLogFilter
{
public:
    static constexpr qsizetype kLineBudget = 64 * 1024;

    // The part of one piece of output to log; empty: nothing to log.
    QByteArray Filter(const QByteArray& piece);

private:
    QByteArray keepWithinBudget(const QByteArray& segment, bool endsLine);

    QByteArray carry_;      // the start of a line that may still turn out to be a poll's
    QByteArray lastAnswer_; // the last answer to "status register" that was logged
    qsizetype lineBytes_ = 0;
};
