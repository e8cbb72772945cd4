// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

#include "app/Localisation.h"
#include "base/Settings.h"

#include <QDialog>
#include <QPointer>

#include <array>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QRadioButton;
class QSpinBox;
class QTimer;
class TEmail;
class TLangFlagsCombo;
class TLanguageClient;

// The settings dialog. Its controls are bound to CurrentSettings(): the settings file is loaded into them
// when the dialog is created, and every edit reaches the settings object at once, so whoever reads the
// settings sees what the dialog holds.
class TSettingsForm : public QDialog
{
    Q_OBJECT
public:
    explicit TSettingsForm(QWidget* parent = nullptr);

    // The language client and the language box follow this engine (the data module comes after the dialog).
    void SetLanguageEngine(TLanguageEngine* engine);

    // The language switched on one second after creation; the language key of the settings.
    QString Language() const { return CurrentSettings().language; }
    int RadioGroup1ItemIndex() const;
    void SetRadioGroup1ItemIndex(int index);

    // Puts the values of CurrentSettings() into the controls, then runs the enabling rules.
    void LoadFields();

    void Timer1Timer();
    void RadioGroup1Click();
    void CheckBoxClick();
    void SyncAutostart(bool on);
    void Button1Click(); // "Send LOG file"
    void Button2Click(); // "Save"
    void Button3Click(); // "Cancel"

    RecSettings RSettings;
    QString IniPath;
    QPointer<TEmail> Email;
    // The program's log (the main window's onLog); unset: lines go to the log file only.
    std::function<void(const QString&)> Log;
    // Tells the operator that the settings could not be saved (a message box; replaceable in tests).
    std::function<void(const QString& text)> ShowSaveError;

    std::array<QLineEdit*, 4> DoorPhoneIPText{};
    std::array<QLineEdit*, 4> DoorPhoneVideoPortText{};
    std::array<QLineEdit*, 4> DoorPhoneUserNameText{};
    std::array<QLineEdit*, 4> DoorPhonePasswordText{};
    // Each station's camera URL (VideoSourceN), asked in a small dialog from the button at the row's end;
    // the hidden label holds the dialog's localised prompt.
    std::array<QToolButton*, 4> VideoSourceButton{};
    QLabel* VideoSourcePromptLabel = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QCheckBox* CheckBox3 = nullptr;
    QCheckBox* CheckBox4 = nullptr;
    QGroupBox* RadioGroup1 = nullptr;
    std::array<QRadioButton*, 2> RadioGroup1Items{};
    QCheckBox* PopUpCall = nullptr;
    // "Start when I log in": Save writes or removes the autostart entry (base/Autostart.h).
    QCheckBox* StartAtLogin = nullptr;
    QCheckBox* SaveToAVI = nullptr;
    QLineEdit* AVIDirectory = nullptr;
    QCheckBox* SaveToJPG = nullptr;
    QLineEdit* JPGDirectory = nullptr;
    // Recording format (RecordFormat): item 0 classic, item 1 the station's JPEG pictures.
    QGroupBox* RecordFormatGroup = nullptr;
    std::array<QRadioButton*, 2> RecordFormatItems{};
    QLineEdit* SipServerAdressText = nullptr;
    QLineEdit* SipProxyAdressText = nullptr;
    QLineEdit* CallPrefixText = nullptr;
    QLineEdit* MyIdentityText = nullptr;
    QLineEdit* MyPasswordText = nullptr;
    QLineEdit* AuthIDText = nullptr;
    // Unmasks the password fields while checked (never saved; unchecked whenever the dialog opens).
    QCheckBox* ShowPasswords = nullptr;
    // Retention: recordings and snapshots older than so many days, or over so many MiB; 0 keeps all.
    QSpinBox* KeepDays = nullptr;
    QSpinBox* KeepMB = nullptr;
    // A recording in the station's pictures covers a call up to so many minutes (RecordLimitMinutes).
    QSpinBox* RecordLimit = nullptr;
    // Where linphonec listens (SipLocalAddress, SipLocalPort); read at linphonec's next start.
    QLineEdit* SipLocalAddressText = nullptr;
    QSpinBox* SipLocalPort = nullptr;
    TLangFlagsCombo* LangFlagsCombo1 = nullptr;
    QPushButton* Button1 = nullptr;
    QPushButton* Button2 = nullptr;
    QPushButton* Button3 = nullptr;
    QTimer* Timer1 = nullptr;
    TLanguageClient* LangManClient1 = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate();
    void FormShow();
    void buildControls();
    void bindControls();
    QLineEdit* makeEdit(const QString& name, const QRect& place);
    QLabel* makeLabel(const QString& name, const QString& text, const QRect& place);
    void AskVideoSource(int station);
    void ShowVideoSource(int station, const QString& url);
    QCheckBox* makeCheckBox(const QString& name, const QString& text, const QRect& place);
    QSpinBox* makeSpinBox(const QString& name, int maximum, const QRect& place);

    QPointer<TLanguageEngine> engine_;
};
