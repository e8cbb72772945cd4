// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ClosePlan.h"

void TClosePlan::Request(const Situation& now)
{
    if (!closing_) {
        closing_ = true;
        effects_.StopTimers();
        // The calls still open get their history rows before the engine goes, with their talk time so far.
        if (now.openCalls) {
            effects_.EndOpenCalls();
            filesDue_ = true;
        }
        // A call that is still being recorded is handed to a writer, so closing loses no recording.
        for (int panel = 0; panel < int(now.recording.size()); ++panel)
            if (now.recording[std::size_t(panel)]) {
                effects_.HandOverRecording(panel);
                filesDue_ = true;
            }
        // linphonec is ended now, beside the writers that finish their files.
        if (now.sipEngine)
            effects_.StopSipEngine();
        effects_.DetachPanelLog();
        effects_.CloseModals();
    }
    if (now.trayIconShown)
        effects_.HideTrayIcon();
    effects_.EndEventLoop();
}

void TClosePlan::Finish()
{
    if (!closing_ || finished_)
        return;
    finished_ = true;
    // Writers log through the window: they finish (or remove their unfinished file) before it goes.
    effects_.FinishWriters(kWriterWaitAtCloseMs);
    // What the writers saved reached the history's recorder as posted reports, which no event loop runs
    // now: they are delivered before the history's writer is let go.
    if (filesDue_)
        effects_.DeliverSavedFiles();
    effects_.WriteStopBanner();
    effects_.FlushHistory();
}
