// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryRecorder.h"
#include "sip/CallJournal.h"
#include "sip/LinphoneEvaluator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

// Effects that do nothing, so only the journal's records are observed.
class QuietEffects : public TLinphoneEffects
{
public:
    void SendLine(const QByteArray&, bool) override {}
    void AddSecret(const QByteArray&) override {}
    void Log(const QString&) override {}
    void InitializationSuccesful() override {}
    void Error(const QByteArray&) override {}
    void IncomingCall() override {}
    void IncomingCallAcepted(const QByteArray&) override {}
    void SIPEvent(const QByteArray&) override {}
    void PlayWave(const QString&, bool) override {}
    void StopWave() override {}
    void StartRingTimer(int) override {}
    void StopRingTimer() override {}
    void OpenQuestion(const QByteArray&) override {}
    void CloseQuestion() override {}
};

const QByteArray kRing1 = "Receiving new incoming call from sip:door1@127.0.0.2, assigned id 1\n";

} // namespace

// linphonec 5.1's lines (as measured) and the operator's steps, through the evaluator: each call ends
// with one record of the right outcome and talk time.
TEST(CallOutcome, LinphonecLinesAndAnswersGiveOneRecordEach)
{
    struct Step
    {
        enum Kind
        {
            Out,     // linphonec prints
            Yes,     // the operator answers the question of call 1
            No,      // the operator declines it
            Timeout, // the ring timer runs out
            Wait,    // seconds pass
            Dial,    // the call button
            Gone     // linphonec ended
        } kind;
        QByteArray text = {};
        int seconds = 0;
    };
    struct Case
    {
        const char* name;
        std::vector<Step> steps;
        CallRecord::Direction direction;
        CallRecord::Outcome outcome;
        int talk;
    };
    using S = Step;
    // Talk time runs from the talk's start, not from the ring: ring 3 s, answer, connect, 12 s,
    // end gives 12. Outgoing connects at 2 s and ends 8 s later, giving 8 rather than 10. With no
    // connected line, Yes then 5 s then Gone still gives 5.
    const std::vector<Case> cases = {
        {"answered, the station hangs up after 12 s",
         {{S::Out, kRing1},
          {S::Wait, {}, 3},
          {S::Yes},
          {S::Out, "Call 1 with sip:door1@127.0.0.2 connected.\n"},
          {S::Wait, {}, 12},
          {S::Out, "Call 1 with sip:door1@127.0.0.2 ended (No error).\n"}},
         CallRecord::Direction::Incoming,
         CallRecord::Outcome::Answered,
         12},
        {"declined",
         {{S::Out, kRing1},
          {S::Wait, {}, 2},
          {S::No},
          {S::Out, "Call 1 with sip:door1@127.0.0.2 ended (Call declined).\n"}},
         CallRecord::Direction::Incoming,
         CallRecord::Outcome::Declined,
         0},
        {"the ring timer ran out",
         {{S::Out, kRing1}, {S::Wait, {}, 35}, {S::Timeout}},
         CallRecord::Direction::Incoming,
         CallRecord::Outcome::Unanswered,
         0},
        {"linphonec's own time-out",
         {{S::Out, kRing1}, {S::Wait, {}, 21}, {S::Out, "Call 1 with sip:door1@127.0.0.2 error.\n"}},
         CallRecord::Direction::Incoming,
         CallRecord::Outcome::Unanswered,
         0},
        {"the caller gave up while it rang",
         {{S::Out, kRing1},
          {S::Wait, {}, 4},
          {S::Out, "Call 1 with sip:door1@127.0.0.2 ended (Not answered).\n"}},
         CallRecord::Direction::Incoming,
         CallRecord::Outcome::GaveUp,
         0},
        {"linphonec ended during the talk",
         {{S::Out, kRing1}, {S::Yes}, {S::Wait, {}, 5}, {S::Gone}},
         CallRecord::Direction::Incoming,
         CallRecord::Outcome::Answered,
         5},
        {"outgoing, answered for 8 s",
         {{S::Dial},
          {S::Out, "Establishing call id to sip:127.0.0.2, assigned id 1\n"},
          {S::Out, "Call 1 to sip:127.0.0.2 ringing.\n"},
          {S::Wait, {}, 2},
          {S::Out, "Call 1 with sip:127.0.0.2 connected.\n"},
          {S::Wait, {}, 8},
          {S::Out, "Call 1 with sip:127.0.0.2 ended (No error).\n"}},
         CallRecord::Direction::Outgoing,
         CallRecord::Outcome::Answered,
         8},
        {"outgoing, nobody answered",
         {{S::Dial},
          {S::Out, "Establishing call id to sip:127.0.0.2, assigned id 1\n"},
          {S::Wait, {}, 32},
          {S::Out, "Call 1 with sip:127.0.0.2 error.\n"}},
         CallRecord::Direction::Outgoing,
         CallRecord::Outcome::Unanswered,
         0},
        {"outgoing, the station declined",
         {{S::Dial},
          {S::Out, "Establishing call id to sip:127.0.0.2, assigned id 1\n"},
          {S::Out, "Call 1 with sip:127.0.0.2 ended (Call declined).\n"}},
         CallRecord::Direction::Outgoing,
         CallRecord::Outcome::Unanswered,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuietEffects fx;
        // One clock in ms, shared by the evaluator and the journal, so Wait steps move both
        // together.
        qint64 clock = 0;
        TLinphoneEvaluator ev(fx, [&clock] { return clock; });
        // The journal is replaced before Finished is set, so the handler sits on the journal that
        // will be used.
        ev.Journal = TCallJournal([&clock] { return clock; });
        std::vector<CallRecord> records;
        ev.Journal.Finished = [&](const CallRecord& r) { records.push_back(r); };
        ev.FeedStdout("linphonec> ");
        // vratnikIP is set to the address the case's lines name.
        ev.vratnikIP = "127.0.0.2";
        for (const Step& s : c.steps) {
            switch (s.kind) {
            case S::Out:
                ev.FeedStdout(s.text);
                break;
            case S::Yes:
                ev.AnswerQuestion("1", true);
                break;
            case S::No:
                ev.AnswerQuestion("1", false);
                break;
            case S::Timeout:
                // A timed-out ring is also answered No, yet the case expects Unanswered rather
                // than Declined, so the timeout must decide the outcome.
                ev.RingTimedOut();
                ev.AnswerQuestion("1", false);
                break;
            case S::Wait:
                // Seconds to the clock's milliseconds.
                clock += s.seconds * 1000;
                break;
            case S::Dial:
                ev.CallButtonClick();
                break;
            case S::Gone:
                ev.EngineEnded();
                break;
            }
        }
        // Exactly one record per call, and OpenCalls() of 0 shows no call is left open after it.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].direction, c.direction);
        // Compared through OutcomeName, so a failure prints the outcomes as text.
        EXPECT_EQ(THistoryRecorder::OutcomeName(records[0].outcome),
                  THistoryRecorder::OutcomeName(c.outcome));
        EXPECT_EQ(records[0].talkSeconds, c.talk);
        EXPECT_EQ(records[0].callId, "1");
        EXPECT_EQ(ev.Journal.OpenCalls(), 0);
    }
}

TEST(CallOutcome, NamesOfEventsAndOutcomes)
{
    using O = CallRecord::Outcome;
    const std::vector<std::pair<O, const char*>> table = {{O::Answered, "answered"},
                                                          {O::Declined, "declined"},
                                                          {O::Unanswered, "unanswered"},
                                                          {O::GaveUp, "gave_up"}};
    for (const auto& [outcome, name] : table)
        EXPECT_EQ(THistoryRecorder::OutcomeName(outcome), QString::fromLatin1(name));
    EXPECT_EQ(THistoryRecorder::EventName(CallRecord::Direction::Incoming), "incoming_call");
    EXPECT_EQ(THistoryRecorder::EventName(CallRecord::Direction::Outgoing), "outgoing_call");
}

namespace {

// Collects what the recorder would store, with workstation "desk" and a clock the test sets by
// hand.
struct RecorderFixture
{
    QList<HistoryEvent> inserted;
    QStringList attached;
    QStringList attachedHashes;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000);
    // The sink's lambdas capture this, so the fixture must stay where it was made; copying or
    // moving it would point them at the old object.
    THistoryRecorder recorder{[] { return QStringLiteral("desk"); }, sink()};
    RecorderFixture()
    {
        // Now reads the member on each call, so assigning f.now moves the recorder's time.
        recorder.Now = [this] { return now; };
    }
    THistoryRecorder::Sink sink()
    {
        THistoryRecorder::Sink s;
        s.Insert = [this](const HistoryEvent& e) { inserted << e; };
        s.AttachFiles = [this](const QString& id, const QString& snap, const QString& rec,
                               const QString& snapSha, const QString& recSha) {
            // The attachment is logged as "id|snapshot|recording", so an empty middle part means
            // only a recording was attached.
            attached << id + "|" + snap + "|" + rec;
            attachedHashes << snapSha + "|" + recSha;
        };
        return s;
    }
    static CallRecord answered(int talk)
    {
        CallRecord r;
        r.outcome = CallRecord::Outcome::Answered;
        r.talkSeconds = talk;
        // The call started 10 s before now.
        r.start = QDateTime::fromMSecsSinceEpoch(1'799'999'990'000);
        return r;
    }
};

} // namespace

