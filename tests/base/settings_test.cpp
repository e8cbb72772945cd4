// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Autostart.h"
#include "base/IniFile.h"
#include "base/Settings.h"

#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class SettingsTest : public ::testing::Test
{
protected:
    QString ini() const { return dirs.dataDir() + "/QELPanel.ini"; }
    void writeIni(const QByteArray& bytes)
    {
        QFile f(ini());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    testsupport::ScopedDataDirs dirs;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsCreatesFoldersAndWritesNothing)
{
    const QelSettings s = LoadSettings(ini());
    EXPECT_EQ(s.station[0].ip, "192.168.1.250");
    EXPECT_TRUE(s.station[0].enabled);
    EXPECT_EQ(s.station[3].ip, "192.168.1.253");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s.station[i].videoPort, "80");
        EXPECT_TRUE(s.station[i].userName.isEmpty());
        if (i > 0) {
            EXPECT_FALSE(s.station[i].enabled);
        }
    }
    EXPECT_EQ(s.sipServerAdress, "192.168.1.5");
    EXPECT_EQ(s.myIdentity, "101");
    EXPECT_EQ(s.myPassword, "w2hx7pa");
    EXPECT_EQ(s.phoneConnection, 0);
    EXPECT_EQ(s.language, "EN");
    EXPECT_FALSE(s.saveToAVI);
    EXPECT_FALSE(s.saveToJPG);
    EXPECT_FALSE(s.popUp);
    EXPECT_EQ(s.aviDirectory, dirs.documentsDir() + "/QELPanel/Record");
    EXPECT_EQ(s.jpgDirectory, dirs.documentsDir() + "/QELPanel/Snapshot");
    EXPECT_TRUE(QDir(s.aviDirectory).exists());
    EXPECT_TRUE(QDir(s.jpgDirectory).exists());
    EXPECT_EQ(s.recordFormat, 0);
    EXPECT_FALSE(QFile::exists(ini()));
}

