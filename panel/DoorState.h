// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "panel/EventBlocks.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// What a door panel shows, as pure functions of what its station has reported: the device-state word
// decides which button groups are shown and which workers the state reaction starts; the event channel's
// blocks decide the pictures of the station, call and lock buttons and the cues that go with them.

namespace doorstate {

// The device-state word's bits: the station answers echo, the event channel is connected, the video
// client streams.
inline constexpr int kReachableBit = 1;
inline constexpr int kEventsBit = 2;
inline constexpr int kVideoBit = 3;

// The state reaction for one word.
struct StateReaction
{
    bool startEvents = false;    // reachable without a connected event channel
    bool startVideo = false;     // reachable without video, and video wanted
    bool stationButtons = false; // station and call buttons: the station answers echo
    bool lockButtons = false;    // the two lock buttons: the event channel is connected
    bool liveVideo = false;      // the snapshot button and the live picture; else the no-camera picture
    bool operator==(const StateReaction&) const = default;
};

// Nothing for a panel that is not enabled: its reaction leaves everything as it is.
std::optional<StateReaction> ReactToState(std::uint16_t word, bool enabled, bool bringVideo);

// What the station has said about its doors. Door reports count only once the station has said that the
// door's sensor is enabled; a relay is shown only while its door is not reported open.
struct Doors
{
    bool sensor1Enabled = false;
    bool sensor2Enabled = false;
    bool door1Open = false;
    bool door2Open = false;
    bool operator==(const Doors&) const = default;
};

// Skin pictures of the station, call and lock buttons; an empty name leaves the button as it is.
struct Pictures
{
    QString station;
    QString call;
    QString lock1;
    QString lock2;
    bool operator==(const Pictures&) const = default;
};

// What a block asks for besides pictures, in the order it is carried out.
enum class Cue
{
    DialTone,       // a relay switched on: play "dialtone.wav" once
    PopUp,          // a call rings: raise the pop-up request
    Silence,        // stop any sound
    CallInProgress, // the automatic snapshot and the start of the recording, where enabled
    PopDown,        // the call ended: withdraw the pop-up request
    CallEnded,      // stop the recording and hand it over
};

// The doors after one block, the pictures it changes and its cues.
struct BlockReaction
{
    Doors doors;
    Pictures pictures;
    std::vector<Cue> cues;
    bool operator==(const BlockReaction&) const = default;
};

// A settings block: an enabled sensor shows its door as open until the station reports it closed.
BlockReaction ReactToSettings(const Doors& before, const eventblocks::SettingsBlock& settings);
// An event block; its reports are applied door 1, door 2, relay 1, relay 2, then the call.
BlockReaction ReactToEvent(const Doors& before, const eventblocks::EventBlock& event);

} // namespace doorstate
