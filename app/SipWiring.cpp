// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SipWiring.h"

namespace {

// Any byte from 0x80 up counts as part of a word, so a non-ASCII character next to a match also
// blocks it.
bool isWordChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether the characters around [pos, pos+len) continue the token (an address goes on with a digit, a
// letter, or a dot followed by one).
bool continuesBefore(const QByteArray& text, qsizetype pos)
{
    if (pos == 0)
        return false;
    const char c = text[pos - 1];
    if (isWordChar(c))
        return true;
    // A dot continues the token only when a word character stands before it, as in "1.25"; the ':'
    // in "sip:102@host" ends the token.
    return c == '.' && pos >= 2 && isWordChar(text[pos - 2]);
}

bool continuesAfter(const QByteArray& text, qsizetype end)
{
    if (end >= text.size())
        return false;
    const char c = text[end];
    if (isWordChar(c))
        return true;
    return c == '.' && end + 1 < text.size() && isWordChar(text[end + 1]);
}

} // namespace

bool ContainsAsWhole(const QByteArray& text, const QByteArray& needle)
{
    if (needle.isEmpty())
        return false;
    // Every occurrence is tried, starting one past the previous one. Example: needle "102" in
    // "1020 102" fails at 0 (a '0' follows) and matches at 5.
    for (qsizetype pos = text.indexOf(needle); pos >= 0; pos = text.indexOf(needle, pos + 1)) {
        // A needle that begins or ends with a non-word character needs no boundary on that side.
        const bool startsToken = !continuesBefore(text, pos) || !isWordChar(needle.front());
        const bool endsToken = !continuesAfter(text, pos + needle.size()) || !isWordChar(needle.back());
        if (startsToken && endsToken)
            return true;
    }
    return false;
}

std::vector<int> PanelsNamedInCall(const QByteArray& announcement,
                                   const std::vector<StationIdentity>& stations)
{
    std::vector<int> named;
    for (int i = 0; i < int(stations.size()); ++i) {
        const StationIdentity& s = stations[size_t(i)];
        // A station counts once, by either field; empty fields never match, and the indexes come
        // out in ascending order.
        if (ContainsAsWhole(announcement, s.guardIP.toLocal8Bit()) ||
            ContainsAsWhole(announcement, s.sipNumber.toLocal8Bit()))
            named.push_back(i);
    }
    return named;
}

QByteArray RegisterCommand(const QString& identity, const QString& server, const QString& proxy,
                           const QString& password)
{
    // The parts are joined with no check or escaping, so a space inside a part shifts the fields
    // that follow.
    return QByteArrayLiteral("register sip:") +
           (identity + QLatin1Char('@') + server + QLatin1Char(' ') + proxy + QLatin1Char(' ') + password)
               .toLocal8Bit();
}
