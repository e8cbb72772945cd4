// SPDX-License-Identifier: GPL-3.0-or-later
// The settings dialog: loading, the enabling rules, snapshot and "Cancel", "Save", Enter and Escape.
#include "app/EmailForm.h"
#include "app/LocalisationClient.h"
#include "app/LocalisationModule.h"
#include "app/SettingsForm.h"
#include "base/EventLog.h"
#include "base/Support.h"

#include "tests/common/TestSupport.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Every one of the 33 settings set apart from the defaults and from each other.
QelSettings distinctSettings(bool stationsOn)
{
    QelSettings s;
    for (int i = 0; i < 4; ++i) {
        s.station[i].ip = QString("127.0.1.%1").arg(i + 1);
        s.station[i].videoPort = QString::number(8000 + i);
        s.station[i].userName = QString("user%1").arg(i + 1);
        s.station[i].password = QString("pass%1").arg(i + 1);
        // Station 1 is enabled in both variants; the others follow `stationsOn`, so false gives
        // one enabled station and three disabled.
        s.station[i].enabled = i == 0 || stationsOn;
    }
    // Each flag and number takes opposite values in the two variants, so loading, restoring and
    // saving are checked in both states. The directories are left unset here because writeSettings
    // fills them.
    s.sipServerAdress = "127.0.0.10";
    s.sipProxyAdress = "127.0.0.11";
    s.myIdentity = "201";
    s.myPassword = "sippw";
    s.callPrefix = "0";
    s.authID = "auth";
    s.phoneConnection = stationsOn ? 1 : 0;
    s.language = "CZ";
    s.popUp = stationsOn;
    s.saveToAVI = !stationsOn;
    s.saveToJPG = stationsOn;
    s.recordFormat = stationsOn ? 1 : 0;
    s.keepDays = stationsOn ? 14 : 0;
    s.keepMB = stationsOn ? 0 : 2048;
    s.sipLocalAddress = stationsOn ? "127.0.0.12" : "";
    s.sipLocalPort = stationsOn ? 5072 : 5060;
    s.recordLimitMinutes = stationsOn ? 90 : 30;
    return s;
}

// Field by field, so a failure names the field.
std::string differences(const QelSettings& a, const QelSettings& b)
{
    // Returns an empty string when all compared fields match. Otherwise it returns one "name: x !=
    // y" line per differing field. Bools and numbers are turned into text first, so one comparer
    // serves every type.
    std::string out;
    auto cmp = [&out](const char* name, const QString& x, const QString& y) {
        if (x != y)
            out += std::string(name) + ": " + x.toStdString() + " != " + y.toStdString() + "\n";
    };
    auto flag = [](bool v) { return QString::number(int(v)); };
    for (int i = 0; i < 4; ++i) {
        cmp("ip", a.station[i].ip, b.station[i].ip);
        cmp("port", a.station[i].videoPort, b.station[i].videoPort);
        cmp("user", a.station[i].userName, b.station[i].userName);
        cmp("password", a.station[i].password, b.station[i].password);
        cmp("enabled", flag(a.station[i].enabled), flag(b.station[i].enabled));
    }
    cmp("server", a.sipServerAdress, b.sipServerAdress);
    cmp("proxy", a.sipProxyAdress, b.sipProxyAdress);
    cmp("identity", a.myIdentity, b.myIdentity);
    cmp("sip password", a.myPassword, b.myPassword);
    cmp("prefix", a.callPrefix, b.callPrefix);
    cmp("auth", a.authID, b.authID);
    cmp("connection", QString::number(a.phoneConnection), QString::number(b.phoneConnection));
    cmp("language", a.language, b.language);
    cmp("popup", flag(a.popUp), flag(b.popUp));
    cmp("avi", flag(a.saveToAVI), flag(b.saveToAVI));
    cmp("avi dir", a.aviDirectory, b.aviDirectory);
    cmp("jpg", flag(a.saveToJPG), flag(b.saveToJPG));
    cmp("jpg dir", a.jpgDirectory, b.jpgDirectory);
    cmp("record format", QString::number(a.recordFormat), QString::number(b.recordFormat));
    cmp("keep days", QString::number(a.keepDays), QString::number(b.keepDays));
    cmp("keep MB", QString::number(a.keepMB), QString::number(b.keepMB));
    cmp("sip local address", a.sipLocalAddress, b.sipLocalAddress);
    cmp("sip local port", QString::number(a.sipLocalPort), QString::number(b.sipLocalPort));
    cmp("record limit", QString::number(a.recordLimitMinutes), QString::number(b.recordLimitMinutes));
    return out;
}

