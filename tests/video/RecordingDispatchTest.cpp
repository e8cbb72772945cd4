// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/RecordingDispatch.h"

#include "tests/common/TestSupport.h"

#include <QDateTime>
#include <QStringList>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Records each effect TCallRecording asks for as a word, in call order, so a case can compare a
// list of steps instead of real snapshots and recordings.
class RecordedCallEffects : public TCallRecordingEffects
{
public:
    // Only grows and is never cleared, so each case builds its own instance.
    QStringList steps;
    void TakeSnapshot() override { steps << "snapshot"; }
    void StartRecording() override { steps << "start"; }
    void StopRecording() override { steps << "stop"; }
};

// One thing that happens to a station's call, at a time in ms.
struct Event
{
    // Picks which TCallRecording method the replay loop calls: CallStarted with enabled and atMs,
    // CallEnded, or Forget.
    enum Kind
    {
        Started,
        Ended,
        Forgotten
    } kind;
    qint64 atMs = 0;
    // The {snapshot, record} flags handed to CallStarted. The replay loop passes them on only for
    // Started events, so End and Forget leave them as {}.
    TCallRecording::Enabled enabled{true, true};
};

// Both effects are on unless a case turns one off, as in "snapshots only" and "recording only".
Event Start(qint64 at, bool snapshot = true, bool record = true)
{
    return {Event::Started, at, {snapshot, record}};
}
Event End(qint64 at)
{
    return {Event::Ended, at, {}};
}
Event Forget(qint64 at)
{
    return {Event::Forgotten, at, {}};
}

// Each case replays its events on a fresh TCallRecording and compares the exact order of effects.
// Every End in the table yields a "stop", even with recording off or with no announcement before
// it. A Start within the bound of the open call adds nothing, whatever its flags.
TEST(CallRecordingTest, OneSnapshotAndOneRecordingPerCall)
{
    // The bound is exclusive: a second announcement at same - 1 ms joins the open call, while one
    // at exactly same opens a new call with its own snapshot and start.
    constexpr qint64 same = TCallRecording::kSameCallMs;
    struct Case
    {
        const char* name;
        std::vector<Event> events;
        QStringList steps;
    };
    const Case cases[] = {
        {"the station announces the call", {Start(0), End(20000)}, {"snapshot", "start", "stop"}},
        // Answered here: linphonec's acceptance and the station's "call in progress" are one call.
        {"answered: announced twice", {Start(0), Start(400), End(20000)}, {"snapshot", "start", "stop"}},
        {"the second announcement just inside the bound", {Start(0), Start(same - 1)}, {"snapshot", "start"}},
        {"a call after the end of the last one",
         {Start(0), Start(300), End(5000), Start(6000), Start(6200), End(9000)},
         {"snapshot", "start", "stop", "snapshot", "start", "stop"}},
        // No end ever came (the station's event channel is down): a much later call is a call of its own.
        {"announced again after the bound",
         {Start(0), Start(same)},
         {"snapshot", "start", "snapshot", "start"}},
        // The video ended during the call and handed its recording over, or the station was restarted.
        {"forgotten: the next announcement is a new call",
         {Start(0), Forget(1000), Start(2000)},
         {"snapshot", "start", "snapshot", "start"}},
        {"snapshots only", {Start(0, true, false), Start(500, true, false), End(3000)}, {"snapshot", "stop"}},
        {"recording only", {Start(0, false, true), Start(500, false, true)}, {"start"}},
        {"neither: a repeat is still the same call", {Start(0, false, false), Start(500, true, true)}, {}},
        {"an end without an announcement hands over what there is", {End(0)}, {"stop"}},
        // The engine's end and the station's end of one call, whichever comes first: the first stops the
        // recording, and the next announcement is a call of its own however soon it comes.
        {"ended by both sides, then a new call at once",
         {Start(0), Start(300), End(1000), End(1200), Start(1500)},
         {"snapshot", "start", "stop", "stop", "snapshot", "start"}},
    };
    // SCOPED_TRACE tags any failure below with the case name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedCallEffects effects;
        // A new recorder and effects per case, so no open call carries from one case into the
        // next.
        TCallRecording call(effects);
        for (const Event& e : c.events) {
            switch (e.kind) {
            case Event::Started:
                // Only CallStarted gets a time. The times written in End and Forget events are
                // never passed on.
                call.CallStarted(e.enabled, e.atMs);
                break;
            case Event::Ended:
                call.CallEnded();
                break;
            case Event::Forgotten:
                call.Forget();
                break;
            }
        }
        EXPECT_EQ(effects.steps, c.steps);
    }
}

// Builds count fake pictures of 10 bytes each, filled with 'a', 'b', … at times 0, 1000, 2000 …
// ms. They are not JPEG data; the dispatch tests only check counts and routing.
TAVICollection Pictures(int count)
{
    TAVICollection c;
    for (int i = 0; i < count; ++i)
        c.Append(QByteArray(10, char('a' + i)), i * 1000);
    return c;
}

