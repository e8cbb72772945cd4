// SPDX-License-Identifier: GPL-3.0-or-later
// The language engine, its files, the lexicon, the window clients and the language box.
#include "app/HistoryWindow.h"
#include "app/LocalisationClient.h"
#include "app/LocalisationModule.h"
#include "app/MainWindow.h"
#include "app/SettingsForm.h"
#include "app/SipDesk.h"
#include "base/Lexicon.h"
#include "base/LocalisationFile.h"
#include "history/HistoryModel.h"

#include "tests/common/TestSupport.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

const QString kShipped = testsupport::SourceDir() + "/LANGS";

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QString textOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    return {};
}

// The controls whose text needs more room than the control has.
QStringList overflowing(QWidget* window, const QStringList& keys)
{
    QStringList out;
    for (const QString& key : keys) {
        auto* w = window->findChild<QWidget*>(key);
        // A control that is never shown (the main window's maximise button) has nothing to fit.
        if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            continue;
        int need = 0;
        if (auto* l = qobject_cast<QLabel*>(w))
            need = l->fontMetrics().horizontalAdvance(l->text());
        else if (auto* g = qobject_cast<QGroupBox*>(w))
            need = g->fontMetrics().horizontalAdvance(g->title()) + 16;
        else
            need = w->sizeHint().width();
        if (need > w->width())
            out << QString("%1 \"%2\" needs %3 px, has %4").arg(key, textOf(w)).arg(need).arg(w->width());
    }
    return out;
}

class LocalisationTest : public ::testing::Test
{
protected:
    void TearDown() override { CurrentSettings() = QelSettings(); }
    testsupport::ScopedDataDirs dirs;
    QStringList logLines;
    LogFn log = [this](const QString& l) { logLines << l; };
};

TEST_F(LocalisationTest, ShippedFilesAreCompleteAndLoadWithoutComplaint)
{
    TDataModule1 module(log, nullptr, {kShipped});
    TLanguageEngine& engine = *module.LangManEngine1;
    EXPECT_EQ(engine.AvailableLanguages(), QStringList({"EN", "CZ", "DE"}));
    EXPECT_TRUE(logLines.isEmpty()) << logLines.join("\n").toStdString();
    EXPECT_EQ(engine.LanguageTitle("CZ"), QString::fromUtf8("Čeština"));
    EXPECT_EQ(engine.LanguageTitle("DE"), "Deutsch");

    TForm2 form2(nullptr, false);
    TSettingsForm settings;
    const QStringList windowKeys = form2.LangManClient1->Keys();
    const QStringList dialogKeys = settings.LangManClient1->Keys();
    EXPECT_TRUE(windowKeys.contains("SipModeLabel"));
    EXPECT_EQ(dialogKeys.size(), 46) << dialogKeys.join(",").toStdString();
    for (const QString lang : {"CZ", "DE"}) {
        QString error;
        const std::optional<LanguageFile> file = ReadLanguageFile(kShipped + "/" + lang + ".lng", &error);
        ASSERT_TRUE(file) << error.toStdString();
        for (const QString& key : windowKeys)
            EXPECT_TRUE(file->hasText("Form2", key)) << lang.toStdString() << " Form2 " << key.toStdString();
        for (const QString& key : dialogKeys)
            EXPECT_TRUE(file->hasText("SettingsForm", key)) << lang.toStdString() << " " << key.toStdString();
        for (int i = 0; i < TLexicon::kItemCount; ++i) {
            ASSERT_TRUE(file->hasText("Lexicon", QString::number(i))) << lang.toStdString() << " item " << i;
            EXPECT_NE(file->text("Lexicon", QString::number(i)), TLexicon::DesignItem(i));
        }
        // The joined port-conflict message keeps its blanks.
        EXPECT_TRUE(file->text("Lexicon", "2").endsWith(' '));
        EXPECT_TRUE(file->text("Lexicon", "3").startsWith(' '));
    }
    const QImage cz = engine.Flag("CZ"), de = engine.Flag("DE"), en = engine.Flag("EN");
    EXPECT_EQ(cz.size(), QSize(24, 16));
    EXPECT_EQ(QColor(cz.pixel(20, 2)), QColor(Qt::white));
    EXPECT_EQ(QColor(cz.pixel(20, 13)), QColor(0xD7, 0x14, 0x1A));
    EXPECT_EQ(QColor(de.pixel(12, 1)), QColor(Qt::black));
    EXPECT_EQ(QColor(de.pixel(12, 14)), QColor(0xFF, 0xCE, 0x00));
    EXPECT_EQ(QColor(en.pixel(6, 1)), QColor(0x01, 0x21, 0x69));
}