class SettingsFormTest : public ::testing::Test
{
protected:
    void TearDown() override { CurrentSettings() = QelSettings(); }

    // Writes `s` as the settings file, so the dialog loads it at creation.
    void writeSettings(QelSettings s)
    {
        // Takes `s` by value and points both directories into the scoped documents folder before
        // saving, so the dialog works on temporary folders and the caller's copy stays unchanged.
        s.aviDirectory = dirs.documentsDir() + "/avi";
        s.jpgDirectory = dirs.documentsDir() + "/jpg";
        SaveSettings(dirs.dataDir() + "/QELPanel.ini", s, s.language);
    }

    testsupport::ScopedDataDirs dirs;
};

TEST_F(SettingsFormTest, ControlsCaptionsAndPlaces)
{
    TSettingsForm form;
    // 25 px taller than before "Start when I log in" (below the buttons); every other field keeps its place.
    EXPECT_EQ(form.size(), QSize(499, 530));
    // The title joins the version text with the machine's local IP.
    EXPECT_EQ(form.windowTitle(), QEL_VERSION_TEXT "    IP:" + GetLocalIP());
    struct Place
    {
        const char* name;
        QRect rect;
    };
    const Place places[] = {
        {"DoorPhoneIP1Text", {30, 27, 119, 21}},
        {"DoorPhoneVideoPort2Text", {155, 73, 62, 21}},
        {"DoorPhoneUserName3Text", {224, 115, 103, 21}},
        {"DoorPhonePassword4Text", {333, 157, 103, 21}},
        {"CheckBox2", {9, 75, 24, 17}},
        {"CheckBox4", {9, 159, 24, 17}},
        {"RadioGroup1", {8, 196, 141, 101}},
        {"AVIDirectory", {177, 238, 309, 21}},
        {"JPGDirectory", {177, 285, 309, 21}},
        {"SipServerAdressText", {8, 329, 119, 21}},
        {"SipProxyAdressText", {132, 327, 119, 21}},
        {"CallPrefixText", {257, 327, 119, 21}},
        {"MyIdentityText", {8, 373, 119, 21}},
        {"MyPasswordText", {133, 373, 119, 21}},
        {"AuthIDText", {258, 373, 119, 21}},
        {"RecordFormatGroup", {383, 309, 109, 87}},
        {"KeepDays", {128, 411, 70, 21}},
        {"KeepMB", {334, 411, 90, 21}},
        {"SipLocalAddressText", {128, 441, 96, 21}},
        {"SipLocalPort", {334, 441, 90, 21}},
        {"LangFlagsCombo1", {8, 473, 65, 22}},
        {"StartAtLogin", {8, 503, 300, 17}},
        {"RecordLimit", {436, 502, 62, 21}},
        {"Button1", {94, 471, 118, 25}},
        {"Button2", {232, 471, 118, 25}},
        {"Button3", {368, 471, 118, 25}},
    };
    for (const Place& p : places) {
        auto* w = form.findChild<QWidget*>(p.name);
        // ASSERT stops the test on a missing child, so the geometry check never runs on null.
        ASSERT_NE(w, nullptr) << p.name;
        EXPECT_EQ(w->geometry(), p.rect) << p.name;
    }
    struct Caption
    {
        const char* name;
        const char* text;
        QPoint at;
    };
    const Caption captions[] = {
        {"DoorPhoneIP1Label", "DoorPhone IP1:", {30, 8}},
        {"DoorPhoneIP4Label", "DoorPhone IP4:", {30, 138}},
        {"VideoPort1Label", "Video Port:", {155, 8}},
        {"VideoPort4Label", " Video Port:", {155, 138}},
        {"UserName2Label", "User Name:", {225, 54}},
        {"Password3Label", "Password:", {333, 96}},
        {"PopUpCall", "Pop-Up upon call", {177, 195}},
        {"SaveToAVI", "Save call to Record dir as AVI:", {177, 218}},
        {"SaveToJPG", "Save call to Snapshot dir as JPG:", {177, 266}},
        {"SipServerAdressLabel", "SIP server adress:", {8, 313}},
        {"AuthIDLabel", "Auth. ID:", {258, 357}},
        {"KeepDaysLabel", "Keep days (0=all):", {8, 413}},
        {"KeepMBLabel", "Keep MB (0=all):", {214, 413}},
        {"SipLocalAddressLabel", "SIP local address:", {8, 443}},
        {"SipLocalPortLabel", "SIP local port:", {232, 443}},
        {"RecordLimitLabel", "Record limit (min):", {310, 504}},
        {"Button1", "Send LOG file", {94, 471}},
        {"Button2", "Save", {232, 471}},
        {"Button3", "Cancel", {368, 471}},
        {"RadioGroup1_Item0", "Peer-To-Peer", {8, 26}},
        {"RadioGroup1_Item1", "SIP server", {8, 58}},
        {"RecordFormat_Item0", "Classic", {6, 24}},
        {"RecordFormat_Item1", "Station JPEG", {6, 54}},
    };
    for (const Caption& c : captions) {
        auto* w = form.findChild<QWidget*>(c.name);
        ASSERT_NE(w, nullptr) << c.name;
        // Captions are read from a QLabel where the child is one, and otherwise from the button's
        // text.
        const QString text = qobject_cast<QLabel*>(w) ? qobject_cast<QLabel*>(w)->text()
                                                      : qobject_cast<QAbstractButton*>(w)->text();
        EXPECT_EQ(text, c.text) << c.name;
        EXPECT_EQ(w->pos(), c.at) << c.name;
    }
    EXPECT_EQ(form.RadioGroup1->title(), " Phone connection ");
    EXPECT_EQ(form.RecordFormatGroup->title(), " Recording ");
    EXPECT_TRUE(form.RecordFormatItems[0]->isChecked());
    // Cancel is the default button, which is why Enter in a field cancels in the Cancel test
    // below.
    EXPECT_TRUE(form.Button3->isDefault());
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer1->interval(), 1000);
}

