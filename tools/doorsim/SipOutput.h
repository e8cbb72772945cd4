// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

namespace doorsim {

// One line of linphonec 5.1's output, as far as the station's phone cares. Lines come without their LF and
// with any leading "linphonec> " prompts taken off.
struct SipLine
{
    enum class Kind
    {
        Other,
        Dialling,      // "Establishing call id to <uri>, assigned id <n>"
        Incoming,      // "Receiving new incoming call from <uri>, assigned id <n>"
        Connected,     // "Call <n> with <uri> connected."
        Ended,         // "Call <n> with <uri> ended (<reason>)."
        Failed,        // "Call <n> with <uri> error." (no "ended" line follows)
        DialRefused,   // "Terminate or hold on the current call first."
        SipPort,       // "sip port = <n>" (the answer to "ports")
        Registered,    // "registered, identity=<uri> duration=<s>" (the answer to "status register")
        NotRegistered, // "registered=-1" or "registered=0"
    };
    Kind kind = Kind::Other;
    int id = 0;        // call id, or the port of SipPort
    QByteArray uri;    // the other side
    QByteArray reason; // of Ended
};

// Cuts the prompts off the front of a line.
QByteArray withoutPrompts(QByteArray line);

SipLine parseSipLine(const QByteArray& line);

// "Password for <user> on <realm>: " stands without a line end while linphonec waits for a password.
bool isPasswordPrompt(const QByteArray& rest);

} // namespace doorsim
