// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QSysInfo>

#include <array>

// One station's connection settings. Station 1 is always enabled.
struct StationSettings
{
    QString ip;
    QString videoPort = QStringLiteral("80");
    QString userName;
    QString password;
    bool enabled = false;
    // VideoSourceN: a camera URL (rtsp://, http://, https://) the panel's video comes from instead of the
    // station's own stream; empty: the station's stream. With an empty address the panel is the camera alone.
    QString videoSource;

    bool operator==(const StationSettings&) const = default;
};

// The program's current settings: what the settings dialog shows and edits, and what every other part reads
// at the moment it needs a value. Field order follows the settings file.
struct QelSettings
{
    std::array<StationSettings, 4> station;
    QString sipServerAdress = QStringLiteral("192.168.1.5");
    QString sipProxyAdress = QStringLiteral("192.168.1.5");
    QString myIdentity = QStringLiteral("101");
    QString myPassword = QStringLiteral("w2hx7pa");
    QString callPrefix;
    QString authID;
    int phoneConnection = 0; // 0 peer-to-peer, 1 SIP server
    QString language = QStringLiteral("EN");
    bool popUp = false;
    bool saveToAVI = false;
    bool saveToJPG = false;
    QString aviDirectory;
    QString jpgDirectory;
    // Call recordings: 0 the classic format (uncompressed 320 x 240), 1 the station's own JPEG pictures.
    int recordFormat = 0;
    // A recording in the station's pictures (written as they arrive) covers a call up to this many minutes
    // (1 to kMaxRecordLimitMinutes; anything else in the file is the default).
    static constexpr int kMaxRecordLimitMinutes = 24 * 60;
    int recordLimitMinutes = 30;

    // Retention of recordings and snapshots; 0 keeps everything.
    int keepDays = 0;
    int keepMB = 0;
    // Free room in megabytes below which recordings and snapshots are refused; 0 turns the check off.
    int minFreeMB = 200;

    // The program starts hidden in the tray when the user logs in (an XDG autostart entry, written and
    // removed by the settings dialog's Save).
    bool startAtLogin = false;

    // The name every history event of this workstation carries; empty in the file: the host name.
    QString workstationName = QSysInfo::machineHostName();

    // Where the program's linphonec listens for SIP: an address of this machine (empty: every address) and a
    // UDP port. Several workstations register one account at a SIP server this way, also on one machine.
    QString sipLocalAddress;
    int sipLocalPort = 5060;

    // The shared history of every workstation: "postgresql://user:password@host:port/database"; empty: the
    // history stays in this workstation's own file. Read when the program starts.
    QString historyDatabase;

    QelSettings();
    bool operator==(const QelSettings&) const = default;
};

// The snapshot the settings dialog takes when it is shown, so that "Cancel" can put every field back.
using RecSettings = QelSettings;

// The settings file "QELPanel.ini" in the program data folder, section "global".
QString SettingsFilePath();

// Reads the settings file; a missing file or missing keys give the defaults. Empty folders are then
// replaced by the default folders (created when missing).
QelSettings LoadSettings(const QString& iniPath);

// Writes every key in the file's order. A video port that is not a whole number is not written (the file
// keeps its old value); an empty folder is first replaced by the default folder, in `settings` too.
// `currentLanguage` is what the language key receives. Other sections and unknown keys are kept.
// Returns false when the file could not be written (the file is then as it was), with *error saying why.
bool SaveSettings(const QString& iniPath, QelSettings& settings, const QString& currentLanguage,
                  QString* error = nullptr);

// The key HistoryDatabase alone (for the console export, which needs no other setting).
QString ReadHistoryDatabaseSetting(const QString& iniPath);

// Base64 (RFC 4648) of the locale bytes of "user:password": the HTTP Basic credential of a station.
QString StationCredentialToken(const QString& userName, const QString& password);

// The one settings object of the running program.
QelSettings& CurrentSettings();