TEST_F(SettingsFormTest, CreationLoadsTheFileIntoTheFieldsAndTheSettings)
{
    writeSettings(distinctSettings(true));
    // Cleared before creation, so the values found afterwards must have come from loading the
    // file.
    CurrentSettings() = QelSettings();
    TSettingsForm form;
    QelSettings expected = distinctSettings(true);
    expected.aviDirectory = dirs.documentsDir() + "/avi";
    expected.jpgDirectory = dirs.documentsDir() + "/jpg";
    EXPECT_EQ(differences(CurrentSettings(), expected), "");
    EXPECT_EQ(form.DoorPhoneIPText[2]->text(), "127.0.1.3");
    EXPECT_EQ(form.DoorPhonePasswordText[3]->text(), "pass4");
    EXPECT_EQ(form.KeepDays->value(), 14);
    EXPECT_EQ(form.KeepMB->value(), 0);
    EXPECT_EQ(form.SipLocalAddressText->text(), "127.0.0.12");
    EXPECT_EQ(form.SipLocalPort->value(), 5072);
    // Item 1 is "SIP server", which enables the SIP fields.
    EXPECT_EQ(form.RadioGroup1ItemIndex(), 1);
    EXPECT_TRUE(form.SipServerAdressText->isEnabled());
    EXPECT_TRUE(form.RecordFormatItems[1]->isChecked());
    EXPECT_EQ(form.Language(), "CZ");
    EXPECT_EQ(form.IniPath, dirs.dataDir());
}

TEST_F(SettingsFormTest, FirstStartWithoutFileShowsDefaultsAndCreatesTheFolders)
{
    TSettingsForm form;
    EXPECT_EQ(form.DoorPhoneIPText[0]->text(), "192.168.1.250");
    // Without a file, station 2 is unchecked, so station 3's box is disabled. Creating the dialog
    // makes the snapshot folder but writes no settings file.
    EXPECT_FALSE(form.CheckBox2->isChecked());
    EXPECT_FALSE(form.CheckBox3->isEnabled());
    EXPECT_EQ(form.RadioGroup1ItemIndex(), 0);
    EXPECT_FALSE(form.MyIdentityText->isEnabled());
    EXPECT_EQ(form.AVIDirectory->text(), dirs.documentsDir() + "/QELPanel/Record");
    EXPECT_TRUE(QDir(form.JPGDirectory->text()).exists());
    EXPECT_FALSE(QFile::exists(dirs.dataDir() + "/QELPanel.ini"));
}

