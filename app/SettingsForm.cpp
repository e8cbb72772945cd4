// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/SettingsForm.h"

#include "app/EmailForm.h"
#include "app/Localisation.h"
#include "app/LocalisationClient.h"
#include "base/Autostart.h"
#include "base/DataFolders.h"
#include "base/EventLog.h"
#include "base/Support.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>

namespace {

// Give the top edges of the four station rows: labels at kRowLabelY and edits 19 pixels lower at
// kRowEditY. Entry i is for station i + 1.
constexpr int kRowLabelY[4] = {8, 54, 96, 138};
constexpr int kRowEditY[4] = {27, 73, 115, 157};

} // namespace

// buildControls creates the controls that FormCreate fills, and bindControls connects them to the
// settings only after they hold the loaded values.
TSettingsForm::TSettingsForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("SettingsForm"));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(499, 530);
    setModal(true);
    // Errors from saving and from the autostart entry reach the operator through this function,
    // here as a modal critical box with an OK button.
    ShowSaveError = [this](const QString& text) {
        QMessageBox::critical(this, QStringLiteral("Error"), text, QMessageBox::Ok);
    };
    buildControls();
    LangManClient1 = new TLanguageClient(this);
    FormCreate();
    bindControls();
}

// Each make helper creates a child of the dialog at a fixed place, so the dialog owns and deletes
// it.
QLineEdit* TSettingsForm::makeEdit(const QString& name, const QRect& place)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    edit->setGeometry(place);
    return edit;
}

QLabel* TSettingsForm::makeLabel(const QString& name, const QString& text, const QRect& place)
{
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setGeometry(place);
    return label;
}

// The range always starts at 0; callers that need a higher minimum raise it afterwards.
QSpinBox* TSettingsForm::makeSpinBox(const QString& name, int maximum, const QRect& place)
{
    auto* box = new QSpinBox(this);
    box->setObjectName(name);
    box->setRange(0, maximum);
    box->setGeometry(place);
    return box;
}

QCheckBox* TSettingsForm::makeCheckBox(const QString& name, const QString& text, const QRect& place)
{
    auto* box = new QCheckBox(text, this);
    box->setObjectName(name);
    box->setGeometry(place);
    return box;
}

