// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Settings.h"

#include "base/DataFolders.h"
#include "base/IniFile.h"

#include <QSysInfo>

#include <algorithm>

namespace {

const QString kSection = QStringLiteral("global");

bool isWholeNumber(const QString& text)
{
    bool ok = false;
    text.trimmed().toLongLong(&ok);
    return ok && !text.trimmed().isEmpty();
}

void fillDefaultFolders(QelSettings& s)
{
    if (s.aviDirectory.isEmpty())
        s.aviDirectory = DefaultAVIDirectory();
    if (s.jpgDirectory.isEmpty())
        s.jpgDirectory = DefaultJPGDirectory();
}

} // namespace

QelSettings::QelSettings()
{
    static const char* const defaultIPs[4] = {"192.168.1.250", "192.168.1.251", "192.168.1.252",
                                              "192.168.1.253"};
    for (int i = 0; i < 4; ++i)
        station[i].ip = QString::fromLatin1(defaultIPs[i]);
    station[0].enabled = true;
}

QString SettingsFilePath()
{
    return ProgramDataFolder() + QStringLiteral("/QELPanel.ini");
}

QelSettings LoadSettings(const QString& iniPath)
{
    QelSettings s;
    IniFile ini(iniPath);
    ini.load();
    for (int i = 0; i < 4; ++i) {
        StationSettings& st = s.station[i];
        const QString n = QString::number(i + 1);
        if (i > 0)
            st.enabled = ini.readBool(kSection, QStringLiteral("CheckBox") + n, false);
        st.ip = ini.readString(kSection, QStringLiteral("RemoteDoorPhoneIP") + n, st.ip);
        st.videoPort = ini.readString(kSection, QStringLiteral("RemoteDoorVideoPort") + n, st.videoPort);
        st.userName = ini.readString(kSection, QStringLiteral("RemoteDoorPhoneUserName") + n, QString());
        st.password = ini.readString(kSection, QStringLiteral("RemoteDoorPhonePassword") + n, QString());
    }
    s.sipServerAdress = ini.readString(kSection, QStringLiteral("SipServerAdress"), s.sipServerAdress);
    s.sipProxyAdress = ini.readString(kSection, QStringLiteral("SipProxyAdress"), s.sipProxyAdress);
    s.myIdentity = ini.readString(kSection, QStringLiteral("MyIdentity"), s.myIdentity);
    s.myPassword = ini.readString(kSection, QStringLiteral("MyPassword"), s.myPassword);
    s.callPrefix = ini.readString(kSection, QStringLiteral("CallPrefix"), QString());
    s.authID = ini.readString(kSection, QStringLiteral("AuthID"), QString());
    s.phoneConnection = ini.readInteger(kSection, QStringLiteral("PhoneConnection"), 0);
    s.language = ini.readString(kSection, QStringLiteral("Language"), s.language);
    s.popUp = ini.readBool(kSection, QStringLiteral("PopUp"), false);
    s.saveToAVI = ini.readBool(kSection, QStringLiteral("SaveToAVI"), false);
    s.aviDirectory = ini.readString(kSection, QStringLiteral("AVIDirectory"), QString());
    s.saveToJPG = ini.readBool(kSection, QStringLiteral("SaveToJPG"), false);
    s.jpgDirectory = ini.readString(kSection, QStringLiteral("JPGDirectory"), QString());
    fillDefaultFolders(s);
    // Recording format: only the known values; anything else is the classic format.
    s.recordFormat = ini.readInteger(kSection, QStringLiteral("RecordFormat"), 0) == 1 ? 1 : 0;
    {
        const int limit =
            ini.readInteger(kSection, QStringLiteral("RecordLimitMinutes"), s.recordLimitMinutes);
        if (limit >= 1)
            s.recordLimitMinutes = std::min(limit, QelSettings::kMaxRecordLimitMinutes);
    }

    // Retention; a negative value in the file means no limit, as 0 does.
    s.keepDays = std::max(0, ini.readInteger(kSection, QStringLiteral("KeepDays"), 0));
    s.keepMB = std::max(0, ini.readInteger(kSection, QStringLiteral("KeepMB"), 0));
    s.minFreeMB = std::max(0, ini.readInteger(kSection, QStringLiteral("MinFreeMB"), s.minFreeMB));
    s.startAtLogin = ini.readBool(kSection, QStringLiteral("StartAtLogin"), false);

    // The workstation's name in the history; empty: the host name.
    s.workstationName = ini.readString(kSection, QStringLiteral("WorkstationName"), QString()).trimmed();
    if (s.workstationName.isEmpty())
        s.workstationName = QSysInfo::machineHostName();

    // linphonec's SIP address and port; a port outside 1..65535 is the usual 5060.
    s.sipLocalAddress = ini.readString(kSection, QStringLiteral("SipLocalAddress"), QString()).trimmed();
    s.sipLocalPort = ini.readInteger(kSection, QStringLiteral("SipLocalPort"), 5060);
    if (s.sipLocalPort < 1 || s.sipLocalPort > 65535)
        s.sipLocalPort = 5060;

    s.historyDatabase = ReadHistoryDatabaseSetting(iniPath);
    for (int i = 0; i < 4; ++i)
        s.station[i].videoSource =
            ini.readString(kSection, QStringLiteral("VideoSource") + QString::number(i + 1), QString())
                .trimmed();
    return s;
}