// Every password field is masked until "Show passwords" is checked, and masked again when the dialog
// opens the next time.
TEST_F(SettingsFormTest, PasswordFieldsAreMaskedUnlessShown)
{
    TSettingsForm form;
    const QList<QLineEdit*> passwords = {form.DoorPhonePasswordText[0], form.DoorPhonePasswordText[1],
                                         form.DoorPhonePasswordText[2], form.DoorPhonePasswordText[3],
                                         form.MyPasswordText};
    const QList<QLineEdit*> others = {form.DoorPhoneUserNameText[0], form.MyIdentityText, form.AuthIDText};
    ASSERT_NE(form.ShowPasswords, nullptr);
    EXPECT_EQ(form.ShowPasswords->text(), "Show passwords");
    EXPECT_EQ(form.ShowPasswords->pos(), QPoint(380, 375));
    struct Step
    {
        const char* what;
        std::function<void()> act;
        QLineEdit::EchoMode passwordMode;
    };
    // The steps act cumulatively on one dialog. The last one shows passwords, then shows and hides
    // the dialog, and expects the masking back.
    const Step steps[] = {
        {"as made", [] {}, QLineEdit::Password},
        {"shown", [&] { form.ShowPasswords->click(); }, QLineEdit::Normal},
        {"hidden again", [&] { form.ShowPasswords->click(); }, QLineEdit::Password},
        {"shown, then the dialog opens again",
         [&] {
             form.ShowPasswords->click();
             form.show();
             form.hide();
         },
         QLineEdit::Password},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        for (QLineEdit* e : passwords)
            EXPECT_EQ(e->echoMode(), step.passwordMode) << e->objectName().toStdString();
        for (QLineEdit* e : others)
            EXPECT_EQ(e->echoMode(), QLineEdit::Normal) << e->objectName().toStdString();
    }
}

TEST_F(SettingsFormTest, EnablingChain)
{
    TSettingsForm form;
    form.show();
    struct Step
    {
        const char* click; // the box switched
        bool on;
        bool cb3Enabled, cb4Enabled, cb3, cb4;
    };
    // In this table, checking a box enables only the next one. Unchecking CheckBox2 unchecks and
    // disables 3 and 4, and checking 2 again leaves 3 and 4 unchecked.
    const Step steps[] = {
        {"CheckBox2", true, true, false, false, false}, {"CheckBox3", true, true, true, true, false},
        {"CheckBox4", true, true, true, true, true},    {"CheckBox2", false, false, false, false, false},
        {"CheckBox2", true, true, false, false, false},
    };
    for (const Step& s : steps) {
        form.findChild<QCheckBox*>(s.click)->setChecked(s.on);
        const std::string at = std::string(s.click) + (s.on ? " on" : " off");
        EXPECT_EQ(form.CheckBox3->isEnabled(), s.cb3Enabled) << at;
        EXPECT_EQ(form.CheckBox4->isEnabled(), s.cb4Enabled) << at;
        EXPECT_EQ(form.CheckBox3->isChecked(), s.cb3) << at;
        EXPECT_EQ(form.CheckBox4->isChecked(), s.cb4) << at;
        // Station 1 has no box and stays on. The fields and CurrentSettings follow each click
        // immediately, without Save.
        const bool on[4] = {true, form.CheckBox2->isChecked(), s.cb3, s.cb4};
        for (int i = 0; i < 4; ++i) {
            for (QLineEdit* e : {form.DoorPhoneIPText[i], form.DoorPhoneVideoPortText[i],
                                 form.DoorPhoneUserNameText[i], form.DoorPhonePasswordText[i]})
                EXPECT_EQ(e->isEnabled(), on[i]) << at << " " << e->objectName().toStdString();
            EXPECT_EQ(CurrentSettings().station[i].enabled, on[i]) << at;
        }
    }
}

TEST_F(SettingsFormTest, RecordingFormatChoiceIsSaved)
{
    TSettingsForm form;
    // Each click is written to CurrentSettings at once and unchecks the other item; Save then
    // writes the last choice as a CRLF line.
    for (int item : {1, 0, 1}) {
        form.RecordFormatItems[item]->click();
        EXPECT_EQ(CurrentSettings().recordFormat, item);
        EXPECT_FALSE(form.RecordFormatItems[1 - item]->isChecked());
    }
    form.Button2->click();
    EXPECT_TRUE(testsupport::ReadFile(dirs.dataDir() + "/QELPanel.ini").contains("\r\nRecordFormat=1\r\n"));
    EXPECT_EQ(LoadSettings(dirs.dataDir() + "/QELPanel.ini").recordFormat, 1);
}