void TSettingsForm::buildControls()
{
    // Row i shows station i + 1, and only the fourth row's video port label carries a leading
    // space.
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(i + 1);
        const int ly = kRowLabelY[i], ey = kRowEditY[i];
        makeLabel(QStringLiteral("DoorPhoneIP%1Label").arg(n), QStringLiteral("DoorPhone IP%1:").arg(n),
                  {30, ly, 122, 16});
        makeLabel(QStringLiteral("VideoPort%1Label").arg(n),
                  i == 3 ? QStringLiteral(" Video Port:") : QStringLiteral("Video Port:"), {155, ly, 68, 16});
        makeLabel(QStringLiteral("UserName%1Label").arg(n), QStringLiteral("User Name:"), {225, ly, 106, 16});
        makeLabel(QStringLiteral("Password%1Label").arg(n), QStringLiteral("Password:"), {333, ly, 150, 16});
        DoorPhoneIPText[i] = makeEdit(QStringLiteral("DoorPhoneIP%1Text").arg(n), {30, ey, 119, 21});
        DoorPhoneVideoPortText[i] =
            makeEdit(QStringLiteral("DoorPhoneVideoPort%1Text").arg(n), {155, ey, 62, 21});
        DoorPhoneUserNameText[i] =
            makeEdit(QStringLiteral("DoorPhoneUserName%1Text").arg(n), {224, ey, 103, 21});
        DoorPhonePasswordText[i] =
            makeEdit(QStringLiteral("DoorPhonePassword%1Text").arg(n), {333, ey, 103, 21});
        VideoSourceButton[i] = new QToolButton(this);
        VideoSourceButton[i]->setText(QStringLiteral("Video…"));
        VideoSourceButton[i]->setObjectName(QStringLiteral("VideoSource%1Button").arg(n));
        VideoSourceButton[i]->setGeometry(440, ey, 56, 21);
        // The lambda captures the row index by value, so each button asks for its own station.
        connect(VideoSourceButton[i], &QToolButton::clicked, this, [this, i] { AskVideoSource(i); });
    }
    // This label is never shown; it only holds the prompt text that AskVideoSource reads.
    VideoSourcePromptLabel =
        makeLabel(QStringLiteral("VideoSourcePromptLabel"),
                  QStringLiteral("Camera URL of this panel (rtsp://, http://, https://); "
                                 "empty: the door station's own video:"),
                  {0, 0, 0, 0});
    VideoSourcePromptLabel->hide();
    // The enable switches for stations 2 to 4 sit left of their rows; the first station has no
    // switch.
    CheckBox2 = makeCheckBox(QStringLiteral("CheckBox2"), QString(), {9, 75, 24, 17});
    CheckBox3 = makeCheckBox(QStringLiteral("CheckBox3"), QString(), {9, 117, 24, 17});
    CheckBox4 = makeCheckBox(QStringLiteral("CheckBox4"), QString(), {9, 159, 24, 17});
    // Stations 3 and 4 start disabled; CheckBoxClick enables each one only while the switch before
    // it is checked.
    CheckBox3->setEnabled(false);
    CheckBox4->setEnabled(false);

    RadioGroup1 = new QGroupBox(QStringLiteral(" Phone connection "), this);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1->setGeometry(8, 196, 141, 101);
    // Item 0 is peer-to-peer and item 1 is the SIP server, matching phoneConnection 0 and 1.
    const char* const items[2] = {"Peer-To-Peer", "SIP server"};
    for (int i = 0; i < 2; ++i) {
        RadioGroup1Items[i] = new QRadioButton(QString::fromLatin1(items[i]), RadioGroup1);
        RadioGroup1Items[i]->setObjectName(QStringLiteral("RadioGroup1_Item%1").arg(i));
        RadioGroup1Items[i]->setGeometry(8, 26 + 32 * i, 129, 20);
    }
    RadioGroup1Items[0]->setChecked(true);

    PopUpCall =
        makeCheckBox(QStringLiteral("PopUpCall"), QStringLiteral("Pop-Up upon call"), {177, 195, 309, 17});
    SaveToAVI = makeCheckBox(QStringLiteral("SaveToAVI"), QStringLiteral("Save call to Record dir as AVI:"),
                             {177, 218, 309, 17});
    AVIDirectory = makeEdit(QStringLiteral("AVIDirectory"), {177, 238, 309, 21});
    SaveToJPG = makeCheckBox(QStringLiteral("SaveToJPG"), QStringLiteral("Save call to Snapshot dir as JPG:"),
                             {177, 266, 309, 17});
    JPGDirectory = makeEdit(QStringLiteral("JPGDirectory"), {177, 285, 309, 21});

    RecordFormatGroup = new QGroupBox(QStringLiteral(" Recording "), this);
    RecordFormatGroup->setObjectName(QStringLiteral("RecordFormatGroup"));
    RecordFormatGroup->setGeometry(383, 309, 109, 87);
    // Item i stands for recordFormat i.
    const char* const formats[2] = {"Classic", "Station JPEG"};
    for (int i = 0; i < 2; ++i) {
        RecordFormatItems[i] = new QRadioButton(QString::fromLatin1(formats[i]), RecordFormatGroup);
        RecordFormatItems[i]->setObjectName(QStringLiteral("RecordFormat_Item%1").arg(i));
        RecordFormatItems[i]->setGeometry(6, 24 + 30 * i, 101, 20);
    }
    RecordFormatItems[0]->setChecked(true);

    makeLabel(QStringLiteral("SipServerAdressLabel"), QStringLiteral("SIP server adress:"),
              {8, 313, 122, 16});
    SipServerAdressText = makeEdit(QStringLiteral("SipServerAdressText"), {8, 329, 119, 21});
    makeLabel(QStringLiteral("SipProxyAdressLabel"), QStringLiteral("SIP proxy adress:"),
              {132, 311, 123, 16});
    SipProxyAdressText = makeEdit(QStringLiteral("SipProxyAdressText"), {132, 327, 119, 21});
    makeLabel(QStringLiteral("CallPrefixLabel"), QStringLiteral("Call prefix:"), {257, 311, 160, 16});
    CallPrefixText = makeEdit(QStringLiteral("CallPrefixText"), {257, 327, 119, 21});
    makeLabel(QStringLiteral("MyIdentityLabel"), QStringLiteral("My identity:"), {8, 357, 123, 16});
    MyIdentityText = makeEdit(QStringLiteral("MyIdentityText"), {8, 373, 119, 21});
    makeLabel(QStringLiteral("MyPasswordLabel"), QStringLiteral("My password:"), {133, 357, 123, 16});
    MyPasswordText = makeEdit(QStringLiteral("MyPasswordText"), {133, 373, 119, 21});
    makeLabel(QStringLiteral("AuthIDLabel"), QStringLiteral("Auth. ID:"), {258, 357, 160, 16});
    AuthIDText = makeEdit(QStringLiteral("AuthIDText"), {258, 373, 119, 21});
    // The passwords are masked; the operator who types one may look at it.
    ShowPasswords =
        makeCheckBox(QStringLiteral("ShowPasswords"), QStringLiteral("Show passwords"), {380, 375, 118, 17});
    // The four station passwords and the SIP password start masked, and the checkbox switches all
    // five together.
    for (QLineEdit* e : DoorPhonePasswordText)
        e->setEchoMode(QLineEdit::Password);
    MyPasswordText->setEchoMode(QLineEdit::Password);
    connect(ShowPasswords, &QCheckBox::toggled, this, [this](bool shown) {
        const auto mode = shown ? QLineEdit::Normal : QLineEdit::Password;
        for (QLineEdit* e : DoorPhonePasswordText)
            e->setEchoMode(mode);
        MyPasswordText->setEchoMode(mode);
    });
    // Retention, a row of its own above the buttons.
    makeLabel(QStringLiteral("KeepDaysLabel"), QStringLiteral("Keep days (0=all):"), {8, 413, 118, 16});
    // The limit is 3650 days, and 0 keeps everything, as the label says.
    KeepDays = makeSpinBox(QStringLiteral("KeepDays"), 3650, {128, 411, 70, 21});
    makeLabel(QStringLiteral("KeepMBLabel"), QStringLiteral("Keep MB (0=all):"), {214, 413, 118, 16});
    KeepMB = makeSpinBox(QStringLiteral("KeepMB"), 10000000, {334, 411, 90, 21});
    // Where linphonec listens (several workstations registered as one account), a row of its own.
    makeLabel(QStringLiteral("SipLocalAddressLabel"), QStringLiteral("SIP local address:"),
              {8, 443, 118, 16});
    SipLocalAddressText = makeEdit(QStringLiteral("SipLocalAddressText"), {128, 441, 96, 21});
    makeLabel(QStringLiteral("SipLocalPortLabel"), QStringLiteral("SIP local port:"), {232, 443, 100, 16});
    // Port 0 is not allowed: the range is raised to 1 to 65535.
    SipLocalPort = makeSpinBox(QStringLiteral("SipLocalPort"), 65535, {334, 441, 90, 21});
    SipLocalPort->setMinimum(1);

    LangFlagsCombo1 = new TLangFlagsCombo(this);
    LangFlagsCombo1->setGeometry(8, 473, 65, 22);
    auto makeButton = [this](const char* name, const char* text, int x) {
        auto* b = new QPushButton(QString::fromLatin1(text), this);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, 471, 118, 25);
        return b;
    };
    Button1 = makeButton("Button1", "Send LOG file", 94);
    Button2 = makeButton("Button2", "Save", 232);
    Button3 = makeButton("Button3", "Cancel", 368);
    // Because Cancel is the default button, Enter cancels instead of saving.
    Button3->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &TSettingsForm::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TSettingsForm::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TSettingsForm::Button3Click);

    // Below the buttons: the fields above keep their places.
    StartAtLogin = makeCheckBox(QStringLiteral("StartAtLogin"), QStringLiteral("Start when I log in"),
                                {8, 503, 300, 17});
    // Beside it, the time limit of a recording written as it arrives (the station's pictures).
    makeLabel(QStringLiteral("RecordLimitLabel"), QStringLiteral("Record limit (min):"), {310, 504, 124, 16});
    RecordLimit =
        makeSpinBox(QStringLiteral("RecordLimit"), QelSettings::kMaxRecordLimitMinutes, {436, 502, 62, 21});
    // The limit is at least one minute and at most the settings' maximum.
    RecordLimit->setMinimum(1);

    // Fires once, one second after FormCreate starts it, to translate the dialog.
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    Timer1->setSingleShot(true);
    connect(Timer1, &QTimer::timeout, this, &TSettingsForm::Timer1Timer);
}