TEST(HistoryRecorder, ACallKeepsItsSnapshotAndItsLateRecording)
{
    RecorderFixture f;
    f.recorder.CallAccepted("Gate");
    f.recorder.SnapshotSaved("Gate", "/s/Gate.JPG", false, "5a5a");
    f.recorder.CallFinished(RecorderFixture::answered(9), "Gate");
    ASSERT_EQ(f.inserted.size(), 1);
    const HistoryEvent e = f.inserted[0];
    EXPECT_EQ(e.event, "incoming_call");
    EXPECT_EQ(e.outcome, "answered");
    EXPECT_EQ(e.durationS, 9);
    EXPECT_EQ(e.station, "Gate");
    EXPECT_EQ(e.workstation, "desk");
    EXPECT_EQ(e.snapshot, "/s/Gate.JPG");
    EXPECT_EQ(e.snapshotSha256, "5a5a");
    EXPECT_TRUE(e.recording.isEmpty());
    // The AVI writer finishes after the call: the row gets its file and the file's hash.
    f.now = f.now.addSecs(3);
    // 3 s after the row was stored, still within kLateFileMs: the recording and its hash go to
    // that row, with an empty snapshot part.
    f.recorder.RecordingSaved("Gate", "/r/Gate.AVI", "a0a0");
    EXPECT_EQ(f.attached, QStringList{e.id + "||/r/Gate.AVI"});
    EXPECT_EQ(f.attachedHashes, QStringList{"|a0a0"});
    // Another station's file, or one long after, belongs to no call.
    f.recorder.RecordingSaved("Back", "/r/Back.AVI");
    // kLateFileMs/1000 + 1 seconds later, past the window, so the snapshot is not attached and the
    // count stays at 1.
    f.now = f.now.addSecs(THistoryRecorder::kLateFileMs / 1000 + 1);
    f.recorder.SnapshotSaved("Gate", "/s/late.JPG", false);
    EXPECT_EQ(f.attached.size(), 1);
}