TEST_F(SettingsFormTest, ConnectionModeEnablesTheSipFields)
{
    TSettingsForm form;
    const QList<QLineEdit*> sipFields = {form.SipServerAdressText, form.SipProxyAdressText,
                                         form.MyIdentityText,      form.MyPasswordText,
                                         form.AuthIDText,          form.CallPrefixText};
    // Peer-to-peer (0) disables all six SIP fields and SIP server (1) enables them; the sequence
    // 1, 0, 1 checks both directions.
    for (int item : {1, 0, 1}) {
        form.RadioGroup1Items[item]->click();
        EXPECT_EQ(CurrentSettings().phoneConnection, item);
        for (QLineEdit* e : sipFields)
            EXPECT_EQ(e->isEnabled(), item == 1) << e->objectName().toStdString();
    }
}

// Edits every field of the shown dialog away from what it was shown with.
void editEverything(TSettingsForm& form)
{
    // Appends to every line edit except the spin boxes' inner editors, whose values are stepped
    // below instead.
    for (QLineEdit* e : form.findChildren<QLineEdit*>())
        if (e->objectName() != "qt_spinbox_lineedit")
            e->setText(e->text() + "-edited");
    form.RadioGroup1Items[form.RadioGroup1ItemIndex() == 1 ? 0 : 1]->click();
    form.RecordFormatItems[form.RecordFormatItems[1]->isChecked() ? 0 : 1]->click();
    for (QCheckBox* b : {form.PopUpCall, form.SaveToAVI, form.SaveToJPG})
        b->click();
    form.KeepDays->setValue(form.KeepDays->value() + 7);
    form.KeepMB->setValue(form.KeepMB->value() + 100);
    form.SipLocalPort->setValue(form.SipLocalPort->value() + 3);
    // Changes the station switches along the chain: if station 2 is on, one click turns 2 to 4
    // off; if it is off, 2, 3 and 4 are switched on in order.
    if (form.CheckBox2->isChecked()) {
        form.CheckBox2->click();
    } else {
        form.CheckBox2->click();
        form.CheckBox3->click();
        form.CheckBox4->click();
    }
    CurrentSettings().language = "DE";
}

TEST_F(SettingsFormTest, CancelPutsBackEveryFieldAndEnterAndEscapeCancelToo)
{
    enum class How
    {
        Button,
        Enter,
        Escape
    };
    for (bool stationsOn : {true, false}) {
        for (How how : {How::Button, How::Enter, How::Escape}) {
            writeSettings(distinctSettings(stationsOn));
            TSettingsForm form;
            const QelSettings shown = CurrentSettings();
            form.show();
            // Waits for the window to be exposed so focus and the key clicks below reach it.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
            // At showing, the dialog's snapshot equals what it was shown with, and Cancel holds
            // the focus.
            EXPECT_EQ(differences(form.RSettings, shown), "");
            EXPECT_EQ(QApplication::focusWidget(), form.Button3);
            editEverything(form);
            // Confirms the edits reached CurrentSettings, otherwise the restore check after
            // cancelling would pass without testing anything.
            ASSERT_NE(differences(CurrentSettings(), shown), "");
            switch (how) {
            case How::Button:
                form.Button3->click();
                break;
            case How::Enter:
                form.AuthIDText->setFocus();
                // Return in a line edit triggers the default button, which is Cancel, so it must
                // reject like a click does.
                QTest::keyClick(form.DoorPhoneIPText[0], Qt::Key_Return);
                break;
            case How::Escape:
                QTest::keyClick(form.DoorPhoneIPText[0], Qt::Key_Escape);
                break;
            }
            const std::string at = std::to_string(int(how)) + (stationsOn ? " on" : " off");
            EXPECT_FALSE(form.isVisible()) << at;
            EXPECT_EQ(form.result(), QDialog::Rejected) << at;
            EXPECT_EQ(differences(CurrentSettings(), shown), "") << at;
            EXPECT_EQ(form.DoorPhoneVideoPortText[3]->text(), shown.station[3].videoPort) << at;
            EXPECT_EQ(form.AuthIDText->text(), "auth") << at;
            // Restoring puts back the enabled states along with the values, so station 4's box and
            // fields follow the variant again.
            EXPECT_EQ(form.CheckBox4->isChecked(), stationsOn) << at;
            EXPECT_EQ(form.CheckBox4->isEnabled(), stationsOn) << at;
            EXPECT_EQ(form.DoorPhoneIPText[3]->isEnabled(), stationsOn) << at;
            EXPECT_EQ(form.RadioGroup1ItemIndex(), shown.phoneConnection) << at;
            EXPECT_EQ(form.SipServerAdressText->isEnabled(), shown.phoneConnection == 1) << at;
            EXPECT_EQ(form.Language(), "CZ") << at;
        }
    }
}

