#include "panel/EventBlocks.h"

namespace eventblocks {

bool HasValue(const QByteArray& block, const char* key, const char* value)
{
    return block.contains(QByteArray(key) + "=\"" + value + '"');
}

std::optional<QByteArray> ReadSettingValue(const QByteArray& block, const char* key)
{
    const QByteArray keyEq = QByteArray(key) + '=';
    const qsizetype at = block.indexOf(keyEq);
    if (at < 0)
        return std::nullopt;
    const QByteArray window = block.mid(at + keyEq.size() + 1, 40);
    const qsizetype cr = window.indexOf('\r');
    if (cr < 0)
        return QByteArray();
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
    if (!ok || value.trimmed() != value)
        return std::nullopt;
    return v;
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
    const bool callEvent = HasValue(block, "EVENT", "CALL");
    e.callRinging = callEvent && HasValue(block, "CALL", "O");
    e.callInProgress = callEvent && HasValue(block, "CALL", "I");
    e.callEnded = callEvent && HasValue(block, "CALL", "");
    return e;
}

} // namespace eventblocks
