// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's side of the visitor history: the writer worker on the history database, the recorder,
// and the hooks of the panels, the call control and the AVI writers that feed it.
#include "app/HistoryWindow.h"
#include "app/HotSpot.h"
#include "app/LocalisationClient.h"
#include "app/MainWindow.h"
#include "app/SipDesk.h"
#include "base/EventLog.h"
#include "base/Settings.h"
#include "base/Support.h"
#include "history/HistoryRecorder.h"
#include "history/HistoryWriter.h"
#include "history/LogText.h"
#include "history/PgHistory.h"
#include "history/SharedHistorySync.h"
#include "panel/GuardPanel.h"
#include "panel/ImageButton.h"
#include "sip/LinphoneControl.h"

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QShortcut>

#include <mutex>

namespace {

// The peer of "Receiving new incoming call from <peer>, assigned id <n>" or "Establishing call id to <peer>,
// assigned id <n>".
QString CallerOfLine(const QByteArray& line)
{
    static const QByteArray heads[] = {"Receiving new incoming call from ", "Establishing call id to "};
    for (const QByteArray& head : heads) {
        if (!line.startsWith(head))
            continue;
        const qsizetype end = line.lastIndexOf(", assigned id");
        return QString::fromLocal8Bit(line.mid(head.size(), end > head.size() ? end - head.size() : -1))
            .trimmed();
    }
    return {};
}

} // namespace

QString TForm2::StationShownName(int index) const
{
    if (index < 0 || index > 3)
        return {};
    const TGuardPanel* panel = GuardPanels[size_t(index)];
    const QString shown = panel->GuardNameLabel ? panel->GuardNameLabel->text().trimmed() : QString();
    return shown.isEmpty() ? panel->GuardName() : shown;
}

// The history's log lines come from its writer, which may outlive the window: they go to the window while
// it exists, then straight to the log file.
struct TForm2::HistoryLogRelay
{
    explicit HistoryLogRelay(TForm2* w) : window(w) {}
    WorkerLink<TForm2> window;
    // The shared history's worker, when HistoryDatabase is set, and its last state for the history window.
    std::shared_ptr<TSharedHistorySync> shared;
    THistoryWindow::SharedState sharedState = THistoryWindow::SharedState::LocalOnly;
    QDateTime sharedSince;
    void Log(const QString& line)
    {
        if (!window.withOwner([&](TForm2* w) { w->onLog(line); }))
            LogToFile(line);
    }
};

void TForm2::DetachHistory()
{
    // The history window asks this window for its texts: it goes while this window is still whole, not
    // among the children that QWidget's destructor deletes after this window's part is gone.
    delete std::exchange(HistoryWindow, nullptr);
    // Lock openings still waiting for their confirmation are handed to the writer before it is told to
    // end.
    delete std::exchange(History, nullptr);
    if (historyLog_) {
        historyLog_->window.Cut();
        // Let go as well: the worker's log function holds the relay.
        if (auto shared = std::exchange(historyLog_->shared, nullptr))
            shared->Stop();
    }
    if (HistoryWriter)
        HistoryWriter->Stop();
}

