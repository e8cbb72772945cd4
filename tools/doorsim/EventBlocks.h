// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <array>

namespace doorsim {

// The call as the station reports it: the value of its CALL key and the one-letter call position of
// the video part headers.
enum class CallState
{
    Idle,    // CALL=""
    Ringing, // CALL="O"
    Active,  // CALL="I"
};

QByteArray callValue(CallState s);
char callLetter(CallState s);

struct StationSettings
{
    bool sensor1 = false;
    bool sensor2 = false;
    QByteArray hostname;
    QByteArray sipAccount;
    int timeBeforeCall = 0;
};

struct StationStatus
{
    CallState call = CallState::Idle;
    std::array<bool, 2> doorOpen{};
    std::array<bool, 2> relayOn{};
};

// One KEY="value" line ending in CR LF.
QByteArray valueLine(QByteArrayView key, QByteArrayView value);

// The answer body to the first request on an event connection: settings, then the present state.
QByteArray greetingBlock(const StationSettings& settings, const StationStatus& status);

// Answer bodies of later requests, one event each.
QByteArray doorEventBlock(int door, bool open);
QByteArray relayEventBlock(int relay, bool on);
QByteArray callEventBlock(CallState s);

} // namespace doorsim
