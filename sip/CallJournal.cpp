// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/CallJournal.h"

#include "sip/LinphoneEvaluator.h"
#include "sip/LinphoneLines.h"

#include <QElapsedTimer>

#include <memory>
#include <utility>

using namespace linphonelines;

namespace {

// "Call <n> with <uri> connected." (the uri may hold anything, so only the frame is looked at).
bool isConnectedLine(const QByteArray& line, qint64* id)
{
    // Both ends of the frame are checked first, so text in the uri that looks like part of the
    // frame cannot confuse the parse of the id.
    if (!line.startsWith("Call ") || !line.endsWith(" connected."))
        return false;
    // Index 5 is just past "Call ". For "Call 3 with sip:a@b connected." the digits are "3", "
    // with " follows them, and the id is 3.
    qsizetype i = 5;
    const qsizetype start = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    // A line with no digits after "Call ", or with digits not followed by " with ", is not a
    // connected line.
    if (i == start || !line.mid(i).startsWith(" with "))
        return false;
    bool ok = false;
    *id = line.mid(start, i - start).toLongLong(&ok);
    return ok;
}

// Text that is not a whole number, the empty text included, gives -1. No open call has that id,
// because Observe stores only ids of 0 or more.
qint64 idOf(const QByteArray& text)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? n : -1;
}

} // namespace

TCallJournal::TCallJournal(std::function<qint64()> clockMs, std::function<QDateTime()> wallClock)
    : clock_(std::move(clockMs)), wall_(std::move(wallClock))
{
    // With no clock given, a QElapsedTimer is started here. The shared_ptr captured in the lambda
    // keeps it alive as long as clock_ lives.
    if (!clock_) {
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        clock_ = [timer] { return timer->elapsed(); };
    }
    if (!wall_)
        wall_ = [] { return QDateTime::currentDateTime(); };
}

qint64 TCallJournal::now() const
{
    return clock_();
}

CallRecord::Outcome TCallJournal::OutcomeOfRingingEnd(const QByteArray& endLine)
{
    // Trimming keeps a trailing CR or LF from defeating the suffix tests. Any other end line, such
    // as "ended (Not answered).", falls through to GaveUp.
    const QByteArray text = endLine.trimmed();
    if (text.endsWith(" error."))
        return CallRecord::Outcome::Unanswered;
    if (text.endsWith(" ended (No error)."))
        return CallRecord::Outcome::AnsweredElsewhere;
    return CallRecord::Outcome::GaveUp;
}

bool TCallJournal::TakenElsewhere(const QByteArray& endLine, qint64 msSinceAnswer)
{
    // A negative elapsed time never counts. "ended (No error)." 100 ms after the answer gives
    // true; at exactly 1000 ms it gives false, because the bound is strict.
    return msSinceAnswer >= 0 && msSinceAnswer < kTakenElsewhereMs &&
           endLine.trimmed().endsWith(" ended (No error).");
}

void TCallJournal::Observe(const QByteArray& line)
{
    qint64 id = 0;
    if (isIncomingCallLine(line) || line.startsWith("Establishing call id to")) {
        id = idOf(TLinphoneEvaluator::ExtractCallID(line));
        // A repeated announcement for an open id is ignored, so the call keeps the start times and
        // line of its first sight. An id that cannot be read is dropped.
        if (id < 0 || calls_.count(id))
            return;
        Open call;
        call.record.direction =
            isIncomingCallLine(line) ? CallRecord::Direction::Incoming : CallRecord::Direction::Outgoing;
        call.record.callId = QByteArray::number(id);
        call.record.line = line;
        call.record.start = wall_();
        call.startMs = now();
        calls_.emplace(id, std::move(call));
        return;
    }
    if (isConnectedLine(line, &id)) {
        const auto it = calls_.find(id);
        // talkFromMs is kept if the operator's Answered already set it. connectedMs always records
        // the first "connected" line on its own.
        if (it != calls_.end() && it->second.talkFromMs < 0)
            it->second.talkFromMs = now();
        if (it != calls_.end() && it->second.connectedMs < 0)
            it->second.connectedMs = now();
        return;
    }
    if (isCallEndLine(line, &id)) {
        const auto it = calls_.find(id);
        if (it == calls_.end())
            return;
        const Open& call = it->second;
        // The cases are tested in this order. An incoming answered call that ends "No error"
        // within kTakenElsewhereMs of its connect (or of its answer, if it never connected) was
        // taken elsewhere: connected at 5000, ended at 5100, gives 100 ms. Any other answered call
        // counts as Answered. An outgoing call never answered is Unanswered. An incoming call
        // still ringing is judged by its end text.
        if (call.talkFromMs >= 0 && call.record.direction == CallRecord::Direction::Incoming &&
            TakenElsewhere(line, now() - (call.connectedMs >= 0 ? call.connectedMs : call.talkFromMs)))
            Finish(id, CallRecord::Outcome::AnsweredElsewhere);
        else if (call.talkFromMs >= 0)
            Finish(id, CallRecord::Outcome::Answered);
        else if (call.record.direction == CallRecord::Direction::Outgoing)
            Finish(id, CallRecord::Outcome::Unanswered);
        else
            Finish(id, OutcomeOfRingingEnd(line));
    }
}

void TCallJournal::Answered(const QByteArray& callId)
{
    const auto it = calls_.find(idOf(callId));
    if (it != calls_.end() && it->second.talkFromMs < 0)
        it->second.talkFromMs = now();
}

void TCallJournal::Declined(const QByteArray& callId, bool timedOut)
{
    const qint64 id = idOf(callId);
    // An unknown id, or one that cannot be read, is ignored.
    if (calls_.count(id))
        Finish(id, timedOut ? CallRecord::Outcome::Unanswered : CallRecord::Outcome::Declined);
}

void TCallJournal::EngineEnded()
{
    // Finish erases each entry, so begin() is taken afresh on each pass and the loop ends once the
    // map is empty.
    while (!calls_.empty()) {
        const auto it = calls_.begin();
        Finish(it->first,
               it->second.talkFromMs >= 0 ? CallRecord::Outcome::Answered : CallRecord::Outcome::Unanswered);
    }
}

void TCallJournal::Finish(qint64 id, CallRecord::Outcome outcome)
{
    const auto it = calls_.find(id);
    if (it == calls_.end())
        return;
    // The call is moved out and erased before the callback runs. A Finished handler then sees it
    // as no longer open, and a repeated Finish for the same id does nothing.
    Open call = std::move(it->second);
    calls_.erase(it);
    call.record.outcome = outcome;
    // Time is rounded to the nearest second: 1499 ms gives 1, 1500 ms gives 2. Only Answered gets
    // talk time, so AnsweredElsewhere reports 0.
    call.record.talkSeconds = outcome == CallRecord::Outcome::Answered && call.talkFromMs >= 0
                                  ? int((now() - call.talkFromMs + 500) / 1000)
                                  : 0;
    if (Finished)
        Finished(call.record);
}
