// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>

#include <functional>
#include <map>

// How one telephone call ended, as the call control saw it. Incoming: the operator answered, declined,
// nobody answered (the ring timer or linphonec's own time-out), the caller ended it while it rang, or another
// workstation registered for the same account took it (ring group).
// Outgoing: the station answered or not.
struct CallRecord
{
    enum class Direction
    {
        Incoming,
        Outgoing
    };
    enum class Outcome
    {
        Answered,
        Declined,
        Unanswered,
        GaveUp,
        AnsweredElsewhere
    };
    Direction direction = Direction::Incoming;
    Outcome outcome = Outcome::Unanswered;
    QByteArray callId;
    QByteArray line;     // the line that announced the call (its peer's address and display name)
    QDateTime start;     // wall clock when it began to ring (incoming) or was dialled (outgoing)
    int talkSeconds = 0; // 0 when not answered
};

// Follows the calls in linphonec's output and the operator's answers and reports each call once, when its
// outcome is final. Fed by the evaluator; knows nothing of windows or stations.
class TCallJournal
{
public:
    // clockMs: the evaluator's monotonic clock; wallClock: the time a call is stamped with.
    explicit TCallJournal(std::function<qint64()> clockMs = {}, std::function<QDateTime()> wallClock = {});

    // Receives every finished call (on the thread that feeds the journal).
    std::function<void(const CallRecord&)> Finished;

    // A line of linphonec: incoming and dialled calls, "connected", and the end lines ("ended (<reason>)."
    // or "error.") are taken; any other line is ignored. A call is started once, however often its line is
    // seen.
    void Observe(const QByteArray& line);
    void Answered(const QByteArray& callId);
    // The operator said no (timedOut false), or the ring timer ran out (timedOut true).
    void Declined(const QByteArray& callId, bool timedOut);
    // linphonec has ended: every open call ends now.
    void EngineEnded();

    int OpenCalls() const { return int(calls_.size()); }

    // What an end line means for a call still ringing at us: "Not answered" (the caller cancelled) is
    // GaveUp, "error." (linphonec's own time-out) is Unanswered, "No error" (the SIP server's CANCEL because
    // another workstation answered, Reason cause 200) is AnsweredElsewhere.
    static CallRecord::Outcome OutcomeOfRingingEnd(const QByteArray& endLine);
    // An incoming call this workstation answered that ends with "No error" within this time of its
    // "connected" line (of the answer, when it never connected) was taken by another workstation at the same
    // moment: the caller keeps the other dialog and ends ours at once (measured about 0.1 s after
    // "connected"); nobody talks that briefly at a door.
    static constexpr qint64 kTakenElsewhereMs = 1000;
    static bool TakenElsewhere(const QByteArray& endLine, qint64 msSinceAnswer);

private:
    struct Open
    {
        CallRecord record;
        qint64 startMs = 0;
        qint64 talkFromMs = -1;  // -1: not answered (yet)
        qint64 connectedMs = -1; // when linphonec said "connected" (-1: not yet)
    };
    qint64 now() const;
    void Finish(qint64 id, CallRecord::Outcome outcome);

    std::function<qint64()> clock_;
    std::function<QDateTime()> wall_;
    std::map<qint64, Open> calls_;
};
