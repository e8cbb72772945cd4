// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QtGlobal>

// Readers of linphonec's console lines, shared by the evaluator's parts.
namespace linphonelines {

inline const QByteArray kLinphonePrompt = "linphonec> ";

// The line without the prompts in front of it; hadPrompt is set when there was one.
QByteArray stripPrompts(QByteArray line, bool* hadPrompt);
QByteArray leftTrimmed(const QByteArray& s);
// "Password for <user> on <realm>: " stands without a line end while linphonec waits for the password.
bool isPasswordPrompt(const QByteArray& text);
// The prompt with whatever linphonec read as the password behind it: a command of ours went there.
bool isAnsweredPasswordPrompt(const QByteArray& line, QByteArray* answer);
// linphonec 5.1's end of a call: "Call <n> with <uri> ended (<reason>)." or "Call <n> with <uri> error.".
// The id is the number at the start of the line; the uri may hold anything a caller put in its name.
bool isCallEndLine(const QByteArray& line, qint64* id = nullptr);
bool isIncomingCallLine(const QByteArray& line);
// Lines about a call carry the peer's address and display name: no other text is looked for in them.
bool isCallLine(const QByteArray& line);
bool isRegisterCommand(const QByteArray& command);

} // namespace linphonelines