TEST_F(SettingsTest, RecordFormatReadsOnlyKnownValuesAndRoundTrips)
{
    const struct
    {
        const char* line; // of the file's global section; empty: no key
        int expected;
    } cases[] = {{"", 0},
                 {"RecordFormat=0\r\n", 0},
                 {"RecordFormat=1\r\n", 1},
                 {"RecordFormat= 1 \r\n", 1},
                 {"RecordFormat=2\r\n", 0},
                 {"RecordFormat=-1\r\n", 0},
                 {"RecordFormat=mjpg\r\n", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        writeIni(QByteArray("[global]\r\nSaveToAVI=1\r\n") + c.line);
        QelSettings s = LoadSettings(ini());
        EXPECT_EQ(s.recordFormat, c.expected);
        ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
        const QByteArray bytes = testsupport::ReadFile(ini());
        EXPECT_TRUE(bytes.contains("\r\nRecordFormat=" + QByteArray::number(c.expected) + "\r\n"));
        // A new key goes after the keys that were there before it; a key in the file keeps its place.
        if (*c.line == '\0') {
            EXPECT_GT(bytes.indexOf("\nRecordFormat="), bytes.indexOf("\nJPGDirectory="));
        }
        EXPECT_EQ(LoadSettings(ini()).recordFormat, c.expected);
    }
}

TEST_F(SettingsTest, LoadReadsValuesTrimmedAndFallsBackOnBadNumbers)
{
    writeIni(
        "[global]\r\nRemoteDoorPhoneIP1= 127.0.0.1 \r\nRemoteDoorVideoPort1=8081\r\n"
        "RemoteDoorPhoneUserName1=admin\r\nRemoteDoorPhonePassword1=pa ss\r\nCheckBox2=5\r\nCheckBox3=yes\r\n"
        "CheckBox4=0\r\nPhoneConnection=x1\r\nPopUp=1\r\nSaveToAVI=-1\r\nSaveToJPG=\r\n"
        "AVIDirectory=  /tmp/rec  \r\nLanguage=CZ\r\nMyPassword=\r\n");
    const QelSettings s = LoadSettings(ini());
    EXPECT_EQ(s.station[0].ip, "127.0.0.1");
    EXPECT_EQ(s.station[0].videoPort, "8081");
    EXPECT_EQ(s.station[0].userName, "admin");
    EXPECT_EQ(s.station[0].password, "pa ss");
    EXPECT_TRUE(s.station[1].enabled);
    EXPECT_FALSE(s.station[2].enabled); // not a number: the default
    EXPECT_FALSE(s.station[3].enabled);
    EXPECT_EQ(s.phoneConnection, 0);
    EXPECT_TRUE(s.popUp);
    EXPECT_TRUE(s.saveToAVI);
    EXPECT_FALSE(s.saveToJPG);
    EXPECT_EQ(s.aviDirectory, "/tmp/rec");
    EXPECT_EQ(s.language, "CZ");
    EXPECT_EQ(s.myPassword, ""); // present but empty stays empty
}

TEST_F(SettingsTest, SaveWritesKeysInOrderAndKeepsForeignContent)
{
    writeIni("[support]\r\nSmtpUrl=smtp://"
             "127.0.0.1:2525\r\n[global]\r\nFutureKey=keep\r\nRemoteDoorVideoPort2=8090\r\n");
    QelSettings s = LoadSettings(ini());
    s.station[1].videoPort = "eighty"; // not a whole number: the file keeps 8090
    s.station[2].videoPort = " 8082 "; // still a whole number
    s.aviDirectory.clear();            // replaced by the default folder
    s.language = "DE";                 // the dialog field; the engine's language is what is written
    ASSERT_TRUE(SaveSettings(ini(), s, "CZ"));
    EXPECT_EQ(s.aviDirectory, dirs.documentsDir() + "/QELPanel/Record");

    IniFile file(ini());
    ASSERT_TRUE(file.load());
    EXPECT_EQ(file.readString("global", "RemoteDoorVideoPort2", ""), "8090");
    EXPECT_EQ(file.readString("global", "RemoteDoorVideoPort3", ""), "8082");
    EXPECT_EQ(file.readString("global", "Language", ""), "CZ");
    EXPECT_EQ(file.readString("global", "FutureKey", ""), "keep");
    EXPECT_EQ(file.readString("support", "SmtpUrl", ""), "smtp://127.0.0.1:2525");
    EXPECT_EQ(file.readString("global", "AVIDirectory", ""), s.aviDirectory);
    EXPECT_FALSE(testsupport::ReadFile(ini()).contains(StationCredentialToken("", "").toLatin1() + "\r\n"));

    // The keys follow the file's order: the two folders, retention, then the free-room floor.
    const QByteArray bytes = testsupport::ReadFile(ini());
    const char* order[] = {"RemoteDoorPhoneIP1=",
                           "RemoteDoorPhonePassword1=",
                           "CheckBox2=",
                           "RemoteDoorPhoneIP4=",
                           "SipServerAdress=",
                           "MyPassword=",
                           "CallPrefix=",
                           "AuthID=",
                           "PhoneConnection=",
                           "Language=",
                           "PopUp=",
                           "SaveToAVI=",
                           "SaveToJPG=",
                           "AVIDirectory=",
                           "JPGDirectory=",
                           "KeepDays=",
                           "KeepMB=",
                           "MinFreeMB=",
                           "StartAtLogin="};
    qsizetype last = -1;
    for (const char* key : order) {
        const qsizetype at = bytes.indexOf(QByteArray("\n") + key);
        EXPECT_GT(at, last) << key;
        last = at;
    }

    // Round trip: what was saved loads back (the unsaved port aside).
    QelSettings back = LoadSettings(ini());
    EXPECT_EQ(back.station[2].videoPort, "8082");
    EXPECT_EQ(back.language, "CZ");
    EXPECT_EQ(back.aviDirectory, s.aviDirectory);
}

TEST_F(SettingsTest, RetentionLimitsLoadAndSave)
{
    const std::tuple<const char*, int, int> cases[] = {
        {"", 0, 0}, // a file without the keys keeps everything
        {"KeepDays=30\r\nKeepMB=2048\r\n", 30, 2048},
        {"KeepDays=-5\r\nKeepMB=x\r\n", 0, 0}, // negative or no number: no limit
        {"KeepDays= 7 \r\n", 7, 0},
    };
    for (const auto& [keys, days, mb] : cases) {
        writeIni(QByteArray("[global]\r\nRemoteDoorPhoneIP1=127.0.0.1\r\n") + keys);
        QelSettings s = LoadSettings(ini());
        EXPECT_EQ(s.keepDays, days) << keys;
        EXPECT_EQ(s.keepMB, mb) << keys;
        s.keepDays += 1;
        s.keepMB += 2;
        ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
        const QelSettings back = LoadSettings(ini());
        EXPECT_EQ(back.keepDays, days + 1) << keys;
        EXPECT_EQ(back.keepMB, mb + 2) << keys;
    }
}

TEST_F(SettingsTest, SipLocalAddressAndPortLoadAndSave)
{
    const std::tuple<const char*, const char*, int> cases[] = {
        {"", "", 5060}, // a file without the keys: every address, port 5060
        {"SipLocalAddress=127.0.0.11\r\nSipLocalPort=5070\r\n", "127.0.0.11", 5070},
        {"SipLocalAddress= 127.0.0.12 \r\nSipLocalPort=x\r\n", "127.0.0.12", 5060}, // no number: 5060
        {"SipLocalPort=0\r\n", "", 5060},                                           // out of range
        {"SipLocalPort=65536\r\n", "", 5060},
        {"SipLocalAddress=::1\r\nSipLocalPort=65535\r\n", "::1", 65535},
    };
    for (const auto& [keys, address, port] : cases) {
        writeIni(QByteArray("[global]\r\nRemoteDoorPhoneIP1=127.0.0.1\r\n") + keys);
        QelSettings s = LoadSettings(ini());
        EXPECT_EQ(s.sipLocalAddress, address) << keys;
        EXPECT_EQ(s.sipLocalPort, port) << keys;
        s.sipLocalPort = port == 5060 ? 5062 : 5060;
        ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
        const QelSettings back = LoadSettings(ini());
        EXPECT_EQ(back.sipLocalAddress, address) << keys;
        EXPECT_EQ(back.sipLocalPort, s.sipLocalPort) << keys;
    }
}

TEST_F(SettingsTest, HistoryDatabaseLoadsAndSavesAsWritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, // no key: the history stays on this workstation
        {"HistoryDatabase=postgresql://qel:s3cr%3At%40p%2Fss%25w0rd@127.0.0.1:5433/qelhistory\r\n",
         "postgresql://qel:s3cr%3At%40p%2Fss%25w0rd@127.0.0.1:5433/qelhistory"},
        {"HistoryDatabase=  postgresql://h/d  \r\n", "postgresql://h/d"},
    };
    for (const auto& [keys, url] : cases) {
        writeIni(QByteArray("[global]\r\nRemoteDoorPhoneIP1=127.0.0.1\r\n") + keys);
        QelSettings s = LoadSettings(ini());
        EXPECT_EQ(s.historyDatabase, url) << keys;
        EXPECT_EQ(ReadHistoryDatabaseSetting(ini()), url) << keys;
        ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
        EXPECT_EQ(LoadSettings(ini()).historyDatabase, url) << keys;
    }
}