// Writers that only record what they were given; run() plays a writer's thread.
struct FakeWriters
{
    // Everything one writer start received. A test calls log and result later to act as the
    // writer's thread.
    struct Started
    {
        TRecordingOrder order;
        LogFn log;
        TRecordingDispatch::ResultFn result;
    };
    std::vector<Started> started;
    // When set, the start function throws std::runtime_error("no thread") instead of recording the
    // start.
    bool fail = false;
    // The returned function captures this. Each test declares its FakeWriters before the dispatch,
    // so the writers outlive it.
    TRecordingDispatch::StartWriterFn Fn()
    {
        return [this](const TRecordingOrder& order, LogFn log, TRecordingDispatch::ResultFn result) {
            if (fail)
                throw std::runtime_error("no thread");
            // Nothing runs here. The order and both callbacks are kept for the test to call later,
            // from whichever thread it likes.
            started.push_back({order, std::move(log), std::move(result)});
        };
    }
};

// Settings are read at each RecordingReady, not when the dispatch is built. Changing them between
// the two calls gives the second order "/rec/b" and format 1.
TEST(RecordingDispatchTest, EachRecordingGoesToAWriterWithTheSettingsOfItsMoment)
{
    FakeWriters writers;
    QStringList log;
    TRecordingDispatch::Settings settings{"/rec/a", 0};
    TRecordingDispatch dispatch([&] { return settings; }, [&](const QString& l) { log << l; }, writers.Fn());

    QStringList station2Lines;
    // The guard name is passed on unchanged, spaces included, as the " Entrance " expectation
    // shows. The last argument is the station's own log.
    dispatch.RecordingReady(Pictures(3), " Entrance ", [&](const QString& l) { station2Lines << l; });
    settings = {"/rec/b", 1};
    dispatch.RecordingReady(Pictures(5), "Yard", {});

    // Every RecordingReady writes one "AVICollection available" line to the dispatch's log.
    EXPECT_EQ(log, QStringList({"AVICollection available", "AVICollection available"}));
    ASSERT_EQ(writers.started.size(), 2u);
    struct Expect
    {
        int count;
        QString directory;
        int format;
        QString name;
    };
    const Expect expect[] = {{3, "/rec/a", 0, " Entrance "}, {5, "/rec/b", 1, "Yard"}};
    for (size_t i = 0; i < 2; ++i) {
        const TRecordingOrder& o = writers.started[i].order;
        EXPECT_EQ(o.collection.Count, expect[i].count);
        EXPECT_EQ(o.collection.AVIStream.size(), size_t(expect[i].count));
        EXPECT_EQ(o.directory, expect[i].directory);
        EXPECT_EQ(o.recordFormat, expect[i].format);
        EXPECT_EQ(o.guardName, expect[i].name);
    }
    // The writer's lines go to the log of its station.
    writers.started[0].log("Save AVI to /rec/a/Entrance_x.AVI");
    EXPECT_EQ(station2Lines, QStringList({"Save AVI to /rec/a/Entrance_x.AVI"}));
}

TEST(RecordingDispatchTest, AWriterThatCannotStartIsLogged)
{
    FakeWriters writers;
    writers.fail = true;
    QStringList log;
    TRecordingDispatch dispatch(
        [] {
            return TRecordingDispatch::Settings{"/rec", 0};
        },
        [&](const QString& l) { log << l; }, writers.Fn());
    dispatch.RecordingReady(Pictures(1), "Entrance", {});
    // The thrown exception's message follows the fixed error prefix.
    EXPECT_EQ(log, QStringList({"AVICollection available", "ERROR on create AVI Compressor: no thread"}));
}

