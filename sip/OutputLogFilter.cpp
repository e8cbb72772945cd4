// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/OutputLogFilter.h"

namespace {

const QByteArray kPrompt = "linphonec> ";
const QByteArray kPoll = "status register";
const QByteArray kAnswer = "registered";

// Drops one trailing CR and then every leading prompt, so "linphonec> linphonec> status
// register\r" compares equal to kPoll.
QByteArray withoutPrompts(QByteArray line)
{
    if (line.endsWith('\r'))
        line.chop(1);
    while (line.startsWith(kPrompt))
        line.remove(0, kPrompt.size());
    return line;
}

// The start of a line that could become the poll's echo or answer once the rest arrives.
bool mayBecomePollLine(const QByteArray& start)
{
    // True for "regi" (the start of kAnswer) and for "registered ..." without its line end yet.
    // Such a tail is held back so the whole line can be compared. The 256-byte cap bounds what
    // carry_ can hold.
    return !start.isEmpty() && start.size() < 256 &&
           (kPoll.startsWith(start) || kAnswer.startsWith(start) || start.startsWith(kAnswer));
}

} // namespace

QByteArray TOutputLogFilter::keepWithinBudget(const QByteArray& segment, bool endsLine)
{
    // Example: with lineBytes_ at 65530 and a 10-byte segment that ends its line, allowed is 6.
    // Six bytes are kept plus '\n', so the next log line starts cleanly, and the count restarts at
    // 0.
    const qsizetype allowed = qMax<qsizetype>(0, kLineBudget - lineBytes_);
    QByteArray kept = segment.left(allowed);
    if (endsLine) {
        if (kept.size() < segment.size())
            kept += '\n';
        lineBytes_ = 0;
    } else {
        lineBytes_ += segment.size();
    }
    return kept;
}

QByteArray TOutputLogFilter::Filter(const QByteArray& piece)
{
    // A line cut across pieces is judged only once it is whole.
    const QByteArray text = carry_ + piece;
    carry_.clear();
    QByteArray out;
    qsizetype from = 0;
    for (qsizetype lf = text.indexOf('\n'); lf >= 0; from = lf + 1, lf = text.indexOf('\n', from)) {
        const QByteArray line = text.mid(from, lf + 1 - from);
        const QByteArray bare = withoutPrompts(line.chopped(1));
        if (bare.isEmpty() || bare == kPoll) {
            lineBytes_ = 0;
            continue;
        }
        // Any answer line ends the budget count; an answer equal to the last one logged is
        // dropped.
        if (bare.startsWith(kAnswer)) {
            lineBytes_ = 0;
            if (bare == lastAnswer_)
                continue;
            lastAnswer_ = bare;
        }
        out += keepWithinBudget(line, true);
    }
    const QByteArray tail = text.mid(from);
    const QByteArray bareTail = withoutPrompts(tail);
    // A tail is held only while nothing of its line has been logged; once part went out, the rest
    // follows under the budget.
    if (mayBecomePollLine(bareTail) && lineBytes_ == 0)
        carry_ = tail;
    else if (!bareTail.isEmpty())
        out += keepWithinBudget(tail, false);
    // Output that is only prompts and white space counts as nothing to log.
    return withoutPrompts(out).trimmed().isEmpty() ? QByteArray() : out;
}