bool SaveSettings(const QString& iniPath, QelSettings& s, const QString& currentLanguage, QString* error)
{
    IniFile ini(iniPath);
    ini.load();
    for (int i = 0; i < 4; ++i) {
        const StationSettings& st = s.station[i];
        const QString n = QString::number(i + 1);
        if (i > 0)
            ini.writeBool(kSection, QStringLiteral("CheckBox") + n, st.enabled);
        ini.writeString(kSection, QStringLiteral("RemoteDoorPhoneIP") + n, st.ip);
        if (isWholeNumber(st.videoPort))
            ini.writeString(kSection, QStringLiteral("RemoteDoorVideoPort") + n, st.videoPort);
        ini.writeString(kSection, QStringLiteral("RemoteDoorPhoneUserName") + n, st.userName);
        ini.writeString(kSection, QStringLiteral("RemoteDoorPhonePassword") + n, st.password);
    }
    ini.writeString(kSection, QStringLiteral("SipServerAdress"), s.sipServerAdress);
    ini.writeString(kSection, QStringLiteral("SipProxyAdress"), s.sipProxyAdress);
    ini.writeString(kSection, QStringLiteral("MyIdentity"), s.myIdentity);
    ini.writeString(kSection, QStringLiteral("MyPassword"), s.myPassword);
    ini.writeString(kSection, QStringLiteral("CallPrefix"), s.callPrefix);
    ini.writeString(kSection, QStringLiteral("AuthID"), s.authID);
    ini.writeInteger(kSection, QStringLiteral("PhoneConnection"), s.phoneConnection);
    ini.writeString(kSection, QStringLiteral("Language"), currentLanguage);
    ini.writeBool(kSection, QStringLiteral("PopUp"), s.popUp);
    ini.writeBool(kSection, QStringLiteral("SaveToAVI"), s.saveToAVI);
    ini.writeBool(kSection, QStringLiteral("SaveToJPG"), s.saveToJPG);
    fillDefaultFolders(s);
    ini.writeString(kSection, QStringLiteral("AVIDirectory"), s.aviDirectory);
    ini.writeString(kSection, QStringLiteral("JPGDirectory"), s.jpgDirectory);
    ini.writeInteger(kSection, QStringLiteral("RecordFormat"), s.recordFormat);
    ini.writeInteger(kSection, QStringLiteral("RecordLimitMinutes"), s.recordLimitMinutes);

    ini.writeInteger(kSection, QStringLiteral("KeepDays"), s.keepDays);
    ini.writeInteger(kSection, QStringLiteral("KeepMB"), s.keepMB);
    ini.writeInteger(kSection, QStringLiteral("MinFreeMB"), s.minFreeMB);
    ini.writeBool(kSection, QStringLiteral("StartAtLogin"), s.startAtLogin);

    ini.writeString(kSection, QStringLiteral("WorkstationName"), s.workstationName);

    ini.writeString(kSection, QStringLiteral("SipLocalAddress"), s.sipLocalAddress.trimmed());
    ini.writeInteger(kSection, QStringLiteral("SipLocalPort"), s.sipLocalPort);
    ini.writeString(kSection, QStringLiteral("HistoryDatabase"), s.historyDatabase.trimmed());
    for (int i = 0; i < 4; ++i)
        ini.writeString(kSection, QStringLiteral("VideoSource") + QString::number(i + 1),
                        s.station[i].videoSource.trimmed());
    return ini.save(error);
}

QString ReadHistoryDatabaseSetting(const QString& iniPath)
{
    IniFile ini(iniPath);
    ini.load();
    return ini.readString(kSection, QStringLiteral("HistoryDatabase"), QString()).trimmed();
}

QString StationCredentialToken(const QString& userName, const QString& password)
{
    return QString::fromLatin1((userName + QLatin1Char(':') + password).toLocal8Bit().toBase64());
}

QelSettings& CurrentSettings()
{
    static QelSettings settings;
    return settings;
}
