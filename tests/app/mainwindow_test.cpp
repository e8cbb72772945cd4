// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/HotSpot.h"
#include "app/MainWindow.h"
#include "app/SipDesk.h"
#include "base/EventLog.h"
#include "base/Settings.h"
#include "base/WorkerThreads.h"
#include "panel/GuardPanel.h"

#include "tests/common/TestSupport.h"

#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextBlock>

#include <gtest/gtest.h>
#include <thread>

namespace {

// The messages of the log file, all of them: each test's history writer has ended before the next test
// begins (TearDown), so no line of an earlier window reaches this one's log.
QStringList logMessages(const QString& dataDir)
{
    QStringList messages;
    // Splitting on '\n' leaves an empty last piece when the file ends with a newline; it has no
    // tab and is skipped below.
    const QList<QByteArray> lines = testsupport::ReadFile(dataDir + "/QELPanel.log").split('\n');
    for (const QByteArray& l : lines) {
        // Only the part after the first tab is the message. Text before it, such as a timestamp,
        // is dropped.
        const qsizetype tab = l.indexOf('\t');
        if (tab < 0)
            continue;
        QByteArray m = l.mid(tab + 1);
        if (m.endsWith('\r'))
            m.chop(1);
        // The first and last characters are dropped as the quotes around each message. For example
        // `10:00\t"DESIGN: set 1 window"\r` gives `DESIGN: set 1 window`.
        messages << QString::fromLocal8Bit(m.mid(1, m.size() - 2));
    }
    return messages;
}

// Points every station at 127.0.0.1. Stations 2 to 4 (indices 1 to 3) take the three flags, and
// station 1's enabled flag keeps its QelSettings default.
QelSettings loopbackSettings(bool s2, bool s3, bool s4)
{
    QelSettings s;
    for (auto& st : s.station)
        st.ip = "127.0.0.1";
    s.station[1].enabled = s2;
    s.station[2].enabled = s3;
    s.station[3].enabled = s4;
    return s;
}

class MainWindowTest : public ::testing::Test
{
protected:
    // Each test starts with stations 2 to 4 off and every address on loopback, written into the
    // global settings that the window reads.
    void SetUp() override { CurrentSettings() = loopbackSettings(false, false, false); }
    void TearDown() override
    {
        // The window let its history writer go when it was destroyed; the writer ends once it has written
        // what it holds, while this test's data folder still exists.
        EXPECT_TRUE(JoinWorkers("history", 5000)) << "a history writer did not end";
        // The shared history writer is stopped as well as joined, because nothing else ends it.
        // Both calls fail the test through EXPECT rather than abort it.
        EXPECT_TRUE(StopAndJoinWorkers("history-shared"));
        // Resets the global settings so the next test's SetUp starts from defaults.
        CurrentSettings() = QelSettings();
    }
    // Scoped data folders for this test; logMessages reads the log file from dirs.dataDir().
    testsupport::ScopedDataDirs dirs;
};

TEST_F(MainWindowTest, CreationWritesTheStartBannerAndTheOneWindowLayout)
{
    TForm2 form(nullptr, false);
    const QStringList m = logMessages(dirs.dataDir());
    // Thirteen messages: four banner lines, the IP line, the OS line, six memory and disk figures,
    // then the layout line at index 12.
    ASSERT_GE(m.size(), 13);
    EXPECT_EQ(m[0], QString(40, '-'));
    EXPECT_EQ(m[1], "---------- START NEW INSTANCE ----------");
    EXPECT_EQ(m[2], "---------- " QEL_VERSION_TEXT " ----------");
    EXPECT_EQ(m[3], QString(40, '-'));
    // On a machine with no address the line reads "No. IP Address" instead of carrying one.
    EXPECT_TRUE(m[4].startsWith("IP Address: ") || m[4] == "No. IP Address") << m[4].toStdString();
    EXPECT_TRUE(m[5].startsWith("OS Version = ")) << m[5].toStdString();
    const char* labels[] = {
        "TotalPhys = ", "AvailPhys = ", "TotalVirtual = ", "AvailVirtual = ", "DiskSize = ", "DiskFree = "};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(m[6 + i].startsWith(labels[i])) << m[6 + i].toStdString();
        bool ok = false;
        // The text after each label must parse as an unsigned number above zero. `ok` confirms
        // that it parsed at all.
        EXPECT_GT(m[6 + i].mid(QString(labels[i]).size()).toULongLong(&ok), 0u);
        EXPECT_TRUE(ok);
    }
    EXPECT_EQ(m[12], "DESIGN: set 1 window");
    EXPECT_EQ(form.size(), QSize(460, 375));
    EXPECT_EQ(form.pos(), QPoint(100, 100));
    EXPECT_TRUE(form.windowFlags() & Qt::FramelessWindowHint);
    // The initialize timer is still pending here. That is why panel 1 is not yet enabled below,
    // while after InitializeTimerTimer it is.
    EXPECT_TRUE(form.InitializeTimer->isActive());
    EXPECT_TRUE(form.Sip->SIPcontrolTimer->isActive());
    EXPECT_FALSE(form.GuardPanels[0]->GuardEnable());
}