TEST_F(LocalisationTest, TranslateSwitchesBothWindowsAtOnceAndTheLexicon)
{
    TForm2 form2(nullptr, false);
    TSettingsForm settings;
    TDataModule1 module(log, nullptr, {kShipped});
    TLanguageEngine& engine = *module.LangManEngine1;
    form2.LangManClient1->SetEngine(&engine);
    settings.SetLanguageEngine(&engine);
    QSignalSpy windowSpy(&form2, &TForm2::languageChanged);

    EXPECT_EQ(LexiconItem(5), "SIP Server Mode");
    EXPECT_EQ(engine.Translate("cz"), "CZ");
    EXPECT_EQ(engine.CurrentLanguage(), "CZ");
    EXPECT_EQ(windowSpy.count(), 1);
    EXPECT_EQ(form2.SipModeLabel->text(), QString::fromUtf8("Režim peer-to-peer"));
    EXPECT_EQ(settings.Button3->text(), QString::fromUtf8("Zrušit"));
    EXPECT_EQ(settings.RadioGroup1->title(), QString::fromUtf8(" Připojení telefonu "));
    EXPECT_EQ(settings.CheckBox2->text(), "");
    EXPECT_EQ(LexiconItem(0), QString::fromUtf8("Log byl úspěšně odeslán"));
    EXPECT_EQ(
        LexiconItem(2) + "linphonec" + LexiconItem(3),
        QString::fromUtf8("Nelze spustit přenos UDP na portu 5060 (hlas). Port blokuje program: linphonec "
                          "Ukončete prosím tento program."));

    EXPECT_EQ(engine.Translate("XX"), "CZ") << "an unknown language keeps the current one";
    EXPECT_EQ(engine.Translate("DE"), "DE");
    EXPECT_EQ(settings.findChild<QLabel*>("UserName2Label")->text(), "Benutzername:");
    EXPECT_EQ(LexiconItem(6), "Peer-to-Peer-Modus");

    // A text the program set itself is the program's; the SIP mode label, once the mode check has filled it,
    // follows the language with the mode's lexicon item.
    settings.Button2->setText("Custom");
    form2.Sip->SipMode = true;
    form2.SipModeLabel->setText(LexiconItem(5));
    EXPECT_EQ(form2.SipModeLabel->text(), "SIP-Server-Modus");
    engine.Translate("CZ");
    EXPECT_EQ(form2.SipModeLabel->text(), QString::fromUtf8("Režim SIP serveru"));
    EXPECT_EQ(settings.Button2->text(), "Custom");
    engine.Translate("EN");
    EXPECT_EQ(form2.SipModeLabel->text(), "SIP Server Mode");
    EXPECT_EQ(settings.Button3->text(), "Cancel");
    EXPECT_EQ(settings.findChild<QLabel*>("VideoPort4Label")->text(), " Video Port:");
    EXPECT_EQ(LexiconItem(1), "Log not send, check your internet connection");
    EXPECT_EQ(LexiconItem(7), "");
}

TEST_F(LocalisationTest, EveryTranslatedTextFitsItsControl)
{
    TForm2 form2(nullptr, false);
    TSettingsForm settings;
    TDataModule1 module(log, nullptr, {kShipped});
    form2.LangManClient1->SetEngine(module.LangManEngine1);
    settings.SetLanguageEngine(module.LangManEngine1);
    for (const QString lang : {"EN", "CZ", "DE"}) {
        ASSERT_EQ(module.LangManEngine1->Translate(lang), lang);
        const QStringList bad = overflowing(&settings, settings.LangManClient1->Keys()) +
                                overflowing(&form2, form2.LangManClient1->Keys());
        EXPECT_TRUE(bad.isEmpty()) << lang.toStdString() << ":\n" << bad.join("\n").toStdString();
        // The language box shows the flag and the whole name of every language.
        TLangFlagsCombo* box = settings.LangFlagsCombo1;
        EXPECT_LE(box->sizeHint().width(), box->width()) << lang.toStdString();
        for (int item : {5, 6}) {
            form2.SipModeLabel->setText(LexiconItem(item));
            EXPECT_TRUE(overflowing(&form2, {"SipModeLabel"}).isEmpty())
                << lang.toStdString() << " item " << item;
        }
        form2.SipModeLabel->setText(
            module.LangManEngine1->Text("Form2", "SipModeLabel", "Peer-To-Peer Mode"));
    }
}