void TForm2::CreateHistory()
{
    historyLog_ = std::make_shared<HistoryLogRelay>(this);
    const LogFn log = [relay = historyLog_](const QString& line) { relay->Log(line); };
    const QString path = TSqliteHistory::DefaultPath();
    // With HistoryDatabase set, the local file is also the outbox of the shared history, whose worker
    // sends what is written here and brings in the other workstations' events.
    // Read from the file here: the settings dialog loads the settings only after this window is made.
    const QelSettings fileSettings = LoadSettings(SettingsFilePath());
    const QString url = fileSettings.historyDatabase;
    if (!url.isEmpty()) {
        SharedHistoryAddress address;
        QString error;
        const QString masked = history::MaskedHistoryUrl(url);
        if (!history::ParseSharedHistoryUrl(url, &address, &error)) {
            log(QStringLiteral(
                    "HISTORY: ERROR HistoryDatabase %1 is not used (%2); the history stays on this "
                    "workstation")
                    .arg(masked, error));
        } else {
            TSharedHistorySync::Config config;
            config.maskedUrl = masked;
            config.serverKey = address.Key();
            config.localPath = path;
            config.workstation = fileSettings.workstationName;
            QPointer<TForm2> self(this);
            historyLog_->shared = TSharedHistorySync::Start(
                config,
                [address](QString* e) -> std::unique_ptr<TSharedHistoryServer> {
                    return TPgHistory::Open(address, e);
                },
                log,
                // Weak: the relay owns this worker.
                [self, weak = std::weak_ptr<HistoryLogRelay>(historyLog_)](bool online,
                                                                           const QDateTime& since) {
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, weak, online, since] {
                            auto relay = weak.lock();
                            if (!relay)
                                return;
                            relay->sharedState = online ? THistoryWindow::SharedState::Online
                                                        : THistoryWindow::SharedState::Offline;
                            relay->sharedSince = since;
                            if (self && self->HistoryWindow)
                                self->HistoryWindow->SetSharedState(relay->sharedState, since);
                        },
                        Qt::QueuedConnection);
                });
        }
    }
    HistoryWriter = THistoryWriter::Start(
        [path, log, shared = historyLog_->shared](QString* error) -> std::unique_ptr<THistoryBackend> {
            auto local = TSqliteHistory::OpenForWriting(path, log, error);
            if (shared)
                return shared->Outbox(std::move(local));
            return local;
        },
        log);
    THistoryRecorder::Sink sink;
    sink.Insert = [writer = HistoryWriter, log](const HistoryEvent& e) {
        log(QStringLiteral("HISTORY: %1 %2 \"%3\" %4 s")
                .arg(e.event, e.outcome, history::LogSafe(e.station))
                .arg(e.durationS));
        writer->Insert(e);
    };
    sink.AttachFiles = [writer = HistoryWriter](const QString& id, const QString& snapshot,
                                                const QString& recording, const QString& snapshotSha256,
                                                const QString& recordingSha256) {
        writer->AttachFiles(id, snapshot, recording, snapshotSha256, recordingSha256);
    };
    History = new THistoryRecorder([] { return CurrentSettings().workstationName; }, sink, this);

    // Ways to the history window.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    shortcut->setObjectName(QStringLiteral("HistoryShortcut"));
    connect(shortcut, &QShortcut::activated, this, &TForm2::ShowHistory);
    HistoryButtonPicture = new QLabel(Panel1);
    HistoryButtonPicture->setObjectName(QStringLiteral("HistoryButtonPicture"));
    HistoryButtonPicture->setGeometry(823, 0, 24, 26);
    HistoryButtonPicture->setPixmap(
        SkinPixmap(QStringLiteral("titlebutton_history.png"), devicePixelRatioF()));
    HistoryImage = new HotSpot(Panel1);
    HistoryImage->setObjectName(QStringLiteral("HistoryImage"));
    HistoryImage->setGeometry(823, 1, 24, 25);
    HistoryImage->setToolTip(QStringLiteral("History"));
    connect(HistoryImage, &HotSpot::clicked, this, &TForm2::ShowHistory, Qt::QueuedConnection);
    auto* trayMenu = new QMenu(this);
    trayMenu->setObjectName(QStringLiteral("TrayMenu"));
    QAction* historyAction = trayMenu->addAction(QStringLiteral("History"));
    historyAction->setObjectName(QStringLiteral("HistoryAction"));
    connect(historyAction, &QAction::triggered, this, &TForm2::ShowHistory);
    TrayIcon->setContextMenu(trayMenu);
    connect(this, &TForm2::languageChanged, this, [this, historyAction] {
        const QString title = HistoryText(QStringLiteral("Caption"), QStringLiteral("History"));
        historyAction->setText(title);
        HistoryImage->setToolTip(title);
        if (HistoryWindow)
            HistoryWindow->Retranslate();
    });

    for (int i = 0; i < 4; ++i) {
        TStationSupervisor& station = GuardPanels[size_t(i)]->Station();
        station.SnapshotSaved = [this, i](const QString& file, bool manual, const QString& sha256) {
            if (History)
                History->SnapshotSaved(StationShownName(i), file, manual, sha256);
        };
        station.LockRequested = [this, i](int lock) {
            if (History)
                History->LockRequested(StationShownName(i), lock);
        };
        station.RelaySwitchedOn = [this, i](int relay) {
            if (History)
                History->RelaySwitchedOn(StationShownName(i), relay);
        };
    }
    Sip->CallBegins = [this](int index) {
        if (History)
            History->CallAccepted(StationShownName(index));
    };
    if (TLinphoneControl* LinphoneControl1 = Sip->LinphoneControl1) {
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
                index = Sip->LastDialledPanel();
            // The end of a call of ours ends its recording, even when the station never reports it.
            if (call.outcome == CallRecord::Outcome::Answered) {
                for (int i : named.empty() && index >= 0 ? std::vector<int>{index} : named)
                    GuardPanels[size_t(i)]->Station().EngineCallEnded();
            }
            // A caller no panel knows is named by its address.
            const QString station = index >= 0 ? StationShownName(index) : CallerOfLine(call.line);
            if (History)
                History->CallFinished(call, station);
        };
    }
}

void TForm2::HistoryFileDeleted(const QString& path)
{
    if (HistoryWriter)
        HistoryWriter->MarkFileDeleted(path);
}

void TForm2::PlaceHistoryButton(bool oneWindow)
{
    if (!HistoryImage)
        return;
    const int x = oneWindow ? 361 : 823;
    HistoryButtonPicture->move(x, 0);
    HistoryImage->move(x, 1);
    HistoryButtonPicture->raise();
    HistoryImage->raise();
}

QString TForm2::HistoryText(const QString& key, const QString& english) const
{
    TLanguageEngine* engine = LangManClient1 ? LangManClient1->Engine() : nullptr;
    return engine ? engine->Text(QStringLiteral("HistoryWindow"), key, english) : english;
}

void TForm2::ShowHistory()
{
    if (!HistoryWindow) {
        HistoryWindow = new THistoryWindow(
            TSqliteHistory::DefaultPath(),
            [this](const QString& key, const QString& english) { return HistoryText(key, english); },
            [relay = historyLog_](const QString& line) { relay->Log(line); }, this);
        HistoryWindow->SetSharedState(historyLog_->sharedState, historyLog_->sharedSince);
        // Rows name files; only those in the folders of the settings of the moment are opened.
        HistoryWindow->FileFolders = [] {
            const QelSettings& s = CurrentSettings();
            return QStringList{s.aviDirectory, s.jpgDirectory};
        };
    }
    HistoryWindow->Open();
}

std::function<void(bool, const QString&, const QString&)> TForm2::RecordingSavedOf(TGuardPanel* panel)
{
    int index = -1;
    for (int i = 0; i < 4; ++i)
        if (GuardPanels[size_t(i)] == panel)
            index = i;
    const QString station = StationShownName(index);
    QPointer<TForm2> self(this);
    // Called on the GUI thread with the writer's outcome: the file and the hash of what was written.
    return [self, station](bool saved, const QString& file, const QString& sha256) {
        if (saved && self && self->History)
            self->History->RecordingSaved(station, file, sha256);
    };
}

LogFn TForm2::RecordingLogOf(TGuardPanel*)
{
    return [this](const QString& line) { onLog(line); };
}
