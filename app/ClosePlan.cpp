#include "app/ClosePlan.h"

void TClosePlan::Request(const Situation& now)
{
    if (!closing_) {
        closing_ = true;
        effects_.StopTimers();
        // A call that is still being recorded is handed to a writer, so closing loses no recording.
        for (int panel = 0; panel < int(now.recording.size()); ++panel)
            if (now.recording[std::size_t(panel)])
                effects_.HandOverRecording(panel);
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
    effects_.WriteStopBanner();
    effects_.FlushHistory();
}
