// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The skin pictures of a panel's button bar, by file name, as the panel tests expect them.
namespace buttonpictures {

inline const QString kIdle = "button_U01_male.png";
inline const QString kRinging = "button_U01_male_zvoni.png";
inline const QString kCallIdle = "button_telefon_maly.png";
inline const QString kCallOut = "button_telefon_maly_zvoni_odchozi_hovor.png";
inline const QString kLock1 = "button_zamek1_maly.png";
inline const QString kLock1Open = "button_zamek1_maly_otevreny.png";
inline const QString kDoor1Open = "button_dvere1_otevrene_pasivni.png";
inline const QString kLock2 = "button_zamek2_maly.png";
inline const QString kLock2Open = "button_zamek2_maly_otevreny.png";
inline const QString kDoor2Open = "button_dvere2_otevrene_pasivni.png";

} // namespace buttonpictures
