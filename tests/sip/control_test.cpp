// TLinphoneControl without a real linphonec: start-up, teardown and leftovers of an earlier run.
#include "sip/LinphoneControl.h"
#include "sip/LinphoneSetup.h"

#include "SipPeers.h"
#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

using testsupport::WaitFor;

namespace {

TEST(LinphoneControlAlone, CommandsBeforeTheStartAndAnEarlyEnd)
{
    testsupport::ScopedDataDirs dirs;
    TLinphoneControl::Options options;
    options.DataFolder = dirs.dataDir();
    auto control = std::make_unique<TLinphoneControl>(options);
    QStringList log;
    control->LogEvent = [&](const QString& s) { log << s; };
    EXPECT_EQ(control->RingTimer->interval(), 35000);
    EXPECT_FALSE(control->RingTimer->isActive());
    EXPECT_EQ(control->TimeBeforeCall(), 25);
    // Nothing runs yet: commands go nowhere, nothing crashes or blocks.
    control->PSendCommandToLinphone("status register");
    control->CallButtonClick();
    EXPECT_TRUE(control->OutCallInProcess());
    EXPECT_TRUE(control->SendCommandToLinphone().isEmpty());
    control.reset(); // within its first 700 ms
    EXPECT_FALSE(QFileInfo::exists(LinphoneHomeFolder(dirs.dataDir()))) << "linphonec was never started";
}

TEST(LinphoneControlAlone, MissingLinphonec)
{
    testsupport::ScopedDataDirs dirs;
    TLinphoneControl::Options options;
    options.DataFolder = dirs.dataDir();
    options.Program = dirs.dataDir() + "/no-linphonec-here";
    options.StartDelayMs = 10;
    TLinphoneControl control(options);
    QStringList log;
    control.LogEvent = [&](const QString& s) { log << s; };
    ASSERT_TRUE(WaitFor([&] { return log.filter("process ends").size() == 1; }, 5000));
    EXPECT_EQ(log, QStringList({"LINPHONE: Start linphone thread. ", "LINPHONE: LINPHONE_THREAD: >>>\r\n",
                                "LINPHONE: LINPHONE_THREAD: starting linphonec ",
                                "LINPHONE: LINPHONE_THREAD: error 344: run  linphonec.exe,  method "
                                "TForm1.LinphoneInitializationTimerTimer",
                                "LINPHONE: LINPHONE_THREAD: MESSAGE: linhonec.exe process ends. "}));
    EXPECT_EQ(control.LinphonePid(), 0);
    control.PSendCommandToLinphone("answer");
}

// A stand-in named linphonec that runs with the given configuration file, as a leftover would.
qint64 StartFakeLinphonec(QProcess& process, const QString& folder, const QString& rc)
{
    const QString path = folder + "/linphonec";
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\nwhile :; do sleep 0.2; done\n");
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    process.start(path, {"-c", rc});
    process.waitForStarted(5000);
    return process.processId();
}

TEST(LinphoneControlAlone, EndsOnlyItsOwnLeftoverLinphonec)
{
    testsupport::ScopedDataDirs dirs;
    QTemporaryDir otherFolder;
    QProcess leftover, foreign;
    const qint64 leftoverPid =
        StartFakeLinphonec(leftover, dirs.dataDir(), LinphoneConfigFile(dirs.dataDir()));
    const qint64 foreignPid =
        StartFakeLinphonec(foreign, otherFolder.path(), otherFolder.path() + "/linphonerc");
    ASSERT_TRUE(
        WaitFor([&] { return FindLeftoverLinphonec(dirs.dataDir()) == QList<qint64>{leftoverPid}; }, 5000));

    TLinphoneControl::Options options;
    options.DataFolder = dirs.dataDir();
    options.StartDelayMs = 60000;
    TLinphoneControl control(options);
    EXPECT_TRUE(leftover.waitForFinished(5000));
    EXPECT_FALSE(sippeers::ProcessAlive(leftoverPid));
    EXPECT_TRUE(sippeers::ProcessAlive(foreignPid));
    foreign.kill();
    foreign.waitForFinished(5000);
}

} // namespace
