// SPDX-License-Identifier: GPL-3.0-or-later
// What a door panel shows for its state word and for the station's blocks, without any window.
#include "panel/DoorState.h"
#include "tests/panel/ButtonPictures.h"

#include <gtest/gtest.h>

#include <ostream>

namespace doorstate {

// gtest finds these PrintTo overloads by argument-dependent lookup, so they must sit in namespace
// doorstate beside the types and not in the anonymous namespace; a failed EXPECT_EQ then prints
// the fields instead of raw bytes.
void PrintTo(const StateReaction& r, std::ostream* os)
{
    *os << "{events " << r.startEvents << " video " << r.startVideo << " | shown station " << r.stationButtons
        << " locks " << r.lockButtons << " live " << r.liveVideo << "}";
}

// Door flags print as digit pairs, sensor 1 then sensor 2 and door 1 then door 2, so "sensors 10
// open 00" means only sensor 1 is enabled.
void PrintTo(const BlockReaction& r, std::ostream* os)
{
    const Doors& d = r.doors;
    *os << "{sensors " << d.sensor1Enabled << d.sensor2Enabled << " open " << d.door1Open << d.door2Open
        << " | " << r.pictures.station.toStdString() << ", " << r.pictures.call.toStdString() << ", "
        << r.pictures.lock1.toStdString() << ", " << r.pictures.lock2.toStdString() << " | cues";
    // Cues print in their stored order as integers, so a case that expects the same cues in
    // another order shows the difference.
    for (Cue c : r.cues)
        *os << ' ' << int(c);
    *os << '}';
}

} // namespace doorstate

