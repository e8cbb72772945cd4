// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// Window-free rules of the main window's SIP wiring.

// True when `needle` stands in `text` as a whole address or number: not as part of a longer one, so the
// station 192.168.1.25 is not found in a call from 192.168.1.250, nor number 102 in 1020. Case-sensitive;
// an empty needle never matches.
bool ContainsAsWhole(const QByteArray& text, const QByteArray& needle);

struct StationIdentity
{
    QString guardIP;
    QString sipNumber;
};

// Indexes (0-based, in panel order) of the stations an accepted call's announcing text names: by address,
// or failing that by SIP number.
std::vector<int> PanelsNamedInCall(const QByteArray& announcement,
                                   const std::vector<StationIdentity>& stations);

// "register sip:<identity>@<server> <proxy> <password>", every part as typed (empty parts stay empty).
QByteArray RegisterCommand(const QString& identity, const QString& server, const QString& proxy,
                           const QString& password);
