// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/DoorState.h"

#include "base/Support.h"

namespace doorstate {

namespace {

// These are the only names the two block functions ever put into Pictures. The empty default of a
// Pictures field means the button keeps its picture.
const QString kStationIdle = QStringLiteral("button_U01_male.png");
const QString kStationRinging = QStringLiteral("button_U01_male_zvoni.png");
const QString kCallIdle = QStringLiteral("button_telefon_maly.png");
const QString kCallInProgress = QStringLiteral("button_telefon_maly_zvoni_odchozi_hovor.png");
const QString kLock1 = QStringLiteral("button_zamek1_maly.png");
const QString kLock1Open = QStringLiteral("button_zamek1_maly_otevreny.png");
const QString kDoor1Open = QStringLiteral("button_dvere1_otevrene_pasivni.png");
const QString kLock2 = QStringLiteral("button_zamek2_maly.png");
const QString kLock2Open = QStringLiteral("button_zamek2_maly_otevreny.png");
const QString kDoor2Open = QStringLiteral("button_dvere2_otevrene_pasivni.png");

} // namespace

std::optional<StateReaction> ReactToState(std::uint16_t word, bool enabled, bool bringVideo)
{
    if (!enabled)
        return std::nullopt;
    // The three button flags come straight from their bits, and the two start flags follow from
    // them. Example: reachable set, events and video clear, bringVideo true gives startEvents and
    // startVideo both true.
    StateReaction r;
    r.stationButtons = IsBitSet(word, kReachableBit);
    r.lockButtons = IsBitSet(word, kEventsBit);
    r.liveVideo = IsBitSet(word, kVideoBit);
    r.startEvents = r.stationButtons && !r.lockButtons;
    r.startVideo = r.stationButtons && !r.liveVideo && bringVideo;
    return r;
}

BlockReaction ReactToSettings(const Doors& before, const eventblocks::SettingsBlock& settings)
{
    // The result starts as the doors before, with no pictures and no cues. A settings block only
    // ever enables a sensor: a clear flag leaves the earlier value.
    BlockReaction r{before, {}, {}};
    if (settings.sensor1Enable) {
        r.doors.sensor1Enabled = true;
        r.pictures.lock1 = kDoor1Open;
    }
    if (settings.sensor2Enable) {
        r.doors.sensor2Enabled = true;
        r.pictures.lock2 = kDoor2Open;
    }
    return r;
}

BlockReaction ReactToEvent(const Doors& before, const eventblocks::EventBlock& e)
{
    BlockReaction r{before, {}, {}};
    Doors& d = r.doors;
    Pictures& p = r.pictures;
    // Door reports come before relay reports, so a door reported open in the same block hides that
    // relay. With sensor 1 enabled, door1Open plus relay1On leaves lock1 at the open-door picture
    // and adds no DialTone.
    if (e.door1Open && d.sensor1Enabled) {
        p.lock1 = kDoor1Open;
        d.door1Open = true;
    }
    // Open and closed in one block: closed is applied last, so the door ends closed.
    if (e.door1Closed && d.sensor1Enabled) {
        p.lock1 = kLock1;
        d.door1Open = false;
    }
    if (e.door2Open && d.sensor2Enabled) {
        p.lock2 = kDoor2Open;
        d.door2Open = true;
    }
    if (e.door2Closed && d.sensor2Enabled) {
        p.lock2 = kLock2;
        d.door2Open = false;
    }
    // A relay report may overwrite the picture a door-closed report in the same block chose.
    if (e.relay1On && !d.door1Open) {
        p.lock1 = kLock1Open;
        r.cues.push_back(Cue::DialTone);
    }
    if (e.relay1Off && !d.door1Open)
        p.lock1 = kLock1;
    if (e.relay2On && !d.door2Open) {
        p.lock2 = kLock2Open;
        r.cues.push_back(Cue::DialTone);
    }
    if (e.relay2Off && !d.door2Open)
        p.lock2 = kLock2;
    // Cues accumulate in block order. Ringing, in progress and ended in one block end with the
    // idle station picture and give PopUp, Silence, CallInProgress, Silence, PopDown, CallEnded.
    if (e.callRinging) {
        p.station = kStationRinging;
        r.cues.push_back(Cue::PopUp);
    }
    if (e.callInProgress) {
        p.station = kStationRinging;
        p.call = kCallInProgress;
        r.cues.push_back(Cue::Silence);
        r.cues.push_back(Cue::CallInProgress);
    }
    if (e.callEnded) {
        p.station = kStationIdle;
        p.call = kCallIdle;
        r.cues.push_back(Cue::Silence);
        r.cues.push_back(Cue::PopDown);
        r.cues.push_back(Cue::CallEnded);
    }
    return r;
}

} // namespace doorstate
