// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/Settings.h"

#include <QString>

#include <array>

// The values the main window notes before it shows the settings dialog, to compare with afterwards.
struct NotedSettings
{
    std::array<QString, 4> ip, port, userName, password, videoSource;
    std::array<bool, 3> enabled{}; // stations 2 to 4
    int phoneConnection = 0;
};
NotedSettings NoteSettings(const QelSettings& settings);

// What applying settings changes: the four door panels (station 0 to 3), the window's layout and the SIP
// control.
class SettingsApplyTarget
{
public:
    virtual ~SettingsApplyTarget() = default;
    virtual void SetGuardIP(int station, const QString& ip) = 0;
    virtual void SetGuardPassword(int station, const QString& token) = 0;
    virtual void SetGuardPort(int station, const QString& port) = 0;
    virtual void SetGuardEnable(int station, bool enable) = 0;
    virtual void SetVideoSource(int /*station*/, const QString& /*url*/) {}
    virtual void Restart(int station) = 0;
    // The layout the enable switches of stations 2, 3 and 4 call for.
    virtual void SetDesignForStations(bool station2, bool station3, bool station4) = 0;
    virtual void SetAVIEnable(int station, bool enable) = 0;
    virtual void SetRecordFormat(int station, int format) = 0;
    virtual void SetJPGEnable(int station, bool enable) = 0;
    virtual void SetJPGDirectory(int station, const QString& folder) = 0;
    // SIP steps: "unregister" when leaving SIP-server mode, the SIP mode check, the call prefix.
    virtual void SipUnregister() = 0;
    virtual void SipCheckMode() = 0;
    virtual void SipSetCallPrefix(const QString& prefix) = 0;
};

// Applies the settings as the dialog left them, compared (as exact text) with the noted values:
// changed addresses, then the SIP mode, credentials, ports and video sources, the switched-off stations, the
// restart of every touched panel (1 to 4, once each), the layout when an enable switch changed, the recording
// and snapshot options of all panels and last the call prefix.
void ApplySettings(const NotedSettings& noted, const QelSettings& now, SettingsApplyTarget& target);
