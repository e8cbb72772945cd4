// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/HistoryDesk.h"

#include "base/EventLog.h"
#include "base/Settings.h"
#include "base/WorkerLink.h"
#include "history/HistoryRecorder.h"
#include "history/HistoryStore.h"
#include "history/HistoryWriter.h"
#include "history/LogText.h"
#include "history/PgHistory.h"
#include "history/SharedHistorySync.h"

#include <QCoreApplication>
#include <QPointer>

#include <mutex>
#include <utility>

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

// The history's log lines come from its workers, which may outlive the desk: they go to the desk while it
// is attached, then straight to the log file. It also holds the shared history's worker and its last state.
struct THistoryDesk::Relay
{
    explicit Relay(THistoryDesk* d) : desk(d) {}
    WorkerLink<THistoryDesk> desk;
    std::shared_ptr<TSharedHistorySync> shared;
    SharedState sharedState = SharedState::LocalOnly;
    QDateTime sharedSince;
    void Log(const QString& line)
    {
        bool shown = false;
        desk.withOwner([&](THistoryDesk* d) {
            if ((shown = bool(d->log_)))
                d->log_(line);
        });
        if (!shown)
            LogToFile(line);
    }
};

THistoryDesk::THistoryDesk(LogFn shown, QObject* parent)
    : QObject(parent), log_(std::move(shown)), relay_(std::make_shared<Relay>(this)),
      path_(TSqliteHistory::DefaultPath())
{
    const LogFn log = LogFunction();
    // With HistoryDatabase set, the local file is also the outbox of the shared history, whose worker
    // sends what is written here and brings in the other workstations' events.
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
            config.localPath = path_;
            config.workstation = fileSettings.workstationName;
            QPointer<THistoryDesk> self(this);
            relay_->shared = TSharedHistorySync::Start(
                config,
                [address](QString* e) -> std::unique_ptr<TSharedHistoryServer> {
                    return TPgHistory::Open(address, e);
                },
                log,
                // Weak: the relay owns this worker.
                [self, weak = std::weak_ptr<Relay>(relay_)](bool online, const QDateTime& since) {
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, weak, online, since] {
                            auto relay = weak.lock();
                            if (!relay)
                                return;
                            relay->sharedState = online ? SharedState::Online : SharedState::Offline;
                            relay->sharedSince = since;
                            if (self)
                                Q_EMIT self->sharedStateChanged(relay->sharedState, since);
                        },
                        Qt::QueuedConnection);
                });
        }
    }
    writer_ = THistoryWriter::Start(
        [path = path_, log, shared = relay_->shared](QString* error) -> std::unique_ptr<THistoryBackend> {
            auto local = TSqliteHistory::OpenForWriting(path, log, error);
            if (shared)
                return shared->Outbox(std::move(local));
            return local;
        },
        log);
    THistoryRecorder::Sink sink;
    sink.Insert = [writer = writer_, log](const HistoryEvent& e) {
        log(QStringLiteral("HISTORY: %1 %2 \"%3\" %4 s")
                .arg(e.event, e.outcome, history::LogSafe(e.station))
                .arg(e.durationS));
        writer->Insert(e);
    };
    sink.AttachFiles = [writer = writer_](const QString& id, const QString& snapshot,
                                          const QString& recording, const QString& snapshotSha256,
                                          const QString& recordingSha256) {
        writer->AttachFiles(id, snapshot, recording, snapshotSha256, recordingSha256);
    };
    recorder_ = new THistoryRecorder([] { return CurrentSettings().workstationName; }, sink, this);
}

THistoryDesk::~THistoryDesk()
{
    Detach();
}

void THistoryDesk::Detach()
{
    // Lock openings still waiting for their confirmation are handed to the writer before it is told to end.
    delete std::exchange(recorder_, nullptr);
    relay_->desk.Cut();
    // Let go as well: the worker's log function holds the relay.
    if (auto shared = std::exchange(relay_->shared, nullptr))
        shared->Stop();
    if (auto writer = std::exchange(writer_, nullptr))
        writer->Stop();
}

LogFn THistoryDesk::LogFunction() const
{
    return [relay = relay_](const QString& line) { relay->Log(line); };
}

THistoryDesk::SharedState THistoryDesk::CurrentSharedState() const
{
    return relay_->sharedState;
}

QDateTime THistoryDesk::SharedSince() const
{
    return relay_->sharedSince;
}

QString THistoryDesk::StationOf(int index) const
{
    return StationName && index >= 0 ? StationName(index) : QString();
}

void THistoryDesk::CallBegins(int index)
{
    if (recorder_)
        recorder_->CallAccepted(StationOf(index));
}

void THistoryDesk::CallFinished(const CallRecord& call, int index)
{
    // A caller no panel knows is named by its address.
    if (recorder_)
        recorder_->CallFinished(call, index >= 0 ? StationOf(index) : CallerOfLine(call.line));
}

void THistoryDesk::LockRequested(int index, int lock)
{
    if (recorder_)
        recorder_->LockRequested(StationOf(index), lock);
}

void THistoryDesk::RelaySwitchedOn(int index, int relay)
{
    if (recorder_)
        recorder_->RelaySwitchedOn(StationOf(index), relay);
}

void THistoryDesk::SnapshotSaved(int index, const QString& file, bool manual, const QString& sha256)
{
    if (recorder_)
        recorder_->SnapshotSaved(StationOf(index), file, manual, sha256);
}

std::function<void(bool, const QString&, const QString&)> THistoryDesk::RecordingSavedOf(int index)
{
    const QString station = StationOf(index);
    QPointer<THistoryDesk> self(this);
    return [self, station](bool saved, const QString& file, const QString& sha256) {
        if (saved && self && self->recorder_)
            self->recorder_->RecordingSaved(station, file, sha256);
    };
}

void THistoryDesk::FileDeleted(const QString& path)
{
    if (writer_)
        writer_->MarkFileDeleted(path);
}
