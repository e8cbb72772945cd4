// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneLines.h"

#include <QRegularExpression>
#include <QString>

namespace linphonelines {

// Removes every prompt in front, so "linphonec> linphonec> Call 3 ..." comes back as "Call 3 ...".
// The function only ever sets *hadPrompt to true and never clears it, so the caller must pass a
// non-null pointer that it has already set to false.
QByteArray stripPrompts(QByteArray line, bool* hadPrompt)
{
    while (line.startsWith(kLinphonePrompt)) {
        line.remove(0, kLinphonePrompt.size());
        *hadPrompt = true;
    }
    return line;
}

// Only blanks and tabs are skipped. Unlike QByteArray::trimmed, line ends and the tail are kept.
QByteArray leftTrimmed(const QByteArray& s)
{
    qsizetype i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.mid(i);
}

bool isPasswordPrompt(const QByteArray& text)
{
    // The $ right after ": " means only a prompt with nothing typed behind it matches. A prompt
    // that already has an answer behind it is left to isAnsweredPasswordPrompt.
    static const QRegularExpression re(QStringLiteral("^Password for .+ on .*: $"));
    return re.match(QString::fromLocal8Bit(text)).hasMatch();
}

bool isAnsweredPasswordPrompt(const QByteArray& line, QByteArray* answer)
{
    // The lazy .*? stops at the first ": " after " on ". Everything behind it goes into the
    // capture, further colons included, and may be empty.
    static const QRegularExpression re(QStringLiteral("^Password for .+ on .*?: (.*)$"));
    const QRegularExpressionMatch m = re.match(QString::fromLocal8Bit(line));
    if (!m.hasMatch())
        return false;
    *answer = m.captured(1).toLocal8Bit();
    return true;
}

bool isCallEndLine(const QByteArray& line, qint64* id)
{
    // *id is written only on a match and only when id is non-null. Without the closing period the
    // line does not count.
    static const QRegularExpression re(QStringLiteral("^Call (\\d+) with .+ (ended \\(.*\\)|error)\\.$"));
    const QRegularExpressionMatch m = re.match(QString::fromLocal8Bit(line));
    if (m.hasMatch() && id)
        *id = m.captured(1).toLongLong();
    return m.hasMatch();
}

bool isIncomingCallLine(const QByteArray& line)
{
    return line.startsWith("Receiving new incoming call from");
}

bool isCallLine(const QByteArray& line)
{
    // Index 5 is the first character after "Call ". A digit there is what marks a numbered call
    // line. The size check keeps a bare "Call " from being indexed past its end.
    const bool callNumbered = line.startsWith("Call ") && line.size() > 5 && line[5] >= '0' && line[5] <= '9';
    return callNumbered || isIncomingCallLine(line) || line.startsWith("Establishing call id to") ||
           line.startsWith("Media streams established with");
}

bool isRegisterCommand(const QByteArray& command)
{
    // "  register" counts as a register command, but "registerx" does not.
    const QByteArray c = leftTrimmed(command);
    return c == "register" || c.startsWith("register ");
}

} // namespace linphonelines
