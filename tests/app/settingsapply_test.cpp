// SPDX-License-Identifier: GPL-3.0-or-later
// Applying the settings dialog's values: which panels are touched and restarted, which credential tokens
// they get, which layout the window takes and which SIP steps run, in order.
#include "app/HotSpot.h"
#include "app/MainWindow.h"
#include "app/SettingsApply.h"
#include "app/SettingsForm.h"
#include "panel/GuardPanel.h"

#include "tests/common/TestSupport.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Turns each call ApplySettings makes on the target into one string in `ops`, in call order, so a
// case can compare the whole call sequence at once; station indexes are written 1-based (`i + 1`),
// so "Restart 2" means index 1.
class RecordingTarget : public SettingsApplyTarget
{
public:
    QStringList ops;
    void SetGuardIP(int i, const QString& ip) override { ops << QString("IP %1 %2").arg(i + 1).arg(ip); }
    void SetGuardPassword(int i, const QString& t) override
    {
        ops << QString("Token %1 %2").arg(i + 1).arg(t);
    }
    void SetGuardPort(int i, const QString& p) override { ops << QString("Port %1 %2").arg(i + 1).arg(p); }
    // The bool passes through QString::arg as an integer, so a switched-off station reads "Enable
    // 3 0" in the expected lists.
    void SetGuardEnable(int i, bool e) override { ops << QString("Enable %1 %2").arg(i + 1).arg(e); }
    void SetVideoSource(int i, const QString& u) override { ops << QString("Video %1 %2").arg(i + 1).arg(u); }
    void Restart(int i) override { ops << QString("Restart %1").arg(i + 1); }
    void SetDesignForStations(bool a, bool b, bool c) override
    {
        // Packs the three flags into three 0/1 digits in argument order; for example, a true, b
        // false and c false give "Layout 100".
        ops << QString("Layout %1%2%3").arg(int(a)).arg(int(b)).arg(int(c));
    }
    void SetAVIEnable(int i, bool e) override { ops << QString("AVI %1 %2").arg(i + 1).arg(e); }
    void SetRecordFormat(int i, int f) override { ops << QString("RecordFormat %1 %2").arg(i + 1).arg(f); }
    void SetJPGEnable(int i, bool e) override { ops << QString("JPG %1 %2").arg(i + 1).arg(e); }
    void SetJPGDirectory(int i, const QString& d) override
    {
        ops << QString("JPGDir %1 %2").arg(i + 1).arg(d);
    }
    void SipUnregister() override { ops << "SipUnregister"; }
    void SipCheckMode() override { ops << "SipCheckMode"; }
    void SipSetCallPrefix(const QString& p) override { ops << "CallPrefix " + p; }
};

QelSettings base()
{
    QelSettings s;
    for (int i = 0; i < 4; ++i) {
        s.station[i].ip = QString("127.0.0.%1").arg(i + 1);
        s.station[i].videoPort = "8080";
        s.station[i].userName = "admin";
        s.station[i].password = "pw" + QString::number(i + 1);
        s.station[i].enabled = true;
    }
    s.saveToAVI = true;
    s.saveToJPG = false;
    s.jpgDirectory = "/tmp/snap";
    s.callPrefix = "9";
    return s;
}

// Builds the calls every case expects after its own ones. For stations 1 to 4 in turn it adds AVI,
// RecordFormat, JPG and JPGDir, then one CallPrefix, so 4 × 4 + 1 = 17 entries. It is built from
// the edited settings, so these calls are expected even when nothing changed and carry the new
// values.
QStringList tail(const QelSettings& s)
{
    QStringList t;
    for (int i = 1; i <= 4; ++i)
        t << QString("AVI %1 %2").arg(i).arg(s.saveToAVI)
          << QString("RecordFormat %1 %2").arg(i).arg(s.recordFormat)
          << QString("JPG %1 %2").arg(i).arg(s.saveToJPG)
          << QString("JPGDir %1 %2").arg(i).arg(s.jpgDirectory);
    t << "CallPrefix " + s.callPrefix;
    return t;
}

// One row of the table: `setupBefore` shapes the settings the dialog started from, and `edit`
// turns a copy of them into the applied settings. Either may be null, which leaves that side equal
// to base().
struct ApplyCase
{
    const char* name;
    std::function<void(QelSettings& before)> setupBefore;
    std::function<void(QelSettings& after)> edit;
    QStringList expected; // before the AVI/JPG/prefix tail
};

