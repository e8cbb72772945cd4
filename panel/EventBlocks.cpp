// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/EventBlocks.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace eventblocks {

bool HasValue(const QByteArray& block, const char* key, const char* value)
{
    // An empty value asks for KEY="" exactly, which is how ParseEvent tells an ended call apart
    // from CALL="O" or CALL="I".
    return block.contains(QByteArray(key) + "=\"" + value + '"');
}

std::optional<QByteArray> ReadSettingValue(const QByteArray& block, const char* key)
{
    const QByteArray keyEq = QByteArray(key) + '=';
    const qsizetype at = block.indexOf(keyEq);
    if (at < 0)
        return std::nullopt;
    // The +1 steps over the opening quote. Example: NET_HOSTNAME="abc" followed by CR LF gives the
    // window abc" CR LF, the CR at 4, and left(3) is abc.
    const QByteArray window = block.mid(at + keyEq.size() + 1, 40);
    const qsizetype cr = window.indexOf('\r');
    if (cr < 0)
        return QByteArray();
    // std::max keeps the length at zero when the CR is the window's first character, so KEY=
    // directly followed by CR reads as empty, not as an error.
    return window.left(std::max<qsizetype>(0, cr - 1));
}

SettingsBlock ParseSettings(const QByteArray& block)
{
    SettingsBlock s;
    s.sensor1Enable = HasValue(block, "SENSOR1_ENABLE", "1");
    s.sensor2Enable = HasValue(block, "SENSOR2_ENABLE", "1");
    s.hostName = ReadSettingValue(block, "NET_HOSTNAME");
    s.sipAccountName = ReadSettingValue(block, "SIP_ACCOUNT_NAME");
    s.timeBeforeCall = ReadSettingValue(block, "TIME_BEFORE_CALL");
    return s;
}

std::optional<int> ParseSeconds(const QByteArray& value)
{
    bool ok = false;
    const int v = value.trimmed().toInt(&ok, 10);
    // Comparing with the trimmed text rejects padded values: " 5" parses, but the comparison fails
    // and nothing is returned.
    if (!ok || value.trimmed() != value)
        return std::nullopt;
    return v;
}

int ClampTimeBeforeCall(int seconds)
{
    // Example: 300 becomes 120, and -5 becomes 0.
    return std::clamp(seconds, 0, kTimeBeforeCallMaxS);
}

EventBlock ParseEvent(const QByteArray& block)
{
    EventBlock e;
    e.door1Open = HasValue(block, "MESSAGE", "1D1");
    e.door1Closed = HasValue(block, "MESSAGE", "1D0");
    e.door2Open = HasValue(block, "MESSAGE", "2D1");
    e.door2Closed = HasValue(block, "MESSAGE", "2D0");
    e.relay1On = HasValue(block, "MESSAGE", "1S1");
    e.relay1Off = HasValue(block, "MESSAGE", "1S0");
    e.relay2On = HasValue(block, "MESSAGE", "2S1");
    e.relay2Off = HasValue(block, "MESSAGE", "2S0");
    // The CALL values count only in a block that also holds EVENT="CALL".
    const bool callEvent = HasValue(block, "EVENT", "CALL");
    e.callRinging = callEvent && HasValue(block, "CALL", "O");
    e.callInProgress = callEvent && HasValue(block, "CALL", "I");
    e.callEnded = callEvent && HasValue(block, "CALL", "");
    return e;
}

bool BlockReader::Unfinished(const QByteArray& answer)
{
    // An empty answer counts as finished, so Receive never keeps it pending.
    if (answer.isEmpty())
        return false;
    if (!answer.startsWith("HTTP/"))
        return !answer.endsWith('\r') && !answer.endsWith('\n');
    const qsizetype crlf = answer.indexOf("\r\n\r\n");
    const qsizetype lf = answer.indexOf("\n\n");
    // The head ends at whichever blank line comes first, CR LF CR LF or LF LF. A tie goes to CR
    // LF, and the end is the index just past the separator.
    const qsizetype headEnd = crlf >= 0 && (lf < 0 || crlf + 4 <= lf + 2) ? crlf + 4 : lf >= 0 ? lf + 2 : -1;
    if (headEnd < 0)
        return true;
    for (const QByteArray& line : answer.left(headEnd).split('\n')) {
        const QByteArray l = line.trimmed();
        // Only the first Content-Length line decides, and its name is matched in any case.
        // Example: Content-Length: 100 with 60 body bytes after the head is unfinished, since 100
        // > 60.
        if (l.size() > 15 && l.left(15).compare("Content-Length:", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qint64 length = l.mid(15).trimmed().toLongLong(&ok);
            // A length that does not parse makes ok false, so the answer counts as finished.
            return ok && length > answer.size() - headEnd;
        }
    }
    return !answer.endsWith('\r') && !answer.endsWith('\n');
}

QList<QByteArray> BlockReader::Receive(const char* data, qsizetype length, bool* tooLong)
{
    *tooLong = false;
    // A lone byte carries nothing, unless it continues an unfinished answer.
    if (length <= 0 || (length == 1 && pending_.isEmpty()))
        return {};
    const char* zero = static_cast<const char*>(std::memchr(data, 0, size_t(length)));
    // Text kept from the previous receive goes in front, so an answer split across receives is
    // joined before it is cut.
    const QByteArray text = pending_ + QByteArray(data, zero ? zero - data : length);
    pending_.clear();

    QList<QByteArray> answers;
    qsizetype start = 0;
    // Each cut falls just after the newline, so the newline stays with the earlier answer and the
    // next one starts at "HTTP/".
    for (qsizetype at = text.indexOf("\nHTTP/"); at >= 0; at = text.indexOf("\nHTTP/", at + 1)) {
        answers << text.mid(start, at + 1 - start);
        start = at + 1;
    }
    // The piece after the last cut is always added, even when it is empty, so answers.last()
    // always exists.
    answers << text.mid(start);
    // A zero byte ends the block as it stands; otherwise an unfinished last answer waits for the rest.
    if (!zero && Unfinished(answers.last())) {
        // Only the last answer can wait, because all the others are already followed by a further
        // status line.
        pending_ = answers.takeLast();
        if (pending_.size() > MaxBlockBytes) {
            pending_.clear();
            *tooLong = true;
        }
    }
    QList<QByteArray> blocks;
    for (QByteArray& a : answers)
        if (a.size() > 1) // like a receive, a piece of one byte carries nothing
            blocks << std::move(a);
    return blocks;
}

QByteArray BlockReader::Flush()
{
    // exchange empties pending_, so a second Flush returns an empty array.
    return std::exchange(pending_, QByteArray());
}

} // namespace eventblocks
