// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDateTime>
#include <QString>

// One row of the visitor history. Names of events and outcomes are the texts stored and exported.
struct HistoryEvent
{
    QString id;          // a UUID, unique across workstations
    QDateTime time;      // when it began (a call starts ringing or is dialled)
    QString station;     // the station's name as its panel shows it
    QString event;       // "incoming_call", "outgoing_call", "lock_opened", "snapshot"
    QString outcome;     // "answered", "declined", "unanswered", "gave_up", "lock1", "lock2", "saved"
    int durationS = 0;   // talk time; 0 when not answered
    QString workstation; // the workstation that recorded it
    QString snapshot;    // full paths, empty when none
    QString recording;
    // SHA-256 (lower-case hex) of the file as it was written; empty when not known (older rows).
    QString snapshotSha256;
    QString recordingSha256;
    bool confirmed = false; // lock_opened: the station reported its relay switched on
    bool snapshotDeleted = false;
    bool recordingDeleted = false;

    bool operator==(const HistoryEvent&) const = default;
};

namespace history {

inline const QString kIncomingCall = QStringLiteral("incoming_call");
inline const QString kOutgoingCall = QStringLiteral("outgoing_call");
inline const QString kLockOpened = QStringLiteral("lock_opened");
inline const QString kSnapshot = QStringLiteral("snapshot");

// A new event stamped now with a fresh UUID.
HistoryEvent NewEvent(const QString& event, const QString& station, const QString& outcome,
                      const QString& workstation, const QDateTime& time = QDateTime::currentDateTime());

} // namespace history