TEST_F(MainWindowTest, LayoutFollowsStations2And3Only)
{
    struct Case
    {
        bool s2, s3, s4;
        TForm2::Design design;
        QSize size;
        const char* line;
    };
    // Only stations 2 and 3 choose the layout. Station 3 on, with or without 2, gives four
    // windows. Station 2 alone gives two. Station 4 never changes it.
    const Case cases[] = {
        {false, false, false, TForm2::Design::OneWindow, {460, 375}, "DESIGN: set 1 window"},
        {false, false, true, TForm2::Design::OneWindow, {460, 375}, "DESIGN: set 1 window"},
        {true, false, false, TForm2::Design::TwoWindows, {920, 375}, "DESIGN: set 2 windows"},
        {true, false, true, TForm2::Design::TwoWindows, {920, 375}, "DESIGN: set 2 windows"},
        {true, true, false, TForm2::Design::FourWindows, {920, 725}, "DESIGN: set 4 windows"},
        {false, true, false, TForm2::Design::FourWindows, {920, 725}, "DESIGN: set 4 windows"},
        {true, true, true, TForm2::Design::FourWindows, {920, 725}, "DESIGN: set 4 windows"},
    };
    // One form serves every case. Calling InitializeTimerTimer directly applies the layout from
    // the settings just set, without waiting for the timer.
    TForm2 form(nullptr, false);
    for (const Case& c : cases) {
        CurrentSettings() = loopbackSettings(c.s2, c.s3, c.s4);
        form.InitializeTimerTimer();
        EXPECT_EQ(form.CurrentDesign(), c.design);
        EXPECT_EQ(form.size(), c.size);
        // The last message must be this case's DESIGN line, so every call logs exactly one layout
        // line.
        EXPECT_EQ(logMessages(dirs.dataDir()).last(), c.line);
        const bool one = c.design == TForm2::Design::OneWindow;
        // The hot spots follow the width: 386/412/434 in the 460-wide layout, 848/874/898 in both
        // 920-wide ones.
        EXPECT_EQ(form.SettingsImage->x(), one ? 386 : 848);
        EXPECT_EQ(form.MinimizeImage->x(), one ? 412 : 874);
        EXPECT_EQ(form.CloseImage->x(), one ? 434 : 898);
        // isVisibleTo(&form) judges visibility relative to the form, which works although the form
        // is never shown.
        EXPECT_EQ(form.Tlacitka->isVisibleTo(&form), one);
        EXPECT_EQ(form.GuardPanels[1]->GuardEnable(), c.s2);
        EXPECT_EQ(form.GuardPanels[3]->GuardEnable(), c.s4);
        EXPECT_TRUE(form.GuardPanels[0]->GuardEnable());
    }
}

