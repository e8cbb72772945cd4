// SPDX-License-Identifier: GPL-3.0-or-later
// The program's main window started as a new user would, with four simulated stations on 127.0.0.1:
// how soon every panel shows its station, and how soon a lock click shows the open lock.
#include "app/MainWindow.h"
#include "base/Settings.h"
#include "base/WorkerThreads.h"
#include "tests/common/TestSupport.h"
#include "tests/panel/PanelTestSupport.h"
#include "tests/panel/TestPanel.h"

#include <QElapsedTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

using paneltest::DoorSim;
using testsupport::WaitFor;

// Whether panel p shows station n: both the reachability bit 2 and the event-channel bit 4 of the
// state word are set, entries 0, 2, 3 and 4 of ButtonsShown are visible, the caption is the
// simulator's host name GateN with one space on each side, and lock 1 shows its resting picture.
// Entry 1 is left out, so video need not be running yet.
bool showsStation(TGuardPanel* p, int n)
{
    const QList<bool> shown = ButtonsShown(*p);
    return (p->Station().DeviceState() & (2 | 4)) == (2 | 4) && shown[0] && shown[2] && shown[3] &&
           shown[4] && p->GuardNameLabel->text() == QString(" Gate%1 ").arg(n) &&
           p->Lock1Button->PictureName() == "button_zamek1_maly.png";
}

TEST(FourStations, AllPanelsShowTheirStationsWithinThreeSecondsAndALockClickOpensWithinASecond)
{
    testsupport::ScopedDataDirs dirs;
    // Each simulator listens on its own port and gets its own host name Gate1 to Gate4, so
    // showsStation can tell the panels apart by passing n = i + 1.
    std::array<std::unique_ptr<DoorSim>, 4> sims;
    QelSettings settings;
    for (int i = 0; i < 4; ++i) {
        sims[size_t(i)] = std::make_unique<DoorSim>(QStringList{"--hostname", QString("Gate%1").arg(i + 1)});
        ASSERT_TRUE(sims[size_t(i)]->ready());
        settings.station[size_t(i)].ip = "127.0.0.1";
        settings.station[size_t(i)].videoPort = sims[size_t(i)]->portText();
        settings.station[size_t(i)].enabled = true;
    }
    settings.sipServerAdress = settings.sipProxyAdress = "127.0.0.1";
    settings.jpgDirectory = dirs.documentsDir();
    settings.aviDirectory = dirs.documentsDir();
    // The settings become the program-wide settings before the window below is built. The end of
    // the test puts default settings back.
    CurrentSettings() = settings;
    paneltest::ScopedWavePlayer sound;

    // This is declared outside the block so the time is still in scope once the form is gone. The
    // timer starts before the form is built, so the measured time includes building the window.
    qint64 allShownMs = -1;
    {
        QElapsedTimer sinceStart;
        sinceStart.start();
        TForm2 form;
        form.show();
        // The wait is allowed 6000 ms, twice the 3000 ms limit. A start between 3 and 6 s still
        // gets its time measured and reported by the EXPECT_LE instead of only failing the wait.
        const bool shown = WaitFor(
            [&] {
                for (int i = 0; i < 4; ++i)
                    if (!showsStation(form.GuardPanels[size_t(i)], i + 1))
                        return false;
                return true;
            },
            6000);
        allShownMs = sinceStart.elapsed();
        ASSERT_TRUE(shown);
        EXPECT_LE(allShownMs, 3000);
        // This records the time as a property in the test's result output, next to the printed
        // line.
        RecordProperty("start_to_all_stations_shown_ms", int(allShownMs));
        std::printf("start to all four stations shown: %lld ms\n", static_cast<long long>(allShownMs));

        // Only the first and the fourth panel are clicked. The open picture is waited for up to
        // 2000 ms, but only 1000 ms passes the check.
        for (int i : {0, 3}) {
            TGuardPanel* panel = form.GuardPanels[size_t(i)];
            QElapsedTimer sinceClick;
            sinceClick.start();
            QTest::mouseClick(panel->Lock1Button, Qt::LeftButton);
            ASSERT_TRUE(WaitFor(
                [&] { return panel->Lock1Button->PictureName() == "button_zamek1_maly_otevreny.png"; },
                2000));
            const qint64 ms = sinceClick.elapsed();
            EXPECT_LE(ms, 1000);
            std::printf("lock click to open-lock picture, panel %d: %lld ms\n", i + 1,
                        static_cast<long long>(ms));
            EXPECT_EQ(sims[size_t(i)]->lastRequest("/cgi-bin/remctrl.sh?id=relay1"),
                      "GET /cgi-bin/remctrl.sh?id=relay1 HTTP/1.1\r\n\r\n");
        }
        // The form is closed and destroyed at the end of this block, before every worker is
        // stopped and joined.
        form.close();
    }
    StopAndJoinAllWorkers();
    CurrentSettings() = QelSettings();
}

} // namespace
