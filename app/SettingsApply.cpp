// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SettingsApply.h"

// Copies the compared fields of all four stations. The enabled array is shifted by one: station 1
// goes to enabled[0] and station 3 to enabled[2]. Station 0 has no switch and is not noted.
NotedSettings NoteSettings(const QelSettings& s)
{
    NotedSettings n;
    for (int i = 0; i < 4; ++i) {
        n.ip[i] = s.station[i].ip;
        n.port[i] = s.station[i].videoPort;
        n.userName[i] = s.station[i].userName;
        n.password[i] = s.station[i].password;
        n.videoSource[i] = s.station[i].videoSource;
        if (i > 0)
            n.enabled[i - 1] = s.station[i].enabled;
    }
    n.phoneConnection = s.phoneConnection;
    return n;
}

void ApplySettings(const NotedSettings& noted, const QelSettings& now, SettingsApplyTarget& target)
{
    // Keeps one restart flag per station, so a station whose IP and port both changed restarts
    // once, after all its setters have run.
    std::array<bool, 4> restart{};
    for (int i = 0; i < 4; ++i) {
        if (now.station[i].ip != noted.ip[i]) {
            target.SetGuardIP(i, now.station[i].ip);
            restart[i] = true;
        }
    }
    // Going from mode 1 to mode 0 unregisters first; any change of mode then runs the mode check.
    if (now.phoneConnection != noted.phoneConnection) {
        if (noted.phoneConnection == 1 && now.phoneConnection == 0)
            target.SipUnregister();
        target.SipCheckMode();
    }
    for (int i = 0; i < 4; ++i) {
        const StationSettings& st = now.station[i];
        if (st.userName != noted.userName[i] || st.password != noted.password[i]) {
            // The panel gets one token built from user name and password, and gets it again when
            // either of the two changed.
            target.SetGuardPassword(i, StationCredentialToken(st.userName, st.password));
            restart[i] = true;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (now.station[i].videoPort != noted.port[i]) {
            target.SetGuardPort(i, now.station[i].videoPort);
            restart[i] = true;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (now.station[i].videoSource != noted.videoSource[i]) {
            target.SetVideoSource(i, now.station[i].videoSource);
            restart[i] = true;
        }
    }
    // Every station that is off now gets SetGuardEnable(false) and a restart on each apply,
    // whether or not its switch changed. No call in this function switches a station on.
    for (int i = 1; i < 4; ++i) {
        if (!now.station[i].enabled) {
            target.SetGuardEnable(i, false);
            restart[i] = true;
        }
    }
    for (int i = 0; i < 4; ++i)
        if (restart[i])
            target.Restart(i);
    // Any change among the three switches sets the layout. For example, switching on station 3
    // while 2 is on and 4 is off calls SetDesignForStations(true, true, false).
    bool enableChanged = false;
    for (int i = 1; i < 4; ++i)
        enableChanged = enableChanged || now.station[i].enabled != noted.enabled[i - 1];
    if (enableChanged)
        target.SetDesignForStations(now.station[1].enabled, now.station[2].enabled, now.station[3].enabled);
    // The recording and snapshot options are not compared; all four panels get them on every
    // apply.
    for (int i = 0; i < 4; ++i) {
        target.SetAVIEnable(i, now.saveToAVI);
        target.SetRecordFormat(i, now.recordFormat);
        target.SetJPGEnable(i, now.saveToJPG);
        target.SetJPGDirectory(i, now.jpgDirectory);
    }
    target.SipSetCallPrefix(now.callPrefix);
}