void TSettingsForm::FormCreate()
{
    // The settings are loaded into the program-wide CurrentSettings, which the edits below then
    // change directly.
    IniPath = ProgramDataFolder();
    CurrentSettings() = LoadSettings(IniPath + QStringLiteral("/QELPanel.ini"));
    QelSettings& s = CurrentSettings();
    // Any phone connection other than 1 becomes 0 (peer-to-peer), so a file value of 2 is read as
    // 0.
    s.phoneConnection = s.phoneConnection == 1 ? 1 : 0;
    LoadFields();
    Timer1->start();
    // The title shows the program's version and the address that GetLocalIP returns for this
    // machine.
    setWindowTitle(QStringLiteral(QEL_VERSION_TEXT) + QStringLiteral("    IP:") + GetLocalIP());
}

void TSettingsForm::LoadFields()
{
    // The controls take the values without writing back; the enabling rules run once at the end.
    const QelSettings s = CurrentSettings();
    const QList<QWidget*> controls = findChildren<QWidget*>();
    // One blocker per child widget silences every signal until clear() drops them. Without it,
    // each setText would fire a binding and the enabling rules halfway through the load.
    std::vector<std::unique_ptr<QSignalBlocker>> blockers;
    for (QWidget* w : controls)
        blockers.push_back(std::make_unique<QSignalBlocker>(w));
    for (int i = 0; i < 4; ++i) {
        DoorPhoneIPText[i]->setText(s.station[i].ip);
        DoorPhoneVideoPortText[i]->setText(s.station[i].videoPort);
        DoorPhoneUserNameText[i]->setText(s.station[i].userName);
        DoorPhonePasswordText[i]->setText(s.station[i].password);
        // The video source has no edit field; only the button's tooltip and bold text show it.
        ShowVideoSource(i, s.station[i].videoSource);
    }
    CheckBox2->setChecked(s.station[1].enabled);
    CheckBox3->setChecked(s.station[2].enabled);
    CheckBox4->setChecked(s.station[3].enabled);
    SipServerAdressText->setText(s.sipServerAdress);
    SipProxyAdressText->setText(s.sipProxyAdress);
    MyIdentityText->setText(s.myIdentity);
    MyPasswordText->setText(s.myPassword);
    CallPrefixText->setText(s.callPrefix);
    AuthIDText->setText(s.authID);
    SetRadioGroup1ItemIndex(s.phoneConnection);
    PopUpCall->setChecked(s.popUp);
    StartAtLogin->setChecked(s.startAtLogin);
    SaveToAVI->setChecked(s.saveToAVI);
    AVIDirectory->setText(s.aviDirectory);
    SaveToJPG->setChecked(s.saveToJPG);
    JPGDirectory->setText(s.jpgDirectory);
    // Any record format other than 1 shows as Classic.
    RecordFormatItems[s.recordFormat == 1 ? 1 : 0]->setChecked(true);
    KeepDays->setValue(s.keepDays);
    KeepMB->setValue(s.keepMB);
    RecordLimit->setValue(s.recordLimitMinutes);
    SipLocalAddressText->setText(s.sipLocalAddress);
    SipLocalPort->setValue(s.sipLocalPort);
    // Signals run again from here on, so the two rule checks below may write the enable switches
    // back into CurrentSettings.
    blockers.clear();
    RadioGroup1Click();
    CheckBoxClick();
}

