// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <optional>

// Reading the station's event blocks: text with the sections "[setting]", "[event]" and "[evstat]" and
// one KEY="value" pair a line, lines ended by CR (normally CR LF). Every search runs over the whole block.

namespace eventblocks {

// True when the block holds KEY="value" exactly (key, "=", quote, value, quote).
bool HasValue(const QByteArray& block, const char* key, const char* value);

// The value of a settings key, read the station's way: after the first KEY= in the block, skip the
// opening quote, look at most 40 characters further for the first CR, and take everything before the
// character in front of that CR (the closing quote). No CR among those 40 characters gives an empty value,
// so values of up to 38 characters are read whole. Nothing when the block has no KEY=.
std::optional<QByteArray> ReadSettingValue(const QByteArray& block, const char* key);

// What a settings block asks for, in the order the panel applies it.
struct SettingsBlock
{
    bool sensor1Enable = false;               // SENSOR1_ENABLE="1"
    bool sensor2Enable = false;               // SENSOR2_ENABLE="1"
    std::optional<QByteArray> hostName;       // NET_HOSTNAME
    std::optional<QByteArray> sipAccountName; // SIP_ACCOUNT_NAME
    std::optional<QByteArray> timeBeforeCall; // TIME_BEFORE_CALL, as text
};
SettingsBlock ParseSettings(const QByteArray& block);

// The seconds of a TIME_BEFORE_CALL value; nothing when it is not a decimal integer (an empty value
// included).
std::optional<int> ParseSeconds(const QByteArray& value);
// A station's TIME_BEFORE_CALL counts within 0 .. kTimeBeforeCallMaxS seconds, so no station keeps the
// incoming-call question open for longer.
inline constexpr int kTimeBeforeCallMaxS = 120;
int ClampTimeBeforeCall(int seconds);

// The event reports a block holds; several may be present at once.
struct EventBlock
{
    bool door1Open = false, door1Closed = false; // MESSAGE 1D1, 1D0
    bool door2Open = false, door2Closed = false; // MESSAGE 2D1, 2D0
    bool relay1On = false, relay1Off = false;    // MESSAGE 1S1, 1S0
    bool relay2On = false, relay2Off = false;    // MESSAGE 2S1, 2S0
    bool callRinging = false;                    // EVENT CALL with CALL O
    bool callInProgress = false;                 // EVENT CALL with CALL I
    bool callEnded = false;                      // EVENT CALL with CALL empty
};
EventBlock ParseEvent(const QByteArray& block);

// The event channel's reading of the station's answers, one receive at a time. The text of a receive ends at
// its first zero byte; a receive of one byte changes nothing, unless it continues an unfinished answer.
// A receive that holds several answers is cut before each further "HTTP/" status line, so each answer is
// handed over (and its reports applied) in the order it came. An answer the station's writes cut in two
// is put together again: one whose head announces more body bytes (Content-Length) than have come, or
// whose head or last line has no end yet, waits for the next receive, or for Flush when nothing more comes.
// An unfinished answer may not grow past MaxBlockBytes: it is then dropped and Receive reports it.
class BlockReader
{
public:
    static constexpr qsizetype MaxBlockBytes = 50001;

    // The blocks to hand over, in order. *tooLong is set when an unfinished answer outgrew the budget.
    QList<QByteArray> Receive(const char* data, qsizetype length, bool* tooLong);
    // The unfinished answer kept from the last receive, handed over as it is; empty when there is none.
    QByteArray Flush();
    bool HasPending() const { return !pending_.isEmpty(); }

    // True when the text, an answer's beginning, still lacks bytes its head or its last line promises.
    static bool Unfinished(const QByteArray& answer);

private:
    QByteArray pending_;
};

} // namespace eventblocks
