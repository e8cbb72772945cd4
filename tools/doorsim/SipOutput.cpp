// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/doorsim/SipOutput.h"

#include <QRegularExpression>

#include <array>

namespace doorsim {

namespace {

const QByteArray kPrompt = "linphonec> ";

struct Pattern
{
    // idFirst says whether capture 1 is the call id and capture 2 the uri, or the other way round.
    SipLine::Kind kind;
    QRegularExpression re; // captures: id, uri[, reason]; for SipPort only the port
    bool idFirst;
};

const std::array<Pattern, 6>& patterns()
{
    // Built once on first use and shared by every later call; the first matching pattern decides
    // the kind.
    static const std::array<Pattern, 6> p = {{
        {SipLine::Kind::Dialling, QRegularExpression("Establishing call id to (.+), assigned id (\\d+)"),
         false},
        {SipLine::Kind::Incoming,
         QRegularExpression("Receiving new incoming call from (.+), assigned id (\\d+)"), false},
        {SipLine::Kind::Connected, QRegularExpression("Call (\\d+) with (.+) connected\\.$"), true},
        {SipLine::Kind::Ended, QRegularExpression("Call (\\d+) with (.+) ended \\((.*)\\)\\.$"), true},
        {SipLine::Kind::Failed, QRegularExpression("Call (\\d+) with (.+) error\\.$"), true},
        {SipLine::Kind::SipPort, QRegularExpression("^sip port = (\\d+)$"), true},
    }};
    return p;
}

} // namespace

QByteArray withoutPrompts(QByteArray line)
{
    // Repeated prompts are all removed, but only from the front: "linphonec> linphonec> Call 1
    // ..." becomes "Call 1 ...".
    while (line.startsWith(kPrompt))
        line.remove(0, kPrompt.size());
    return line;
}

SipLine parseSipLine(const QByteArray& raw)
{
    SipLine out;
    QByteArray line = withoutPrompts(raw);
    // A CR of a CR LF line end would keep the "$"-anchored patterns from matching.
    if (line.endsWith('\r'))
        line.chop(1);
    const QString text = QString::fromUtf8(line);
    for (const Pattern& p : patterns()) {
        const QRegularExpressionMatch m = p.re.match(text);
        if (!m.hasMatch())
            continue;
        out.kind = p.kind;
        if (p.kind == SipLine::Kind::SipPort) {
            // A port line fills only id; uri and reason stay empty.
            out.id = m.captured(1).toInt();
            return out;
        }
        // Dialling and Incoming name the uri before the id, the call lines the id first.
        out.id = m.captured(p.idFirst ? 1 : 2).toInt();
        out.uri = m.captured(p.idFirst ? 2 : 1).toUtf8();
        if (p.kind == SipLine::Kind::Ended)
            out.reason = m.captured(3).toUtf8();
        return out;
    }
    // Lines no pattern matched are tried against fixed texts.
    if (line.contains("Terminate or hold on the current call first."))
        out.kind = SipLine::Kind::DialRefused;
    else if (const qsizetype at = line.indexOf("registered, identity="); at >= 0) {
        out.kind = SipLine::Kind::Registered;
        out.uri = line.mid(at + qsizetype(sizeof("registered, identity=") - 1));
        // The identity runs up to the first space: "registered, identity=sip:a@b duration=600"
        // gives "sip:a@b"; without a space left(-1) keeps the whole rest.
        out.uri = out.uri.left(out.uri.indexOf(' '));
    } else if (line.endsWith("registered=-1") || line.endsWith("registered=0"))
        out.kind = SipLine::Kind::NotRegistered;
    return out;
}

bool isPasswordPrompt(const QByteArray& rest)
{
    // Works on the unterminated rest of the output, since the prompt stands without LF.
    const QByteArray text = withoutPrompts(rest);
    return text.startsWith("Password for ") && text.endsWith(": ");
}

} // namespace doorsim