void TSettingsForm::bindControls()
{
    // Each binding writes the control's new value straight into the program-wide settings through
    // a pointer to member. The control itself is the connection's context, so the link ends when
    // the control is destroyed.
    auto bindText = [](QLineEdit* edit, QString QelSettings::*field) {
        connect(edit, &QLineEdit::textChanged, edit,
                [field](const QString& t) { CurrentSettings().*field = t; });
    };
    auto bindStationText = [](QLineEdit* edit, int station, QString StationSettings::*field) {
        connect(edit, &QLineEdit::textChanged, edit,
                [station, field](const QString& t) { CurrentSettings().station[station].*field = t; });
    };
    auto bindBool = [](QCheckBox* box, bool QelSettings::*field) {
        connect(box, &QCheckBox::toggled, box, [field](bool on) { CurrentSettings().*field = on; });
    };
    for (int i = 0; i < 4; ++i) {
        bindStationText(DoorPhoneIPText[i], i, &StationSettings::ip);
        bindStationText(DoorPhoneVideoPortText[i], i, &StationSettings::videoPort);
        bindStationText(DoorPhoneUserNameText[i], i, &StationSettings::userName);
        bindStationText(DoorPhonePasswordText[i], i, &StationSettings::password);
    }
    const std::array<QCheckBox*, 3> enableBoxes{CheckBox2, CheckBox3, CheckBox4};
    for (int i = 0; i < 3; ++i) {
        // A switch writes its own station and then runs the chain check, which may clear the
        // switches after it. Those unchecks fire their own bindings in turn.
        connect(enableBoxes[i], &QCheckBox::toggled, this, [this, i](bool on) {
            CurrentSettings().station[i + 1].enabled = on;
            CheckBoxClick();
        });
    }
    bindText(SipServerAdressText, &QelSettings::sipServerAdress);
    bindText(SipProxyAdressText, &QelSettings::sipProxyAdress);
    bindText(MyIdentityText, &QelSettings::myIdentity);
    bindText(MyPasswordText, &QelSettings::myPassword);
    bindText(CallPrefixText, &QelSettings::callPrefix);
    bindText(AuthIDText, &QelSettings::authID);
    bindText(AVIDirectory, &QelSettings::aviDirectory);
    bindText(JPGDirectory, &QelSettings::jpgDirectory);
    bindText(SipLocalAddressText, &QelSettings::sipLocalAddress);
    bindBool(PopUpCall, &QelSettings::popUp);
    bindBool(StartAtLogin, &QelSettings::startAtLogin);
    bindBool(SaveToAVI, &QelSettings::saveToAVI);
    bindBool(SaveToJPG, &QelSettings::saveToJPG);
    // Each spin box writes its integer field on every value change, including changes made while
    // the operator types.
    for (auto [box, field] :
         {std::pair{KeepDays, &QelSettings::keepDays}, std::pair{KeepMB, &QelSettings::keepMB},
          std::pair{SipLocalPort, &QelSettings::sipLocalPort},
          std::pair{RecordLimit, &QelSettings::recordLimitMinutes}})
        connect(box, &QSpinBox::valueChanged, box, [field](int value) { CurrentSettings().*field = value; });
    for (int i = 0; i < 2; ++i) {
        // toggled also fires for the button being switched off; only the one switched on writes
        // its index.
        connect(RecordFormatItems[i], &QRadioButton::toggled, this, [i](bool on) {
            if (on)
                CurrentSettings().recordFormat = i;
        });
    }
    for (int i = 0; i < 2; ++i) {
        connect(RadioGroup1Items[i], &QRadioButton::toggled, this, [this, i](bool on) {
            if (!on)
                return;
            CurrentSettings().phoneConnection = i;
            RadioGroup1Click();
        });
    }
}