TEST(LanguageFileFlag, IsAlwaysAFileBesideTheLanguageFile)
{
    const QString lng = "/opt/qelpanel/LANGS/XX.lng";
    const struct
    {
        QByteArray flag;
        QString path;
    } cases[] = {
        {"XX.png", "/opt/qelpanel/LANGS/XX.png"},
        {"../../etc/XX.png", "/opt/qelpanel/LANGS/XX.png"},
        {"x/:g", "/opt/qelpanel/LANGS/:g"}, // found by the fuzzer: once a Qt resource path
        {":/flag.png", "/opt/qelpanel/LANGS/flag.png"},
        {"..", ""},
        {"a/.", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        QString error;
        const auto file =
            ParseLanguageFile("QEL_LANGUAGE_FILE 1\n[Language]\nName=XX\nFlag=" + c.flag + "\n", lng, &error);
        ASSERT_TRUE(file.has_value()) << error.toStdString();
        EXPECT_EQ(file->flagPath, c.path) << c.flag.constData();
    }
}

TEST_F(LocalisationTest, MalformedFilesAreSkippedWithOneLogLineEach)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    writeFile(d + "/nosig.lng", "[Language]\nName=NS\n");
    writeFile(d + "/badline.lng",
              "QEL_LANGUAGE_FILE 1\n[Language]\nName=BL\n[Lexicon]\nthis line has no equals\n");
    writeFile(d + "/utf.lng", "QEL_LANGUAGE_FILE 1\n[Language]\nName=UT\n[Lexicon]\n0=\xC3\x28\n");
    writeFile(d + "/noname.lng", "QEL_LANGUAGE_FILE 1\n[Lexicon]\n0=x\n");
    writeFile(d + "/badname.lng", "QEL_LANGUAGE_FILE 1\n[Language]\nName=A B\n");
    writeFile(d + "/outside.lng", "QEL_LANGUAGE_FILE 1\n0=x\n[Language]\nName=OS\n");
    writeFile(d + "/section.lng", "QEL_LANGUAGE_FILE 1\n[Language\nName=SE\n");
    writeFile(d + "/binary.lng", QByteArray("QEL_\0\x01\x02", 7));
    writeFile(d + "/huge.lng",
              "QEL_LANGUAGE_FILE 1\n;" + QByteArray(300 * 1024, 'x') + "\n[Language]\nName=HU\n");
    writeFile(d + "/empty.lng", "");
    writeFile(d + "/notes.txt", "not a language file");
    // A good file next to them, with a flag that is missing and a BOM and CR LF lines.
    writeFile(d + "/xx.lng", "\xEF\xBB\xBFQEL_LANGUAGE_FILE 1\r\n[language]\r\nname=XX\r\nFlag=../XX.png\r\n"
                             "[settingsform]\r\nbutton2 = \"  Keep  \" \r\n[Lexicon]\r\n5=Server\r\n");
    TLanguageEngine engine({d}, log);
    EXPECT_EQ(engine.AvailableLanguages(), QStringList({"EN", "XX"}));
    const QStringList bad = {"nosig",   "badline", "utf",    "noname", "badname",
                             "outside", "section", "binary", "huge",   "empty"};
    EXPECT_EQ(logLines.size(), bad.size()) << logLines.join("\n").toStdString();
    for (const QString& name : bad) {
        const auto hits = logLines.filter("/" + name + ".lng: ");
        ASSERT_EQ(hits.size(), 1) << name.toStdString();
        EXPECT_TRUE(hits[0].startsWith("LANGUAGE: skipped " + d + "/")) << hits[0].toStdString();
    }
    EXPECT_EQ(logLines.filter("badline.lng: line 5").size(), 1) << logLines.join("\n").toStdString();
    engine.Translate("XX");
    EXPECT_EQ(engine.Text("SettingsForm", "Button2", "Save"), "  Keep  ");
    EXPECT_EQ(engine.Text("SettingsForm", "Button3", "Cancel"), "Cancel");
    EXPECT_EQ(engine.Text("Lexicon", "5", "SIP Server Mode"), "Server");
    EXPECT_EQ(engine.Flag("XX").size(), QSize(24, 16));
}

TEST_F(LocalisationTest, EarlierFolderWinsAndMissingFoldersLeaveEnglishOnly)
{
    QTemporaryDir first;
    writeFile(first.path() + "/cz.lng", "QEL_X\n[Language]\nName=CZ\nTitle=Mine\n");
    TLanguageEngine engine({first.path(), kShipped, kShipped}, log);
    EXPECT_EQ(engine.AvailableLanguages(), QStringList({"EN", "CZ", "DE"}));
    EXPECT_EQ(engine.LanguageTitle("CZ"), "Mine");
    EXPECT_TRUE(logLines.isEmpty());

    TLanguageEngine none({first.path() + "/missing"}, log);
    EXPECT_EQ(none.AvailableLanguages(), QStringList({"EN"}));
    EXPECT_EQ(none.Translate("CZ"), "EN");
    TLangFlagsCombo combo;
    combo.SetEngine(&none);
    EXPECT_EQ(combo.count(), 1);
    EXPECT_EQ(combo.currentText(), "EN");
}