// Which outcomes of a call the operator accepted here keep the files taken during it: the call taken by
// another workstation at the same moment keeps what was recorded here; an accepted call can end in no
// other outcome.
TEST(HistoryRecorder, AnAcceptedCallKeepsItsFilesWhateverSideTookIt)
{
    struct Case
    {
        CallRecord::Outcome outcome;
        bool keepsFiles;
    };
    // Both answered outcomes keep the files; any other outcome drops the snapshot and any later
    // recording.
    const Case cases[] = {{CallRecord::Outcome::Answered, true},
                          {CallRecord::Outcome::AnsweredElsewhere, true},
                          {CallRecord::Outcome::Declined, false},
                          {CallRecord::Outcome::Unanswered, false},
                          {CallRecord::Outcome::GaveUp, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(THistoryRecorder::OutcomeName(c.outcome).toStdString());
        RecorderFixture f;
        f.recorder.CallAccepted("Gate");
        f.recorder.SnapshotSaved("Gate", "/s/Gate.JPG", false);
        CallRecord call = RecorderFixture::answered(0);
        call.outcome = c.outcome;
        f.recorder.CallFinished(call, "Gate");
        ASSERT_EQ(f.inserted.size(), 1);
        EXPECT_EQ(f.inserted[0].snapshot, c.keepsFiles ? "/s/Gate.JPG" : "");
        f.now = f.now.addSecs(2);
        f.recorder.RecordingSaved("Gate", "/r/Gate.AVI");
        // A recording 2 s after the call attaches to the row only when the outcome keeps files.
        EXPECT_EQ(f.attached, c.keepsFiles ? QStringList{f.inserted[0].id + "||/r/Gate.AVI"} : QStringList{});
    }
}

TEST(HistoryRecorder, ManualSnapshotIsAnEventOfItsOwn)
{
    RecorderFixture f;
    // A manual snapshot (third argument true) is stored at once as its own snapshot row, with no
    // call involved.
    f.recorder.SnapshotSaved("Gate", "/s/x.JPG", true, "beef");
    ASSERT_EQ(f.inserted.size(), 1);
    EXPECT_EQ(f.inserted[0].event, "snapshot");
    EXPECT_EQ(f.inserted[0].snapshot, "/s/x.JPG");
    EXPECT_EQ(f.inserted[0].snapshotSha256, "beef");
}

TEST(HistoryRecorder, LockOpeningsAreConfirmedByTheRelayOrStoredUnconfirmed)
{
    RecorderFixture f;
    f.recorder.LockRequested("Gate", 2);
    // Relay 1 does not match the request for relay 2, so nothing is stored yet.
    f.recorder.RelaySwitchedOn("Gate", 1); // the other relay confirms nothing
    EXPECT_TRUE(f.inserted.isEmpty());
    // The matching relay stores the row at once, as "lock2" and confirmed.
    f.recorder.RelaySwitchedOn("Gate", 2);
    ASSERT_EQ(f.inserted.size(), 1);
    EXPECT_EQ(f.inserted[0].event, "lock_opened");
    EXPECT_EQ(f.inserted[0].outcome, "lock2");
    EXPECT_TRUE(f.inserted[0].confirmed);

    // With no relay report, the unconfirmed row comes from a timer, so the event loop must run;
    // waiting is bounded at kLockConfirmMs plus 3 s.
    f.recorder.LockRequested("Gate", 1);
    QElapsedTimer t;
    t.start();
    while (f.inserted.size() < 2 && t.elapsed() < THistoryRecorder::kLockConfirmMs + 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(f.inserted.size(), 2);
    EXPECT_EQ(f.inserted[1].outcome, "lock1");
    EXPECT_FALSE(f.inserted[1].confirmed);
    // The row must not be stored before the confirmation time, allowing 100 ms of timer slack.
    EXPECT_GE(t.elapsed(), THistoryRecorder::kLockConfirmMs - 100);
}