void TSettingsForm::SetLanguageEngine(TLanguageEngine* engine)
{
    engine_ = engine;
    LangManClient1->SetEngine(engine);
    LangFlagsCombo1->SetEngine(engine);
}

// Item 1 checked means SIP server; any other state counts as 0.
int TSettingsForm::RadioGroup1ItemIndex() const
{
    return RadioGroup1Items[1]->isChecked() ? 1 : 0;
}

// Any index other than 1 selects peer-to-peer.
void TSettingsForm::SetRadioGroup1ItemIndex(int index)
{
    RadioGroup1Items[index == 1 ? 1 : 0]->setChecked(true);
}

// If no language engine has been set by the time the timer fires, the dialog is not translated
// here.
void TSettingsForm::Timer1Timer()
{
    Timer1->stop();
    if (engine_)
        engine_->Translate(Language());
}

void TSettingsForm::RadioGroup1Click()
{
    // The six SIP fields can only be edited in SIP-server mode, but their values stay in the
    // settings in either mode.
    const bool server = RadioGroup1ItemIndex() == 1;
    for (QLineEdit* e : {SipServerAdressText, SipProxyAdressText, MyIdentityText, MyPasswordText, AuthIDText,
                         CallPrefixText})
        e->setEnabled(server);
}

void TSettingsForm::CheckBoxClick()
{
    // Each switch is usable only while the one before it is on, and clearing one clears those
    // after it. With 2 off and 3 and 4 on in the file, 3 is cleared, then 4, and both stations are
    // written as off.
    if (CheckBox2->isChecked()) {
        CheckBox3->setEnabled(true);
    } else {
        CheckBox3->setChecked(false);
        CheckBox3->setEnabled(false);
    }
    if (CheckBox3->isChecked()) {
        CheckBox4->setEnabled(true);
    } else {
        CheckBox4->setChecked(false);
        CheckBox4->setEnabled(false);
    }
    const bool on[4] = {true, CheckBox2->isChecked(), CheckBox3->isChecked(), CheckBox4->isChecked()};
    // The program uses what the dialog shows, also when the file enabled a station the chain rules out.
    for (int i = 1; i < 4; ++i)
        CurrentSettings().station[i].enabled = on[i];
    // The first station's row is never disabled; rows 2 to 4 follow their switches.
    for (int i = 1; i < 4; ++i) {
        DoorPhoneIPText[i]->setEnabled(on[i]);
        DoorPhoneVideoPortText[i]->setEnabled(on[i]);
        DoorPhoneUserNameText[i]->setEnabled(on[i]);
        DoorPhonePasswordText[i]->setEnabled(on[i]);
        VideoSourceButton[i]->setEnabled(on[i]);
    }
}