TEST_F(SettingsFormTest, SaveWritesTheFieldsTheEngineLanguageAndKeepsOtherSections)
{
    writeSettings(distinctSettings(false));
    {
        QFile ini(dirs.dataDir() + "/QELPanel.ini");
        // Appends a section the dialog does not know, to check that Save keeps it.
        ASSERT_TRUE(ini.open(QIODevice::Append));
        ini.write("[support]\r\nSmtpUrl=smtp://127.0.0.1:1\r\n");
    }
    TDataModule1 module({}, nullptr, {testsupport::SourceDir() + "/LANGS"});
    TSettingsForm form;
    form.SetLanguageEngine(module.LangManEngine1);
    form.show();
    form.DoorPhoneVideoPortText[0]->setText("8443");
    // A port that is not a number stays in CurrentSettings as typed, but the file keeps the
    // earlier value, 8000 + 1 for station 2.
    form.DoorPhoneVideoPortText[1]->setText("port");
    // An emptied recording folder is replaced on Save by the default under the documents folder,
    // both in the field and in the file.
    form.AVIDirectory->clear();
    form.KeepDays->setValue(30);
    form.KeepMB->setValue(512);
    // Surrounding spaces are dropped from the local SIP address before it is written.
    form.SipLocalAddressText->setText(" 127.0.0.13 ");
    form.SipLocalPort->setValue(5071);
    form.RecordLimit->setValue(45);
    // The language engine is switched to DE, and Save writes that to the file. The dialog's own
    // Language() still reports CZ afterwards.
    module.LangManEngine1->Translate("DE");
    form.Button2->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Accepted);
    const QByteArray ini = testsupport::ReadFile(dirs.dataDir() + "/QELPanel.ini");
    EXPECT_TRUE(ini.contains("RemoteDoorVideoPort1=8443\r\n"));
    EXPECT_TRUE(ini.contains("RemoteDoorVideoPort2=8001\r\n"))
        << "a port that is no number keeps the old value";
    EXPECT_EQ(CurrentSettings().station[1].videoPort, "port");
    EXPECT_TRUE(ini.contains("Language=DE\r\n"));
    EXPECT_TRUE(ini.contains("KeepDays=30\r\nKeepMB=512\r\n"));
    EXPECT_TRUE(ini.contains("SipLocalAddress=127.0.0.13\r\nSipLocalPort=5071\r\n"));
    EXPECT_TRUE(ini.contains("RecordLimitMinutes=45\r\n"));
    EXPECT_EQ(form.Language(), "CZ");
    EXPECT_TRUE(ini.contains("[support]\r\nSmtpUrl=smtp://127.0.0.1:1"));
    EXPECT_EQ(form.AVIDirectory->text(), dirs.documentsDir() + "/QELPanel/Record");
    EXPECT_TRUE(ini.contains(("AVIDirectory=" + dirs.documentsDir() + "/QELPanel/Record\r\n").toLocal8Bit()));
}

TEST_F(SettingsFormTest, SendLogButtonOpensTheSendLogDialogWithTheLogFile)
{
    // The folder is given with a trailing slash, and the dialog is expected to show "QELPanel.log"
    // inside it.
    SetLogFolder(dirs.dataDir() + "/");
    TSettingsForm form;
    TEmail email(&form);
    form.Email = &email;
    form.show();
    QString pathSeen;
    // Button1 opens the log dialog modally, so this zero-delay lambda runs inside that loop, reads
    // the path and closes it with its Button2. The settings dialog stays open.
    QTimer::singleShot(0, &form, [&] {
        ASSERT_TRUE(testsupport::WaitFor([&] { return email.isVisible(); }, 5000));
        pathSeen = email.LogFilePath();
        email.Button2->click();
    });
    form.Button1->click();
    EXPECT_EQ(pathSeen, dirs.dataDir() + "/QELPanel.log");
    EXPECT_FALSE(email.isVisible());
    EXPECT_TRUE(form.isVisible());
}

} // namespace