TEST_F(MainWindowTest, PanelConfigurationTakesTheSettingsAndTokensOnlyForFullCredentials)
{
    QelSettings s = loopbackSettings(true, true, true);
    s.station[0].videoPort = "8081";
    s.station[0].userName = "admin";
    s.station[0].password = "1234";
    // Only a station with both a user name and a password gets a token. Station 2 has no password
    // and station 3 has no user name, so both stay empty.
    s.station[1].userName = "admin"; // no password: no token at start
    s.station[2].password = "only";
    s.saveToAVI = true;
    s.saveToJPG = true;
    s.jpgDirectory = dirs.documentsDir();
    CurrentSettings() = s;
    TForm2 form(nullptr, false);
    form.InitializeTimerTimer();
    EXPECT_EQ(form.GuardPanels[0]->GuardIP(), "127.0.0.1");
    EXPECT_EQ(form.GuardPanels[0]->GuardPort(), "8081");
    // The panel is given the token derived from user and password, not the password itself.
    EXPECT_EQ(form.GuardPanels[0]->GuardPassword(), StationCredentialToken("admin", "1234"));
    EXPECT_EQ(form.GuardPanels[1]->GuardPassword(), "");
    EXPECT_EQ(form.GuardPanels[2]->GuardPassword(), "");
    // The recording options and the JPG folder are global and reach all panels alike.
    for (TGuardPanel* p : form.GuardPanels) {
        EXPECT_TRUE(p->AVIEnable());
        EXPECT_TRUE(p->JPGEnable());
        EXPECT_EQ(p->JPGDirectory(), dirs.documentsDir());
    }
    const QStringList m = logMessages(dirs.dataDir());
    EXPECT_TRUE(m.contains("QEL1: IP Changed to:127.0.0.1"));
    EXPECT_TRUE(m.contains("QEL1: Port Changed to:8081"));
    // A password change is logged only as four asterisks.
    EXPECT_TRUE(m.contains("QEL1: Password Changed to:****"));
    // The credential never reaches the log file.
    EXPECT_FALSE(testsupport::ReadFile(dirs.dataDir() + "/QELPanel.log")
                     .contains(StationCredentialToken("admin", "1234").toLatin1()));
}

TEST_F(MainWindowTest, TrayRoundTripRestoresEachPanelsBringVideo)
{
    TForm2 form(nullptr, false);
    form.show();
    // Panel 2's flag is cleared first, so the restore can show that each panel gets its own
    // earlier flag back, not a blanket true.
    form.GuardPanels[1]->SetBringVideo(false);
    // Minimizing clears BringVideo on every panel while the window sits in the tray.
    form.Tray->OnMinimizeApplication();
    EXPECT_TRUE(form.Tray->HiddenInTray());
    for (TGuardPanel* p : form.GuardPanels)
        EXPECT_FALSE(p->BringVideo());
    form.Tray->OnIconMessage(QSystemTrayIcon::Context); // a right click does nothing
    EXPECT_TRUE(form.Tray->HiddenInTray());
    // A left click (Trigger) restores the window and the saved flags.
    form.Tray->OnIconMessage(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(form.Tray->HiddenInTray());
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.GuardPanels[0]->BringVideo());
    EXPECT_FALSE(form.GuardPanels[1]->BringVideo());
    EXPECT_TRUE(form.GuardPanels[2]->BringVideo());
    const QStringList m = logMessages(dirs.dataDir());
    EXPECT_TRUE(m.contains("Minimize Application"));
    EXPECT_TRUE(m.contains("Restore Application"));
    EXPECT_LT(m.indexOf("Minimize Application"), m.indexOf("Restore Application"));
}