void TSettingsForm::AskVideoSource(int station)
{
    bool ok = false;
    // The button's text serves as the title and the hidden label's text as the prompt, with the
    // current URL offered for editing.
    const QString url =
        QInputDialog::getText(this, VideoSourceButton[station]->text(), VideoSourcePromptLabel->text(),
                              QLineEdit::Normal, CurrentSettings().station[station].videoSource, &ok);
    // Cancelling leaves the source as it was, while an empty answer clears it back to the door
    // station's own video.
    if (!ok)
        return;
    // Spaces at either end are cut off before the URL is stored.
    CurrentSettings().station[station].videoSource = url.trimmed();
    ShowVideoSource(station, CurrentSettings().station[station].videoSource);
}

// The button says whether a camera is set: its URL is its tooltip, the label is bold.
void TSettingsForm::ShowVideoSource(int station, const QString& url)
{
    // An empty URL leaves no tooltip and a normal font.
    VideoSourceButton[station]->setToolTip(url);
    QFont font = VideoSourceButton[station]->font();
    font.setBold(!url.isEmpty());
    VideoSourceButton[station]->setFont(font);
}

void TSettingsForm::Button1Click()
{
    // The button does nothing while no e-mail dialog is set.
    if (!Email)
        return;
    Email->SetLogFilePath(LogFilePath());
    Email->exec();
}

