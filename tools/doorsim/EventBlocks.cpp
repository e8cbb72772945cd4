// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/EventBlocks.h"

namespace doorsim {

// Ringing maps to "O" and Active to "I"; Idle leaves the switch and returns an empty array, which
// blocks write as CALL="" and callLetter turns into '-'.
QByteArray callValue(CallState s)
{
    switch (s) {
    case CallState::Ringing:
        return "O";
    case CallState::Active:
        return "I";
    case CallState::Idle:
        break;
    }
    return {};
}

char callLetter(CallState s)
{
    // The video part header has room for exactly one byte, so no call is written as '-'.
    const QByteArray v = callValue(s);
    return v.isEmpty() ? '-' : v[0];
}

// The value is copied as given, between quotes: valueLine("CALL", "O") gives CALL="O" followed by
// CR LF.
QByteArray valueLine(QByteArrayView key, QByteArrayView value)
{
    return key.toByteArray() + "=\"" + value.toByteArray() + "\"\r\n";
}

namespace {

// The door number, 'D', then '1' for open or '0' for closed: door 2 open gives "2D1".
QByteArray doorMessage(int door, bool open)
{
    return QByteArray::number(door) + 'D' + (open ? '1' : '0');
}

// Same shape with 'S' for a relay: relay 1 on gives "1S1".
QByteArray relayMessage(int relay, bool on)
{
    return QByteArray::number(relay) + 'S' + (on ? '1' : '0');
}

// A call always takes two lines, EVENT="CALL" then CALL with the state's value.
QByteArray callLines(CallState s)
{
    return valueLine("EVENT", "CALL") + valueLine("CALL", callValue(s));
}

} // namespace

QByteArray greetingBlock(const StationSettings& settings, const StationStatus& status)
{
    QByteArray b = "[setting]\r\n";
    b += valueLine("SENSOR1_ENABLE", settings.sensor1 ? "1" : "0");
    b += valueLine("SENSOR2_ENABLE", settings.sensor2 ? "1" : "0");
    b += valueLine("NET_HOSTNAME", settings.hostname);
    b += valueLine("SIP_ACCOUNT_NAME", settings.sipAccount);
    b += valueLine("TIME_BEFORE_CALL", QByteArray::number(settings.timeBeforeCall));
    // Door reports come before relay reports: a client shows a relay only while its door is closed.
    b += "[evstat]\r\n";
    // Indexes 0 and 1 of the status arrays are reported as doors and relays 1 and 2.
    for (int i = 0; i < 2; ++i)
        b += valueLine("MESSAGE", doorMessage(i + 1, status.doorOpen[i]));
    for (int i = 0; i < 2; ++i)
        b += valueLine("MESSAGE", relayMessage(i + 1, status.relayOn[i]));
    b += callLines(status.call);
    return b;
}

// Every event block opens with its own [event] header and carries exactly one message.
QByteArray doorEventBlock(int door, bool open)
{
    return "[event]\r\n" + valueLine("MESSAGE", doorMessage(door, open));
}

QByteArray relayEventBlock(int relay, bool on)
{
    return "[event]\r\n" + valueLine("MESSAGE", relayMessage(relay, on));
}

QByteArray callEventBlock(CallState s)
{
    return "[event]\r\n" + callLines(s);
}

} // namespace doorsim