TEST(RecordingDispatchTest, OutcomesArriveOnTheDispatchsThreadAndNotAfterItWent)
{
    FakeWriters writers;
    auto dispatch = std::make_unique<TRecordingDispatch>(
        [] {
            return TRecordingDispatch::Settings{"/rec", 0};
        },
        LogFn{}, writers.Fn());
    QStringList outcomes;
    bool onThisThread = true;
    QThread* const owner = QThread::currentThread();
    // The third argument (a hash, going by the values passed) is ignored here. Only saved and text
    // are checked.
    dispatch->Result = [&](bool saved, const QString& text, const QString&) {
        onThisThread = onThisThread && QThread::currentThread() == owner;
        outcomes << QStringLiteral("%1 %2").arg(saved).arg(text);
    };
    dispatch->RecordingReady(Pictures(1), "A", {});
    dispatch->RecordingReady(Pictures(1), "B", {});
    ASSERT_EQ(writers.started.size(), 2u);
    // Plays both writer threads by calling their result callbacks from another std::thread.
    std::thread writer([&] {
        writers.started[0].result(true, "/rec/A_1.AVI", "ab12");
        writers.started[1].result(false, "disk full", "");
    });
    writer.join();
    // Nothing is delivered while the test thread is busy. The outcomes show up only during the
    // later WaitFor on the owner thread, in the order they were reported.
    EXPECT_TRUE(outcomes.isEmpty());
    EXPECT_TRUE(testsupport::WaitFor([&] { return outcomes.size() == 2; }, 2000));
    EXPECT_EQ(outcomes, QStringList({"1 /rec/A_1.AVI", "0 disk full"}));
    EXPECT_TRUE(onThisThread);

    // A writer that ends after the dispatch has gone reports to nobody.
    dispatch->RecordingReady(Pictures(1), "C", {});
    // Copies the callback so it can still be called once the dispatch is gone.
    auto late = writers.started.back().result;
    dispatch.reset();
    late(true, "/rec/C_1.AVI", "cd34");
    // The condition is never true, so this just spends 100 ms, long enough for any queued outcome
    // to arrive before the count is checked.
    testsupport::WaitFor([] { return false; }, 100);
    EXPECT_EQ(outcomes.size(), 2);
}

// A recording written during the call, as a video source would hand it over.
class FakeRecordingFile : public TRecordingFile
{
public:
    // Counts Finish calls and keeps the callback so the test can later act as the worker that
    // finishes the file.
    void Finish(ResultFn result) override
    {
        ++finished;
        this->result = std::move(result);
    }
    int Count() const override { return 1; }
    int finished = 0;
    ResultFn result;
};

TEST(RecordingDispatchTest, ARecordingWrittenDuringTheCallIsPlannedAtItsStartAndFinishedAtItsEnd)
{
    FakeWriters writers;
    // The third field is a time limit in minutes: 30 gives limitMs 30 × 60000 = 1800000. Later, 5
    // gives 300000.
    TRecordingDispatch::Settings settings{"/rec/a", 1, 30};
    TRecordingDispatch dispatch([&] { return settings; }, LogFn{}, writers.Fn());
    QStringList stationLines;
    // A plan takes the settings of its own moment: plan keeps "/rec/a" and 30 minutes even after
    // settings change below.
    const TRecordingPlan plan = dispatch.PlanFor("Entrance", [&](const QString& l) { stationLines << l; });
    settings = {"/rec/b", 1, 5};
    const TRecordingPlan later = dispatch.PlanFor("Yard", {});
    struct Expect
    {
        const TRecordingPlan& plan;
        QString directory;
        QString name;
        qint64 limitMs;
    };
    for (const Expect& e :
         {Expect{plan, "/rec/a", "Entrance", 30 * 60000}, Expect{later, "/rec/b", "Yard", 5 * 60000}}) {
        EXPECT_EQ(e.plan.directory, e.directory);
        EXPECT_EQ(e.plan.guardName, e.name);
        EXPECT_EQ(e.plan.limitMs, e.limitMs);
        // startedAt is the moment of PlanFor, give or take 5 seconds.
        EXPECT_LE(std::abs(e.plan.startedAt.secsTo(QDateTime::currentDateTime())), 5);
    }
    plan.log("Save AVI to /rec/a/Entrance_x.AVI");
    EXPECT_EQ(stationLines, QStringList({"Save AVI to /rec/a/Entrance_x.AVI"}));

    // At the end the file is finished; its outcome reaches the recording's own callback and the dispatch's
    // Result on the dispatch's thread. No classic writer is involved.
    QStringList outcomes;
    dispatch.Result = [&](bool saved, const QString& text, const QString& sha) {
        outcomes << QStringLiteral("result %1 %2 %3").arg(saved).arg(text, sha);
    };
    auto file = std::make_shared<FakeRecordingFile>();
    // RecordingFileReady finishes the file at once (finished becomes 1) and starts no writer.
    dispatch.RecordingFileReady(file, [&](bool saved, const QString& text, const QString& sha) {
        outcomes << QStringLiteral("done %1 %2 %3").arg(saved).arg(text, sha);
    });
    EXPECT_EQ(file->finished, 1);
    ASSERT_TRUE(file->result);
    std::thread worker([&] { file->result(true, "/rec/a/Entrance_x.AVI", "ef56"); });
    worker.join();
    // The worker's outcome is not passed on synchronously. Both callbacks see it only once the
    // test thread waits.
    EXPECT_TRUE(outcomes.isEmpty());
    EXPECT_TRUE(testsupport::WaitFor([&] { return outcomes.size() == 2; }, 2000));
    // The recording's own callback runs before the dispatch's Result, and both get the same three
    // values.
    EXPECT_EQ(outcomes,
              QStringList({"done 1 /rec/a/Entrance_x.AVI ef56", "result 1 /rec/a/Entrance_x.AVI ef56"}));
    EXPECT_TRUE(writers.started.empty());
}

} // namespace