void TSettingsForm::Button2Click()
{
    QelSettings& s = CurrentSettings();
    const QString path = IniPath + QStringLiteral("/QELPanel.ini");
    QString error;
    // The file gets the engine's current language, or the program's language when no engine is
    // set.
    const bool saved = SaveSettings(path, s, engine_ ? engine_->CurrentLanguage() : Language(), &error);
    {
        // The save may have put the default folders into empty folder fields.
        const QSignalBlocker a(AVIDirectory), j(JPGDirectory);
        // The blockers keep this refresh from firing textChanged, which would only write the same
        // text back.
        AVIDirectory->setText(s.aviDirectory);
        JPGDirectory->setText(s.jpgDirectory);
    }
    if (!saved) {
        // The file keeps its old contents; the dialog stays open with what the operator typed.
        const QString line = QStringLiteral("ERROR save settings to \"") + path + QLatin1Char('"');
        // The log function is used when it is set; otherwise the line goes to the log file
        // directly.
        if (Log)
            Log(line);
        else
            LogToFile(line);
        if (ShowSaveError)
            ShowSaveError(QStringLiteral("The settings could not be saved to\n%1\n\n%2").arg(path, error));
        return;
    }
    // The autostart entry follows the setting only after a successful save. If it fails, that is
    // reported but the dialog still closes.
    SyncAutostart(s.startAtLogin);
    accept();
}

void TSettingsForm::SyncAutostart(bool on)
{
    QString error;
    const QString entry = autostart::EntryPath();
    // Apply writes or removes the entry for this program's own executable path.
    const bool done = autostart::Apply(on, QCoreApplication::applicationFilePath(), &error);
    const QString line = !done ? QStringLiteral("ERROR autostart entry %1: %2").arg(entry, error)
                         : on  ? QStringLiteral("Autostart entry written: %1").arg(entry)
                               : QStringLiteral("Autostart entry removed: %1").arg(entry);
    if (Log)
        Log(line);
    else
        LogToFile(line);
    // A success is only logged; a failure is also shown to the operator.
    if (!done && ShowSaveError)
        ShowSaveError(QStringLiteral("The program could not be set to start at login:\n%1").arg(error));
}

void TSettingsForm::Button3Click()
{
    // Restores the snapshot taken when the dialog was shown, which drops every edit made since,
    // and refills the fields from it.
    CurrentSettings() = RSettings;
    LoadFields();
    reject();
}

void TSettingsForm::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, such as restoring a minimised dialog. Only
    // a show started by the program takes a new snapshot, so edits already made are not captured
    // as the state that Cancel restores.
    if (!event->spontaneous())
        FormShow();
}

void TSettingsForm::FormShow()
{
    // This is the snapshot that Cancel and Escape restore.
    RSettings = CurrentSettings();
    // Runs the chain rules again on every show, so the enabled rows match the switches as they are
    // now.
    CheckBoxClick();
    // The passwords are masked again each time the dialog opens.
    ShowPasswords->setChecked(false);
    // Focus goes to Cancel, which is also the default button.
    Button3->setFocus();
}

void TSettingsForm::keyPressEvent(QKeyEvent* event)
{
    // Escape cancels like the "Cancel" button; the window's close box only closes.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // QDialog's own Escape handling would only reject and keep the edits already written into
        // CurrentSettings; Button3Click restores the snapshot first.
        Button3Click();
        return;
    }
    // Other keys, and Escape with modifiers, get the dialog's normal handling.
    QDialog::keyPressEvent(event);
}
