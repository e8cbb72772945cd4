// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryRecorder.h"

#include <QTimer>
#include <QUuid>

// Keeps the workstation callback and the sink; nothing is written until an event arrives, and the
// workstation callback is asked again for each event, so a changed setting shows in the next row.
THistoryRecorder::THistoryRecorder(std::function<QString()> workstation, Sink sink, QObject* parent)
    : QObject(parent), workstation_(std::move(workstation)), sink_(std::move(sink))
{
}

// Walks a copy of the keys because FinishLock takes each entry out of locks_; every lock still
// waiting is handed to the sink unconfirmed, and its timer is stopped and released.
THistoryRecorder::~THistoryRecorder()
{
    for (const QString& key : locks_.keys())
        FinishLock(key, false);
}

// The text stored in the outcome column; a value outside the enum falls back to "unanswered".
QString THistoryRecorder::OutcomeName(CallRecord::Outcome outcome)
{
    switch (outcome) {
    case CallRecord::Outcome::Answered:
        return QStringLiteral("answered");
    case CallRecord::Outcome::Declined:
        return QStringLiteral("declined");
    case CallRecord::Outcome::Unanswered:
        return QStringLiteral("unanswered");
    case CallRecord::Outcome::GaveUp:
        return QStringLiteral("gave_up");
    case CallRecord::Outcome::AnsweredElsewhere:
        return QStringLiteral("answered_elsewhere");
    }
    return QStringLiteral("unanswered");
}

QString THistoryRecorder::EventName(CallRecord::Direction direction)
{
    return direction == CallRecord::Direction::Incoming ? history::kIncomingCall : history::kOutgoingCall;
}

// A fresh id with an invalid end time marks a running call. It replaces the station's previous
// entry, so files that come later go to this call and not to the one before it.
void THistoryRecorder::CallAccepted(const QString& station)
{
    CallFiles files;
    files.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    calls_.insert(station, files);
}

// The event carries the call's start time and its talk seconds. Whether it gets the files gathered
// since CallAccepted depends on the outcome and on whether that entry is still running.
void THistoryRecorder::CallFinished(const CallRecord& call, const QString& station)
{
    HistoryEvent e = history::NewEvent(EventName(call.direction), station, OutcomeName(call.outcome),
                                       workstation_(), call.start);
    e.durationS = call.talkSeconds;
    const auto it = calls_.find(station);
    // The files of the call the operator took (an outgoing call takes the running one's files too), also
    // when another workstation took it at the same moment: what was recorded here stays with its row.
    const bool takenHere = call.outcome == CallRecord::Outcome::Answered ||
                           call.outcome == CallRecord::Outcome::AnsweredElsewhere;
    // Reusing the running entry's id lets a file that arrives after the end find this row through
    // AttachFiles; stamping the end time starts the kLateFileMs window.
    if (takenHere && it != calls_.end() && !it->ended.isValid()) {
        e.id = it->id;
        e.snapshot = it->snapshot;
        e.recording = it->recording;
        e.snapshotSha256 = it->snapshotSha256;
        e.recordingSha256 = it->recordingSha256;
        it->ended = Now();
    } else if (call.outcome == CallRecord::Outcome::Answered) {
        CallFiles files;
        files.id = e.id;
        files.ended = Now();
        calls_.insert(station, files);
    }
    // Without an Insert callback the event is dropped.
    if (sink_.Insert)
        sink_.Insert(e);
}

// While the call runs, only the first file of each kind is kept in memory; later ones are ignored.
// They reach the database with the row that CallFinished inserts.
void THistoryRecorder::Attach(const QString& station, const QString& snapshot, const QString& recording,
                              const QString& snapshotSha256, const QString& recordingSha256)
{
    const auto it = calls_.find(station);
    if (it == calls_.end())
        return;
    if (!it->ended.isValid()) {
        if (!snapshot.isEmpty() && it->snapshot.isEmpty()) {
            it->snapshot = snapshot;
            it->snapshotSha256 = snapshotSha256;
        }
        if (!recording.isEmpty() && it->recording.isEmpty()) {
            it->recording = recording;
            it->recordingSha256 = recordingSha256;
        }
        return;
    }
    // Example: the call ended 90,000 ms ago, which is within 120,000, so the file attaches. At
    // 121,000 ms it is dropped.
    if (it->ended.msecsTo(Now()) > kLateFileMs)
        return;
    // Only a kind still empty is filled; a second recording for an ended call is ignored.
    const QString newSnapshot = it->snapshot.isEmpty() ? snapshot : QString();
    const QString newRecording = it->recording.isEmpty() ? recording : QString();
    if (newSnapshot.isEmpty() && newRecording.isEmpty())
        return;
    if (!newSnapshot.isEmpty())
        it->snapshot = newSnapshot;
    if (!newRecording.isEmpty())
        it->recording = newRecording;
    if (sink_.AttachFiles)
        sink_.AttachFiles(it->id, newSnapshot, newRecording,
                          newSnapshot.isEmpty() ? QString() : snapshotSha256,
                          newRecording.isEmpty() ? QString() : recordingSha256);
}

// Automatic snapshots belong to the station's call; a manual one is an event of its own with the
// outcome "saved".
void THistoryRecorder::SnapshotSaved(const QString& station, const QString& path, bool manual,
                                     const QString& sha256)
{
    if (!manual) {
        Attach(station, path, QString(), sha256, QString());
        return;
    }
    HistoryEvent e = history::NewEvent(history::kSnapshot, station, QStringLiteral("saved"), workstation_());
    e.snapshot = path;
    e.snapshotSha256 = sha256;
    if (sink_.Insert)
        sink_.Insert(e);
}

void THistoryRecorder::RecordingSaved(const QString& station, const QString& path, const QString& sha256)
{
    Attach(station, QString(), path, QString(), sha256);
}

// The key joins the station and the lock number with a newline, so lock 1 and lock 2 of one
// station wait separately.
void THistoryRecorder::LockRequested(const QString& station, int lock)
{
    const QString key = station + QLatin1Char('\n') + QString::number(lock);
    // A second click before the first was confirmed: the first is stored as it stands.
    if (locks_.contains(key))
        FinishLock(key, false);
    PendingLock pending;
    pending.event =
        history::NewEvent(history::kLockOpened, station, QStringLiteral("lock%1").arg(lock), workstation_());
    // The recorder is the timer's parent, so the timer is deleted with it. If it runs out, the
    // opening is stored unconfirmed.
    pending.timer = new QTimer(this);
    pending.timer->setSingleShot(true);
    pending.timer->setTimerType(Qt::PreciseTimer);
    connect(pending.timer, &QTimer::timeout, this, [this, key] { FinishLock(key, false); });
    pending.timer->start(kLockConfirmMs);
    locks_.insert(key, pending);
}

// Relay n confirms a pending lock n of the same station, because both keys are built the same way.
// A relay with no pending lock is ignored.
void THistoryRecorder::RelaySwitchedOn(const QString& station, int relay)
{
    const QString key = station + QLatin1Char('\n') + QString::number(relay);
    if (locks_.contains(key))
        FinishLock(key, true);
}

// take removes the entry before the event is stored, so a timeout arriving after a confirmation
// finds nothing. deleteLater is used because this can run inside the timer's own timeout signal.
void THistoryRecorder::FinishLock(const QString& key, bool confirmed)
{
    PendingLock pending = locks_.take(key);
    if (pending.timer) {
        pending.timer->stop();
        pending.timer->deleteLater();
    }
    pending.event.confirmed = confirmed;
    if (sink_.Insert)
        sink_.Insert(pending.event);
}