TEST_F(LocalisationTest, LanguageBoxSwitchesAtOnceAndFollowsTheEngine)
{
    TForm2 form2(nullptr, false);
    TSettingsForm settings;
    TDataModule1 module(log, nullptr, {kShipped});
    form2.LangManClient1->SetEngine(module.LangManEngine1);
    settings.SetLanguageEngine(module.LangManEngine1);
    TLangFlagsCombo* box = settings.LangFlagsCombo1;
    ASSERT_EQ(box->count(), 3);
    EXPECT_EQ(box->currentText(), "EN");
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(box->itemIcon(i).isNull());
    settings.show();
    box->setCurrentIndex(2);
    Q_EMIT box->activated(2);
    EXPECT_EQ(module.LangManEngine1->CurrentLanguage(), "DE");
    EXPECT_EQ(settings.Button2->text(), "Speichern");
    EXPECT_EQ(form2.SipModeLabel->text(), "Peer-to-Peer-Modus");
    // Cancel puts the fields back but not the language.
    settings.Button3->click();
    EXPECT_EQ(module.LangManEngine1->CurrentLanguage(), "DE");
    EXPECT_EQ(settings.Language(), "EN");
    module.LangManEngine1->Translate("CZ");
    EXPECT_EQ(box->currentText(), "CZ");
}

TEST_F(LocalisationTest, SavedLanguageComesBackOneSecondAfterTheDialogIsCreated)
{
    {
        TSettingsForm settings;
        TDataModule1 module(log, nullptr, {kShipped});
        settings.SetLanguageEngine(module.LangManEngine1);
        settings.show();
        module.LangManEngine1->Translate("CZ");
        settings.Button2->click();
    }
    EXPECT_TRUE(testsupport::ReadFile(dirs.dataDir() + "/QELPanel.ini").contains("Language=CZ\r\n"));

    // The next start: the dialog loads the file, the data module comes after it.
    QElapsedTimer clock;
    clock.start();
    TSettingsForm settings;
    TDataModule1 module(log, nullptr, {kShipped});
    settings.SetLanguageEngine(module.LangManEngine1);
    EXPECT_EQ(module.LangManEngine1->CurrentLanguage(), "EN");
    ASSERT_TRUE(testsupport::WaitFor([&] { return module.LangManEngine1->CurrentLanguage() == "CZ"; }, 5000));
    EXPECT_GE(clock.elapsed(), 950);
    EXPECT_FALSE(settings.Timer1->isActive());
    EXPECT_EQ(settings.Button2->text(), QString::fromUtf8("Uložit"));
}

} // namespace

// Every text the history window shows (title, filters, buttons, columns, events, outcomes, messages) is in
// every shipped language.
TEST(HistoryWindowTexts, EveryTextIsTranslated)
{
    QTemporaryDir dir;
    QStringList keys;
    THistoryWindow window(dir.filePath("none.sqlite"),
                          [&keys](const QString& key, const QString& english) {
                              keys << key;
                              return english;
                          },
                          {});
    window.Retranslate();
    for (int c = 0; c < THistoryModel::kColumns; ++c)
        window.Model()->headerData(c, Qt::Horizontal);
    // The messages of the viewer, the lock not confirmed and the play/pause button's other text.
    keys << "NoFile"
         << "FileGone"
         << "CannotRead"
         << "BadFrame"
         << "ExportFailed"
         << "NotConfirmed"
         << "PauseButton"
         << "SharedOnline"
         << "SharedOffline"
         << "HistoryUnreadable"
         << "Opening"
         << "NotOpened"
         << "EvidenceFolder"
         << "EvidenceNoRows"
         << "EvidenceExporting"
         << "EvidenceExported"
         << "EvidenceFaults"
         << "ChangedSinceRecorded";
    keys.removeDuplicates();
    EXPECT_GE(keys.size(), 35) << keys.join(",").toStdString();
    EXPECT_EQ(window.windowTitle(), "History");
    for (const QString lang : {"CZ", "DE"}) {
        QString error;
        const std::optional<LanguageFile> file = ReadLanguageFile(kShipped + "/" + lang + ".lng", &error);
        ASSERT_TRUE(file) << error.toStdString();
        for (const QString& key : keys)
            EXPECT_TRUE(file->hasText("HistoryWindow", key))
                << lang.toStdString() << " " << key.toStdString();
    }
}