TEST(SettingsApply, TableOfEdits)
{
    // Base64 of a lone colon, the token the "credentials cleared" case expects when both user name
    // and password are empty; the "op:" case likewise keeps the colon when only the password is
    // empty.
    const QString tokenColon = QString::fromLatin1(QByteArray(":").toBase64());
    // In the enable cases, stations that are off get "Enable n 0" and a restart even when
    // unchanged. A station switched on gets neither an Enable nor a Restart call, and Layout
    // appears only when the set of enabled stations differs between before and after.
    const std::vector<ApplyCase> cases = {
        {"nothing changed, all stations on", nullptr, nullptr, {}},
        {"station pictures as recording format (no restart)",
         nullptr,
         [](QelSettings& s) { s.recordFormat = 1; },
         {}},
        {"nothing changed, stations 2 to 4 off",
         [](QelSettings& s) { s.station[1].enabled = s.station[2].enabled = s.station[3].enabled = false; },
         nullptr,
         {"Enable 2 0", "Enable 3 0", "Enable 4 0", "Restart 2", "Restart 3", "Restart 4"}},
        {"address of station 1",
         nullptr,
         [](QelSettings& s) { s.station[0].ip = "127.0.0.9"; },
         {"IP 1 127.0.0.9", "Restart 1"}},
        {"camera of station 2, port of station 2 too: one restart",
         nullptr,
         [](QelSettings& s) {
             // Two changes on station 2 still give a single "Restart 2", and it comes after both
             // setters, with the port set before the video source.
             s.station[1].videoSource = "rtsp://127.0.0.1/cam";
             s.station[1].videoPort = "81";
         },
         {"Port 2 81", "Video 2 rtsp://127.0.0.1/cam", "Restart 2"}},
        {"camera of station 3 removed",
         [](QelSettings& s) { s.station[2].videoSource = "http://127.0.0.1/v.mjpg"; },
         [](QelSettings& s) { s.station[2].videoSource.clear(); },
         {"Video 3 ", "Restart 3"}},
        {"port of station 4",
         nullptr,
         [](QelSettings& s) { s.station[3].videoPort = "81"; },
         {"Port 4 81", "Restart 4"}},
        {"only the password of station 2",
         nullptr,
         [](QelSettings& s) { s.station[1].password = "new"; },
         {"Token 2 " + StationCredentialToken("admin", "new"), "Restart 2"}},
        {"credentials of station 3 cleared",
         nullptr,
         [](QelSettings& s) { s.station[2].userName = s.station[2].password = QString(); },
         {"Token 3 " + tokenColon, "Restart 3"}},
        {"user name without password",
         nullptr,
         [](QelSettings& s) {
             // A user name with an empty password still gets a token: the expected value is the
             // Base64 of "op:", so the colon is kept.
             s.station[0].userName = "op";
             s.station[0].password.clear();
         },
         {"Token 1 " + QString::fromLatin1(QByteArray("op:").toBase64()), "Restart 1"}},
        {"address, port and password of one station restart it once",
         nullptr,
         [](QelSettings& s) {
             // Three changes on one station come out as IP, then token, then port, followed by one
             // restart, which pins the setter order within a station.
             s.station[1].ip = "127.0.0.20";
             s.station[1].videoPort = "90";
             s.station[1].password = "x";
         },
         {"IP 2 127.0.0.20", "Token 2 " + StationCredentialToken("admin", "x"), "Port 2 90", "Restart 2"}},
        {"station 3 switched off with 4",
         nullptr,
         [](QelSettings& s) { s.station[2].enabled = s.station[3].enabled = false; },
         {"Enable 3 0", "Enable 4 0", "Restart 3", "Restart 4", "Layout 100"}},
        {"station 2 switched on",
         [](QelSettings& s) { s.station[1].enabled = s.station[2].enabled = s.station[3].enabled = false; },
         [](QelSettings& s) { s.station[1].enabled = true; },
         {"Enable 3 0", "Enable 4 0", "Restart 3", "Restart 4", "Layout 100"}},
        {"station 4 alone switched on keeps the enable of 4 untouched",
         [](QelSettings& s) { s.station[3].enabled = false; },
         [](QelSettings& s) { s.station[3].enabled = true; },
         {"Layout 111"}},
        {"SIP server to peer-to-peer",
         [](QelSettings& s) { s.phoneConnection = 1; },
         [](QelSettings& s) { s.phoneConnection = 0; },
         {"SipUnregister", "SipCheckMode"}},
        {"peer-to-peer to SIP server",
         nullptr,
         [](QelSettings& s) { s.phoneConnection = 1; },
         {"SipCheckMode"}},
        {"SIP mode change comes after the addresses, before credentials",
         nullptr,
         [](QelSettings& s) {
             // Station 4 is edited before station 1, yet the expected order is all addresses
             // first, then the SIP mode step, then tokens, and the restarts last in station order
             // (1 before 4).
             s.phoneConnection = 1;
             s.station[3].ip = "127.0.0.44";
             s.station[0].userName = "u";
         },
         {"IP 4 127.0.0.44", "SipCheckMode", "Token 1 " + StationCredentialToken("u", "pw1"), "Restart 1",
          "Restart 4"}},
        {"recording options and prefix only",
         nullptr,
         [](QelSettings& s) {
             // Recording options and the prefix alone produce no station calls; their new values
             // ("/tmp/other", "0") show up only in the tail built from `after`.
             s.saveToJPG = true;
             s.jpgDirectory = "/tmp/other";
             s.callPrefix = "0";
         },
         {}},
    };
    // Each case starts from a fresh base(), copies it before editing and uses a new target, so no
    // calls or edits carry over between rows.
    for (const ApplyCase& c : cases) {
        QelSettings before = base();
        if (c.setupBefore)
            c.setupBefore(before);
        QelSettings after = before;
        if (c.edit)
            c.edit(after);
        RecordingTarget target;
        // ApplySettings gets what NoteSettings made of the starting settings, plus the edited
        // settings, and reports its work through `target`.
        ApplySettings(NoteSettings(before), after, target);
        const QStringList expected = c.expected + tail(after);
        // On failure the message names the case and prints the calls actually made, joined by " |
        // ", so the order difference is visible.
        EXPECT_EQ(target.ops, expected) << c.name << "\n got: " << target.ops.join(" | ").toStdString();
    }
}

