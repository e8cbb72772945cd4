// The main window's side of the visitor history: the writer worker on the history database, the recorder,
// and the hooks of the panels, the call control and the AVI writers that feed it.
#include "app/MainWindow.h"
#include "app/SipWiring.h"
#include "base/Settings.h"
#include "history/HistoryRecorder.h"
#include "history/HistoryWriter.h"
#include "panel/GuardPanel.h"
#include "sip/LinphoneControl.h"

#include <QCoreApplication>
#include <QPointer>

QString TForm2::StationShownName(int index) const
{
    if (index < 0 || index > 3)
        return {};
    const TGuardPanel* panel = GuardPanels[size_t(index)];
    const QString shown = panel->GuardNameLabel ? panel->GuardNameLabel->text().trimmed() : QString();
    return shown.isEmpty() ? panel->GuardName() : shown;
}

void TForm2::CreateHistory()
{
    const LogFn log = [this](const QString& line) { onLog(line); };
    const QString path = TSqliteHistory::DefaultPath();
    HistoryWriter =
        THistoryWriter::Start([path, log] { return TSqliteHistory::OpenForWriting(path, log); }, log);
    THistoryRecorder::Sink sink;
    sink.Insert = [writer = HistoryWriter, log](const HistoryEvent& e) {
        log(QStringLiteral("HISTORY: %1 %2 \"%3\" %4 s").arg(e.event, e.outcome, e.station).arg(e.durationS));
        writer->Insert(e);
    };
    sink.AttachFiles = [writer = HistoryWriter](const QString& id, const QString& snapshot,
                                                const QString& recording) {
        writer->AttachFiles(id, snapshot, recording);
    };
    History = new THistoryRecorder([] { return CurrentSettings().workstationName; }, sink, this);

    for (int i = 0; i < 4; ++i) {
        TStationSupervisor& station = GuardPanels[size_t(i)]->Station();
        station.SnapshotSaved = [this, i](const QString& file, bool manual) {
            History->SnapshotSaved(StationShownName(i), file, manual);
        };
        station.LockRequested = [this, i](int lock) { History->LockRequested(StationShownName(i), lock); };
        station.RelaySwitchedOn = [this, i](int relay) {
            History->RelaySwitchedOn(StationShownName(i), relay);
        };
    }
    if (LinphoneControl1) {
        LinphoneControl1->CallerName = [this](const QByteArray& line) {
            std::vector<StationIdentity> stations;
            for (TGuardPanel* p : GuardPanels)
                stations.push_back({p->GuardIP(), p->SIPNumber});
            const std::vector<int> named = PanelsNamedInCall(line, stations);
            return named.empty() ? QString() : StationShownName(named.front());
        };
        LinphoneControl1->CallJournal().Finished = [this](const CallRecord& call) {
            std::vector<StationIdentity> stations;
            for (TGuardPanel* p : GuardPanels)
                stations.push_back({p->GuardIP(), p->SIPNumber});
            const std::vector<int> named = PanelsNamedInCall(call.line, stations);
            int index = named.empty() ? -1 : named.front();
            if (index < 0 && call.direction == CallRecord::Direction::Outgoing)
                index = lastDialledPanel_;
            History->CallFinished(call, StationShownName(index));
        };
    }
}

LogFn TForm2::RecordingLogOf(TGuardPanel* panel)
{
    int index = -1;
    for (int i = 0; i < 4; ++i)
        if (GuardPanels[size_t(i)] == panel)
            index = i;
    const QString station = StationShownName(index);
    QPointer<TForm2> self(this);
    // Called on the writer's thread: the saved file reaches the recorder on the GUI thread.
    return [this, self, station](const QString& line) {
        onLog(line);
        static const QString saved = QStringLiteral("Save AVI to ");
        if (!line.startsWith(saved))
            return;
        const QString file = line.mid(saved.size());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, station, file] {
                if (self && self->History)
                    self->History->RecordingSaved(station, file);
            },
            Qt::QueuedConnection);
    };
}
