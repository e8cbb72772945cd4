// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ClosePlan.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Records the steps in the order they are taken.
class RecordedEffects : public TCloseEffects
{
public:
    QStringList steps;
    void StopTimers() override { steps << "StopTimers"; }
    void EndOpenCalls() override { steps << "EndOpenCalls"; }
    void HandOverRecording(int panel) override { steps << QStringLiteral("HandOverRecording %1").arg(panel); }
    void StopSipEngine() override { steps << "StopSipEngine"; }
    void DetachPanelLog() override { steps << "DetachPanelLog"; }
    void CloseModals() override { steps << "CloseModals"; }
    void HideTrayIcon() override { steps << "HideTrayIcon"; }
    void EndEventLoop() override { steps << "EndEventLoop"; }
    void FinishWriters(int boundMs) override { steps << QStringLiteral("FinishWriters %1").arg(boundMs); }
    void DeliverSavedFiles() override { steps << "DeliverSavedFiles"; }
    void WriteStopBanner() override { steps << "WriteStopBanner"; }
    void FlushHistory() override { steps << "FlushHistory"; }
};

using Situation = TClosePlan::Situation;

Situation With(bool sip, bool tray, std::array<bool, 4> recording = {}, bool openCalls = false)
{
    Situation s;
    s.openCalls = openCalls;
    s.sipEngine = sip;
    s.trayIconShown = tray;
    s.recording = recording;
    return s;
}

const QStringList kAfterLoop{"FinishWriters 2500", "WriteStopBanner", "FlushHistory"};
// A recording or a call's file saved after the event loop still reaches its row.
const QStringList kAfterLoopWithFiles{"FinishWriters 2500", "DeliverSavedFiles", "WriteStopBanner",
                                      "FlushHistory"};

TEST(ClosePlanTest, StepsOfEachSituationInOrder)
{
    struct Case
    {
        const char* name;
        // What happens to the window: a close request with its situation, or the end after the event loop.
        std::vector<std::function<void(TClosePlan&)>> events;
        QStringList steps;
    };
    auto request = [](Situation s) { return [s](TClosePlan& p) { p.Request(s); }; };
    auto finish = [](TClosePlan& p) { p.Finish(); };
    const QStringList idle{"StopTimers", "DetachPanelLog", "CloseModals", "EndEventLoop"};
    const Case cases[] = {
        {"idle, no SIP engine", {request(With(false, false)), finish}, idle + kAfterLoop},
        {"idle with linphonec",
         {request(With(true, false)), finish},
         QStringList{"StopTimers", "StopSipEngine", "DetachPanelLog", "CloseModals", "EndEventLoop"} +
             kAfterLoop},
        {"hidden in the tray (a signal closes it)",
         {request(With(true, true)), finish},
         QStringList{"StopTimers", "StopSipEngine", "DetachPanelLog", "CloseModals", "HideTrayIcon",
                     "EndEventLoop"} +
             kAfterLoop},
        // The recordings go to their writers before linphonec ends the call, and the writers are waited
        // for only after the event loop.
        {"a call recorded on panels 2 and 4",
         {request(With(true, false, {false, true, false, true})), finish},
         QStringList{"StopTimers", "HandOverRecording 1", "HandOverRecording 3", "StopSipEngine",
                     "DetachPanelLog", "CloseModals", "EndEventLoop"} +
             kAfterLoopWithFiles},
        // A connected call: its row is made (talk time so far) before its recording is handed over and
        // before linphonec ends it.
        {"a connected call recorded on panel 2",
         {request(With(true, false, {false, true, false, false}, true)), finish},
         QStringList{"StopTimers", "EndOpenCalls", "HandOverRecording 1", "StopSipEngine", "DetachPanelLog",
                     "CloseModals", "EndEventLoop"} +
             kAfterLoopWithFiles},
        {"a call still ringing",
         {request(With(true, false, {}, true)), finish},
         QStringList{"StopTimers", "EndOpenCalls", "StopSipEngine", "DetachPanelLog", "CloseModals",
                     "EndEventLoop"} +
             kAfterLoopWithFiles},
        // A second request finds the calls already ended.
        {"a second request during a call",
         {request(With(true, false, {}, true)), request(With(true, false, {}, true)), finish},
         QStringList{"StopTimers", "EndOpenCalls", "StopSipEngine", "DetachPanelLog", "CloseModals",
                     "EndEventLoop", "EndEventLoop"} +
             kAfterLoopWithFiles},
        // The desktop's close while a modal box runs its loop, then the close hot spot once the box went:
        // the second request only ends the loop again.
        {"a second request while closing",
         {request(With(true, false)), request(With(true, false)), finish},
         QStringList{"StopTimers", "StopSipEngine", "DetachPanelLog", "CloseModals", "EndEventLoop",
                     "EndEventLoop"} +
             kAfterLoop},
        {"never closed: nothing after the loop", {finish}, {}},
        {"the end runs once", {request(With(false, false)), finish, finish}, idle + kAfterLoop},
        {"the end waits for the loop: nothing of it at the request", {request(With(false, false))}, idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedEffects effects;
        TClosePlan plan(effects);
        EXPECT_FALSE(plan.Closing());
        for (const auto& event : c.events)
            event(plan);
        EXPECT_EQ(effects.steps, c.steps);
    }
}

TEST(ClosePlanTest, ClosingFromTheFirstRequestOn)
{
    RecordedEffects effects;
    TClosePlan plan(effects);
    plan.Finish();
    EXPECT_FALSE(plan.Closing());
    plan.Request(With(false, false));
    EXPECT_TRUE(plan.Closing());
}

} // namespace