// The whole step through the real window and dialog: the dialog is edited while it is shown modally.
class SettingsImageClickTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QFile ini(dirs.dataDir() + "/QELPanel.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[global]\r\nRemoteDoorPhoneIP1=127.0.0.1\r\nRemoteDoorPhoneIP2=127.0.0.1\r\n"
                  "RemoteDoorPhoneIP3=127.0.0.1\r\nRemoteDoorPhoneIP4=127.0.0.1\r\nRemoteDoorVideoPort1=9\r\n"
                  "RemoteDoorVideoPort2=9\r\nRemoteDoorVideoPort3=9\r\nRemoteDoorVideoPort4=9\r\n"
                  "CheckBox2=1\r\nCheckBox3=1\r\nCheckBox4=1\r\nRemoteDoorPhoneUserName2=admin\r\n"
                  "RemoteDoorPhonePassword2=secret\r\nPhoneConnection=1\r\nCallPrefix=7\r\n");
        ini.close();
        form = std::make_unique<TForm2>(nullptr, false);
        // Stops the startup timer and calls its handler directly, so initialization finishes
        // inside SetUp rather than at some later event-loop turn.
        form->InitializeTimer->stop();
        // The dialog is parented to the window, so resetting `form` in TearDown also destroys it.
        settings = new TSettingsForm(form.get());
        form->SettingsForm = settings;
        // Replaces the SIP hooks with recorders, so the tests check the order of SIP steps in
        // `sip` without a SIP stack.
        form->SipUnregister = [this] { sip << "unregister"; };
        form->SipCheckMode = [this] { sip << "CheckSIPMode"; };
        form->SipSetCallPrefix = [this](const QString& p) { sip << "CallPrefix " + p; };
        form->InitializeTimerTimer();
    }
    void TearDown() override
    {
        form.reset();
        // Resets the global settings, which the window and dialog write into, so the next test
        // does not start from this one's values.
        CurrentSettings() = QelSettings();
    }
    // Runs the step; `whileShown` edits the dialog once it is up, then it closes through `closer`.
    void runStep(const std::function<void()>& whileShown, QPushButton* closer)
    {
        bool edited = false;
        // SettingsImageClick shows the dialog modally and returns only after it closes. The
        // zero-delay timer therefore runs this lambda inside the modal loop, where it can edit and
        // close the dialog.
        QTimer::singleShot(0, form.get(), [&] {
            // A failed ASSERT here leaves only the lambda, not the test. `edited` then stays
            // false, and the check after SettingsImageClick reports it.
            ASSERT_TRUE(testsupport::WaitFor([&] { return settings->isVisible(); }, 5000));
            whileShown();
            edited = true;
            closer->click();
        });
        form->SettingsImageClick();
        EXPECT_TRUE(edited);
        EXPECT_FALSE(settings->isVisible());
    }

    testsupport::ScopedDataDirs dirs;
    std::unique_ptr<TForm2> form;
    TSettingsForm* settings = nullptr;
    QStringList sip;
};