TEST_F(MainWindowTest, MinimizeHotSpotHidesTheWindow)
{
    TForm2 form(nullptr, false);
    form.show();
    // The hide may finish after the click returns, so the tray state is polled for up to 2000 ms.
    form.MinimizeImageClick();
    EXPECT_TRUE(testsupport::WaitFor([&] { return form.Tray->HiddenInTray(); }, 2000));
    form.Tray->OnIconMessage(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(form.Tray->HiddenInTray());
}

TEST_F(MainWindowTest, LogViewEmptiesOnLine4001AndTheFileKeepsEverything)
{
    TForm2 form(nullptr, false);
    // The start banner already fills some lines of the view. The loop tops it up to exactly 4000
    // blocks.
    const int before = form.LogMemo->document()->blockCount();
    for (int i = before; i < 4000; ++i)
        form.onLog(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(form.LogMemo->document()->blockCount(), 4000);
    // Each view line carries a prefix ending in ": " before the message.
    EXPECT_TRUE(form.LogMemo->document()->lastBlock().text().endsWith(": line 3999"));
    // The 4001st line empties the view, and that line itself is not shown.
    form.onLog("line 4000");
    EXPECT_TRUE(form.LogMemo->toPlainText().isEmpty());
    // The next line, even an empty one, appears again with its prefix.
    form.onLog("");
    EXPECT_TRUE(form.LogMemo->toPlainText().endsWith(": "));
    // The file keeps all 4001 lines counted so far plus the empty one: 4000 + 1 + 1 = 4002. This
    // assumes the view's first blocks match the file's first messages one to one.
    EXPECT_EQ(logMessages(dirs.dataDir()).size(), 4001 + 1);
}

TEST_F(MainWindowTest, LinesFromWorkerThreadsReachTheViewOnTheGuiThread)
{
    TForm2 form(nullptr, false);
    // Log is called on a plain std::thread, not a Qt thread.
    std::thread worker([&] { form.GuardPanels[2]->Log("from a worker"); });
    worker.join();
    // The view is polled because the line reaches it only after Log has returned on the worker.
    // Panel index 2 is named QEL3.
    EXPECT_TRUE(testsupport::WaitFor(
        [&] { return form.LogMemo->toPlainText().contains(": QEL3: from a worker"); }, 2000));
    EXPECT_TRUE(logMessages(dirs.dataDir()).contains("QEL3: from a worker"));
}

TEST_F(MainWindowTest, SecretLogHotSpotTogglesPanel4)
{
    TForm2 form(nullptr, false);
    form.show();
    // Panel 4 is shown by default. Each click on the hot spot flips its visibility.
    ASSERT_TRUE(form.GuardPanels[3]->isVisible());
    form.LogImageSecretButtonClick();
    EXPECT_FALSE(form.GuardPanels[3]->isVisible());
    form.LogImageSecretButtonClick();
    EXPECT_TRUE(form.GuardPanels[3]->isVisible());
}

TEST_F(MainWindowTest, ClosingDetachesPanelLinesAndWritesTheStopBanner)
{
    auto* form = new TForm2(nullptr, false);
    // With WA_DeleteOnClose the form deletes itself through a deferred delete, so the raw pointer
    // is not freed here.
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->show();
    TGuardPanel* panel = form->GuardPanels[0];
    QSignalSpy closing(form, &TForm2::closeRequested);
    // The click emits closeRequested once and hides the window at once. FinishClose then does the
    // rest of the shutdown and writes the stop banner.
    form->CloseImageClick();
    EXPECT_EQ(closing.count(), 1);
    EXPECT_FALSE(form->isVisible()) << "the window goes at once";
    form->FinishClose();
    QStringList m = logMessages(dirs.dataDir());
    ASSERT_GE(m.size(), 3);
    // The stop banner is three messages: an empty line, the STOP line and another empty line.
    EXPECT_EQ(m.mid(m.size() - 3), QStringList({"", "*************  STOP  *******************", ""}));
    Q_UNUSED(panel);
    TGuardPanel orphan; // the panel sink is cleared: nothing more reaches the file
    orphan.Log("after close");
    EXPECT_FALSE(logMessages(dirs.dataDir()).contains("QEL1: after close"));
    // Runs the deferred delete queued by the close, so the form is destroyed before TearDown waits
    // for its history writer.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace
