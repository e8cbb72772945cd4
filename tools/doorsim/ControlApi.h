// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

namespace doorsim {

class Station;

// The station's /sim/ interface: the test's or demo's own channel, served without credentials.
//   /sim/call?state=O|I|           call rings (and, with a telephone, is dialled), in progress, ended
//   /sim/hangup                    the visitor hangs up (a telephone call ends; its end reports CALL "")
//   /sim/door?n=1|2&open=0|1       door sensor report
//   /sim/relay?n=1|2               relay pulse, as if a lock request had come
//   /sim/video?mode=normal|silent|close|error
//   /sim/events?mode=normal|close|error
//   /sim/state                     what the station received and its present state (sip: the
//                                  telephone), as JSON
struct ControlAnswer
{
    int status = 200;
    QByteArray body; // JSON
};

ControlAnswer handleControl(Station& station, const QByteArray& target);

} // namespace doorsim