TEST_F(SettingsImageClickTest, SaveAppliesTokenLayoutAndSipSteps)
{
    // All four stations are checked in the file, so the window starts in the four-window design.
    ASSERT_EQ(form->CurrentDesign(), TForm2::Design::FourWindows);
    runStep(
        [&] {
            // Edits made in the dialog: station 2's password, switching off station 3, switching
            // from SIP server to peer-to-peer, and a new prefix. Button2 is "Save".
            settings->DoorPhonePasswordText[1]->setText("changed");
            settings->CheckBox3->setChecked(false);
            settings->RadioGroup1Items[0]->setChecked(true);
            settings->CallPrefixText->setText("8");
        },
        settings->Button2);
    // Station 2's panel receives the token of the new credentials, while the file below keeps the
    // plain password.
    EXPECT_EQ(form->GuardPanels[1]->GuardPassword(), StationCredentialToken("admin", "changed"));
    EXPECT_FALSE(form->GuardPanels[2]->GuardEnable());
    // Unchecking station 3 also switches off station 4, and with two stations left the window
    // takes the two-window design at 920 × 375.
    EXPECT_FALSE(form->GuardPanels[3]->GuardEnable());
    EXPECT_TRUE(form->GuardPanels[1]->GuardEnable());
    EXPECT_EQ(form->CurrentDesign(), TForm2::Design::TwoWindows);
    EXPECT_EQ(form->size(), QSize(920, 375));
    // Leaving SIP server mode first unregisters, then runs the mode check, and the new prefix is
    // set last.
    EXPECT_EQ(sip, QStringList({"unregister", "CheckSIPMode", "CallPrefix 8"}));
    const QByteArray ini = testsupport::ReadFile(dirs.dataDir() + "/QELPanel.ini");
    EXPECT_TRUE(ini.contains("RemoteDoorPhonePassword2=changed"));
    EXPECT_TRUE(ini.contains("CheckBox3=0"));
}

TEST_F(SettingsImageClickTest, CancelAppliesNothingButTheOptionsAndClosingBoxAppliesWithoutSaving)
{
    const QByteArray iniBefore = testsupport::ReadFile(dirs.dataDir() + "/QELPanel.ini");
    // Button3 is "Cancel": the edited address, station switch and connection mode are not applied,
    // but the restored prefix 7 is still sent.
    runStep(
        [&] {
            settings->DoorPhoneIPText[0]->setText("127.0.0.5");
            settings->CheckBox2->setChecked(false);
            settings->RadioGroup1Items[0]->setChecked(true);
        },
        settings->Button3);
    EXPECT_EQ(form->GuardPanels[0]->GuardIP(), "127.0.0.1");
    EXPECT_EQ(form->CurrentDesign(), TForm2::Design::FourWindows);
    EXPECT_EQ(sip, QStringList({"CallPrefix 7"}));

    // The close box: no restore, no save, but the values are applied.
    sip.clear();
    bool edited = false;
    QTimer::singleShot(0, form.get(), [&] {
        ASSERT_TRUE(testsupport::WaitFor([&] { return settings->isVisible(); }, 5000));
        settings->DoorPhoneIPText[0]->setText("127.0.0.6");
        edited = true;
        // Closing through the window's close box skips the restore: the new address reaches the
        // panel, but the byte-for-byte file comparison shows nothing was saved by either Cancel or
        // the close box.
        settings->close();
    });
    form->SettingsImageClick();
    EXPECT_TRUE(edited);
    EXPECT_EQ(form->GuardPanels[0]->GuardIP(), "127.0.0.6");
    EXPECT_EQ(testsupport::ReadFile(dirs.dataDir() + "/QELPanel.ini"), iniBefore);
}

} // namespace
