// SPDX-License-Identifier: GPL-3.0-or-later
// The panel's reading of an event block of any size: settings values, event reports, seconds.
#include "FuzzSupport.h"
#include "panel/EventBlocks.h"

#include <array>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray block(reinterpret_cast<const char*>(data), qsizetype(size));
    using namespace eventblocks;

    const SettingsBlock s = ParseSettings(block);
    for (const auto& value : {s.hostName, s.sipAccountName, s.timeBeforeCall}) {
        // At most 40 characters are looked at, and the closing quote is left out.
        if (value) {
            FUZZ_CHECK(value->size() <= 38);
            FUZZ_CHECK(!value->contains('\r'));
        }
    }
    FUZZ_CHECK(s.sensor1Enable == block.contains("SENSOR1_ENABLE=\"1\""));
    if (s.timeBeforeCall) {
        if (const auto seconds = ParseSeconds(*s.timeBeforeCall))
            FUZZ_CHECK(QByteArray::number(*seconds) == QByteArray::number(s.timeBeforeCall->toInt()));
    }

    const EventBlock e = ParseEvent(block);
    FUZZ_CHECK(e.door1Open == block.contains("MESSAGE=\"1D1\""));
    FUZZ_CHECK(e.relay2Off == block.contains("MESSAGE=\"2S0\""));
    const bool call = block.contains("EVENT=\"CALL\"");
    FUZZ_CHECK(!e.callEnded || (call && block.contains("CALL=\"\"")));
    FUZZ_CHECK(!e.callRinging || call);
    return 0;
}