namespace {

using namespace doorstate;

// Bits of the state word that ReactToState reads; cases combine them, e.g. kReachable | kEvents is
// 6 and all three together are 14.
constexpr std::uint16_t kReachable = 2, kEvents = 4, kVideo = 8;

TEST(DoorState, StateWordDecidesButtonGroupsAndWorkers)
{
    struct Case
    {
        const char* what;
        std::uint16_t word;
        bool bringVideo;
        // As the cases read, the expected braces say whether to start the event channel, start
        // video, show station buttons, show lock buttons and show live video.
        StateReaction expected;
    };
    // Traced: word 6 with bringVideo true means the channel already runs, so it is not started;
    // video is not running, so it is started; station and lock buttons are shown. Starting happens
    // only while kReachable is set, and buttons follow their own bits even without it.
    const Case cases[] = {
        {"nothing answers: everything hidden, nothing started", 0, true, {}},
        {"reachable: channel and video are started, station buttons shown",
         kReachable,
         true,
         {true, true, true, false, false}},
        {"reachable without wanting video: only the channel",
         kReachable,
         false,
         {true, false, true, false, false}},
        {"channel connected: locks shown, only video started",
         kReachable | kEvents,
         true,
         {false, true, true, true, false}},
        {"everything runs: all shown, nothing started",
         kReachable | kEvents | kVideo,
         true,
         {false, false, true, true, true}},
        {"video without the channel: the channel is started",
         kReachable | kVideo,
         true,
         {true, false, true, false, true}},
        {"unreachable with services still reporting: shown as reported, nothing started",
         kEvents | kVideo,
         true,
         {false, false, false, true, true}},
        {"bits outside the three are ignored",
         0x8000 | 1 | kReachable,
         false,
         {true, false, true, false, false}},
    };
    // The second argument true enables the panel; the disabled case is tested separately below.
    for (const Case& c : cases)
        EXPECT_EQ(ReactToState(c.word, true, c.bringVideo), c.expected) << c.what;
}

TEST(DoorState, DisabledPanelDoesNotReact)
{
    // A disabled panel yields nullopt for every word tried, including 14, where all three bits are
    // set, and a word with only an outside bit.
    for (std::uint16_t word : {0, 2, 14, 0x8000})
        EXPECT_EQ(ReactToState(word, false, true), std::nullopt) << word;
}

using namespace buttonpictures;

// Sets each named bool member through its pointer-to-member, so a case lists only the reports it
// makes and every other flag keeps its default.
eventblocks::EventBlock event(std::initializer_list<bool eventblocks::EventBlock::*> reports)
{
    eventblocks::EventBlock e;
    for (auto r : reports)
        e.*r = true;
    return e;
}

TEST(DoorState, EventsChangeDoorsPicturesAndCues)
{
    using E = eventblocks::EventBlock;
    // Doors lists sensor1Enabled, sensor2Enabled, door1Open, door2Open, in the order PrintTo
    // prints them.
    const Doors none;
    const Doors sensors{true, true, false, false};
    const Doors door1Open{true, true, true, false};
    const Doors bothOpen{true, true, true, true};
    struct Case
    {
        const char* what;
        Doors before;
        eventblocks::EventBlock event;
        // Expected doors after the block, then the station, call, lock1 and lock2 pictures, then
        // the cues in order; a default picture marks a button the case expects left alone.
        BlockReaction expected;
    };
    // Two cases pin down an order: a door closing and its relay switching on in one block leave
    // the door closed and the lock open with a dial tone, and ringing plus ended in one block give
    // all four cues yet end on the idle pictures.
    const Case cases[] = {
        {"nothing reported changes nothing", sensors, {}, {sensors, {}, {}}},
        {"a door report without its sensor enabled is ignored",
         none,
         event({&E::door1Open, &E::door2Open}),
         {none, {}, {}}},
        {"door 1 opens", sensors, event({&E::door1Open}), {door1Open, {{}, {}, kDoor1Open, {}}, {}}},
        {"door 2 opens and door 1 closes",
         door1Open,
         event({&E::door1Closed, &E::door2Open}),
         {{true, true, false, true}, {{}, {}, kLock1, kDoor2Open}, {}}},
        {"relay 1 on while its door is closed: open lock and dial tone",
         sensors,
         event({&E::relay1On}),
         {sensors, {{}, {}, kLock1Open, {}}, {Cue::DialTone}}},
        {"relay on while its door is open changes nothing",
         bothOpen,
         event({&E::relay1On, &E::relay2On, &E::relay1Off}),
         {bothOpen, {}, {}}},
        {"both relays on: two dial tones",
         none,
         event({&E::relay1On, &E::relay2On}),
         {none, {{}, {}, kLock1Open, kLock2Open}, {Cue::DialTone, Cue::DialTone}}},
        {"door closed and relay on in one block: the relay counts",
         door1Open,
         event({&E::door1Closed, &E::relay1On}),
         {sensors, {{}, {}, kLock1Open, {}}, {Cue::DialTone}}},
        {"relay 2 off", sensors, event({&E::relay2Off}), {sensors, {{}, {}, {}, kLock2}, {}}},
        {"a ringing call", none, event({&E::callRinging}), {none, {kRinging, {}, {}, {}}, {Cue::PopUp}}},
        {"a call in progress",
         none,
         event({&E::callInProgress}),
         {none, {kRinging, kCallOut, {}, {}}, {Cue::Silence, Cue::CallInProgress}}},
        {"the call ends",
         door1Open,
         event({&E::callEnded}),
         {door1Open, {kIdle, kCallIdle, {}, {}}, {Cue::Silence, Cue::PopDown, Cue::CallEnded}}},
        {"ringing and ended in one block end idle after both cues",
         none,
         event({&E::callRinging, &E::callEnded}),
         {none, {kIdle, kCallIdle, {}, {}}, {Cue::PopUp, Cue::Silence, Cue::PopDown, Cue::CallEnded}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReactToEvent(c.before, c.event), c.expected) << c.what;
}

TEST(DoorState, SettingsEnableSensorsAndShowTheirDoorsOpen)
{
    struct Case
    {
        const char* what;
        Doors before;
        bool sensor1, sensor2;
        BlockReaction expected;
    };
    // Only sensor 1 is enabled and both doors are closed.
    const Doors closed1{true, false, false, false};
    // Enabling a sensor keeps the other one enabled and shows its door open, while the door flags
    // themselves stay false.
    const Case cases[] = {
        {"no sensor named changes nothing", closed1, false, false, {closed1, {}, {}}},
        {"sensor 1", {}, true, false, {closed1, {{}, {}, kDoor1Open, {}}, {}}},
        {"sensor 2 keeps sensor 1",
         closed1,
         false,
         true,
         {{true, true, false, false}, {{}, {}, {}, kDoor2Open}, {}}},
        {"an enabled sensor again shows its door open, whatever was reported",
         closed1,
         true,
         true,
         {{true, true, false, false}, {{}, {}, kDoor1Open, kDoor2Open}, {}}},
    };
    for (const Case& c : cases) {
        eventblocks::SettingsBlock s;
        s.sensor1Enable = c.sensor1;
        s.sensor2Enable = c.sensor2;
        // A host name is set in every case, and none of the expected reactions depends on it.
        s.hostName = QByteArray("Gate");
        EXPECT_EQ(ReactToSettings(c.before, s), c.expected) << c.what;
    }
}

} // namespace