TEST_F(SettingsTest, VideoSourcesLoadAndSavePerStation)
{
    writeIni("[global]\r\nRemoteDoorPhoneIP1=\r\nVideoSource1= rtsp://127.0.0.1:8554/cam?transport=udp \r\n"
             "VideoSource3=http://u:p@127.0.0.1/video.mjpg\r\n");
    QelSettings s = LoadSettings(ini());
    EXPECT_EQ(s.station[0].videoSource, "rtsp://127.0.0.1:8554/cam?transport=udp");
    EXPECT_EQ(s.station[1].videoSource, "") << "no key: the station's own stream";
    EXPECT_EQ(s.station[2].videoSource, "http://u:p@127.0.0.1/video.mjpg");
    EXPECT_EQ(s.station[0].ip, "");
    s.station[3].videoSource = "http://127.0.0.1/snap.jpg?poll=500";
    s.station[2].videoSource.clear();
    ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
    const QByteArray file = testsupport::ReadFile(ini());
    EXPECT_TRUE(file.contains("VideoSource3=\r\n")) << file.toStdString();
    const QelSettings back = LoadSettings(ini());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back.station[i].videoSource, s.station[i].videoSource) << i;
}

TEST_F(SettingsTest, SettingsFileIsReadableByItsOwnerOnly)
{
    QelSettings s = LoadSettings(ini());
    s.station[0].password = "secret";
    ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
    EXPECT_EQ(QFile::permissions(ini()) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    EXPECT_TRUE(testsupport::ReadFile(ini()).contains("RemoteDoorPhonePassword1=secret\r\n"));
}

TEST_F(SettingsTest, SaveFailureIsReported)
{
    QelSettings s = LoadSettings(ini());
    QString error;
    EXPECT_FALSE(SaveSettings(dirs.dataDir() + "/no/such/QELPanel.ini", s, "EN", &error));
    EXPECT_TRUE(error.contains("/no/such")) << error.toStdString();
    EXPECT_TRUE(error.contains("No such file or directory")) << error.toStdString();
}

TEST_F(SettingsTest, FreeRoomFloorLoadsWithItsDefaultAndSavesBack)
{
    struct Case
    {
        QByteArray line; // in [global]; empty: no such key
        int expected;
    };
    const Case cases[] = {{"", 200},
                          {"MinFreeMB=0", 0},
                          {"MinFreeMB=1024", 1024},
                          {"MinFreeMB=-5", 0},
                          {"MinFreeMB=lots", 200}};
    for (const Case& c : cases) {
        writeIni("[global]\r\n" + c.line + "\r\n");
        QelSettings s = LoadSettings(ini());
        EXPECT_EQ(s.minFreeMB, c.expected) << c.line.constData();
        s.minFreeMB = c.expected + 7;
        ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
        EXPECT_EQ(LoadSettings(ini()).minFreeMB, c.expected + 7) << c.line.constData();
    }
}

TEST_F(SettingsTest, RecordLimitLoadsWithItsDefaultAndSavesBack)
{
    struct Case
    {
        QByteArray line; // in [global]; empty: no such key
        int expected;
    };
    const Case cases[] = {{"", 30},
                          {"RecordLimitMinutes=1", 1},
                          {"RecordLimitMinutes=90", 90},
                          {"RecordLimitMinutes= 45 ", 45},
                          {"RecordLimitMinutes=0", 30},
                          {"RecordLimitMinutes=-3", 30},
                          {"RecordLimitMinutes=long", 30},
                          {"RecordLimitMinutes=100000", QelSettings::kMaxRecordLimitMinutes}};
    for (const Case& c : cases) {
        writeIni("[global]\r\n" + c.line + "\r\n");
        QelSettings s = LoadSettings(ini());
        EXPECT_EQ(s.recordLimitMinutes, c.expected) << c.line.constData();
        s.recordLimitMinutes = c.expected - 1 > 0 ? c.expected - 1 : 2;
        const int saved = s.recordLimitMinutes;
        ASSERT_TRUE(SaveSettings(ini(), s, "EN"));
        const QByteArray bytes = testsupport::ReadFile(ini());
        EXPECT_TRUE(bytes.contains("\r\nRecordLimitMinutes=" + QByteArray::number(saved) + "\r\n"))
            << c.line.constData();
        EXPECT_EQ(LoadSettings(ini()).recordLimitMinutes, saved) << c.line.constData();
    }
}

TEST(StationCredentialToken, MatchesRfc4648Vectors)
{
    // "user:password" joined, then standard Base64: the RFC 4648 test vectors split around the colon.
    struct Case
    {
        QString user, password;
        QString token;
    };
    const Case cases[] = {
        {"", "", "Og=="},               // ":"
        {"f", "", "Zjo="},              // "f:"
        {"fo", "", "Zm86"},             // "fo:"
        {"foo", "bar", "Zm9vOmJhcg=="}, // "foo:bar"
        {"Aladdin", "open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {"admin", "", "YWRtaW46"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StationCredentialToken(c.user, c.password), c.token) << c.user.toStdString();
    EXPECT_EQ(QByteArray::fromBase64(StationCredentialToken("foob", "ar").toLatin1()), "foob:ar");
}

} // namespace

// The autostart entry: written whole where XDG_CONFIG_HOME says, a valid desktop entry whose Exec starts the
// program hidden, also from a path a shell would split; removed again (and removing a missing one is fine).
TEST(Autostart, WritesAValidEntryAndRemovesIt)
{
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    const QString entry = config.path() + "/autostart/qelpanel.desktop";
    EXPECT_EQ(autostart::EntryPath(), entry);

    const struct
    {
        QString program;
        QByteArray exec;
    } cases[] = {
        {"/usr/bin/qelpanel", "Exec=/usr/bin/qelpanel --hidden\n"},
        {"/opt/my panel/qelpanel", "Exec=\"/opt/my panel/qelpanel\" --hidden\n"},
        {"/opt/$x/qelpanel", "Exec=\"/opt/\\\\$x/qelpanel\" --hidden\n"},
    };
    for (const auto& c : cases) {
        QString error;
        ASSERT_TRUE(autostart::Apply(true, c.program, &error)) << error.toStdString();
        QFile f(entry);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        EXPECT_TRUE(text.contains(c.exec)) << text.toStdString();
        QProcess validate;
        validate.start("desktop-file-validate", {entry});
        ASSERT_TRUE(validate.waitForFinished(10000));
        EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
        EXPECT_EQ(validate.readAll(), QByteArray());
    }
    QString error;
    EXPECT_TRUE(autostart::Apply(false, {}, &error));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_TRUE(autostart::Apply(false, {}, &error));
    qputenv("XDG_CONFIG_HOME", old);
}
