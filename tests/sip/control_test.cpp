// SPDX-License-Identifier: GPL-3.0-or-later
// TLinphoneControl without a real linphonec: start-up, teardown and leftovers of an earlier run.
#include "base/InstanceLock.h"
#include "sip/LinphoneControl.h"
#include "sip/LinphoneSetup.h"

#include "SipPeers.h"
#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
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
    // (The supervisor's line about the next start may follow.)
    EXPECT_EQ(log.mid(0, 5),
              QStringList({"LINPHONE: Start linphone thread. ", "LINPHONE: LINPHONE_THREAD: >>>\r\n",
                           "LINPHONE: LINPHONE_THREAD: starting linphonec ",
                           "LINPHONE: LINPHONE_THREAD: error 344: run  linphonec.exe,  method "
                           "TForm1.LinphoneInitializationTimerTimer",
                           "LINPHONE: LINPHONE_THREAD: MESSAGE: linhonec.exe process ends. "}));
    // The reader marks itself finished just after its last line was handed over.
    EXPECT_TRUE(WaitFor([&] { return control.LinphonePid() == 0; }, 2000)) << control.LinphonePid();
    control.PSendCommandToLinphone("answer");
}

// Where linphonec listens is asked at each start and written into its configuration; an address that is no
// numeric IP address is logged and left out (linphonec then listens on every address).
TEST(LinphoneControlAlone, ListeningPlaceFromTheSettingsAtEachStart)
{
    const struct
    {
        LinphoneListen place;
        const char* logLine; // expected
        QByteArray has, hasNot;
    } cases[] = {
        {{"127.0.0.12", 5061},
         "LINPHONE: linphonec listens on 127.0.0.12 port 5061",
         "bind_address=127.0.0.12\ncontact=sip:qelpanel@127.0.0.12:5061\n",
         "sip_port=5060"},
        {{"door-pc", 5060},
         "LINPHONE: SipLocalAddress \"door-pc\" is no numeric IP address: linphonec listens on every address",
         "sip_port=5060\n",
         "bind_address"},
        {{"", 0}, "", "sip_port=5060\n", "bind_address"},
    };
    for (const auto& c : cases) {
        testsupport::ScopedDataDirs dirs;
        TLinphoneControl::Options options;
        options.DataFolder = dirs.dataDir();
        options.Program = dirs.dataDir() + "/no-linphonec-here";
        options.StartDelayMs = 10;
        TLinphoneControl control(options);
        control.ListenPlace = [&] { return c.place; };
        QStringList log;
        control.LogEvent = [&](const QString& s) { log << s; };
        ASSERT_TRUE(WaitFor([&] { return log.filter("process ends").size() == 1; }, 5000));
        if (QString(c.logLine).isEmpty()) {
            EXPECT_TRUE(log.filter("listens").isEmpty()) << log.join("\n").toStdString();
        } else {
            EXPECT_EQ(log.filter(c.logLine).size(), 1) << log.join("\n").toStdString();
        }
        const QByteArray rc = testsupport::ReadFile(LinphoneConfigFile(dirs.dataDir()));
        EXPECT_TRUE(rc.contains(c.has)) << rc.constData();
        EXPECT_FALSE(rc.contains(c.hasNot)) << rc.constData();
        EXPECT_EQ(control.ListeningAt().Port, c.place.Port == 0 ? 5060 : c.place.Port);
    }
}

// A broken installation: the engine exits at once on every start. It is started again only after the pauses
// of the back-off (1 s, 2 s, 5 s, then 30 s), so in 14 s it runs four times, and never spins.
TEST(LinphoneControlAlone, EngineThatExitsAtOnceIsStartedAgainWithGrowingPauses)
{
    testsupport::ScopedDataDirs dirs;
    const QString starts = dirs.dataDir() + "/starts";
    const QString program = dirs.dataDir() + "/exits-at-once";
    {
        QFile f(program);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString("#!/bin/sh\necho started >> '%1'\nexit 3\n").arg(starts).toUtf8());
    }
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    TLinphoneControl::Options options;
    options.DataFolder = dirs.dataDir();
    options.Program = program;
    options.StartDelayMs = 10;
    auto control = std::make_unique<TLinphoneControl>(options);
    QStringList log;
    control->LogEvent = [&](const QString& s) { log << s; };
    QElapsedTimer t;
    t.start();
    auto startCount = [&] { return testsupport::ReadFile(starts).count("started"); };
    ASSERT_TRUE(WaitFor([&] { return startCount() == 4; }, 12000)) << log.join("\n").toStdString();
    const qint64 fourth = t.elapsed();
    EXPECT_GE(fourth, 1000 + 2000 + 5000);
    WaitFor([] { return false; }, 14000 - int(t.elapsed()));
    EXPECT_EQ(startCount(), 4);
    EXPECT_EQ(control->EngineStarts(), 4);
    EXPECT_EQ(log.filter("linphonec has ended; starting it again in").size(), 4);
    EXPECT_EQ(log.filter("starting it again in 30 s").size(), 1);
    control.reset();
    EXPECT_EQ(startCount(), 4) << "nothing starts after the control has gone";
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

// While another running program holds the data folder's lock, the engine of that folder is its live one:
// a start on the folder leaves it alone and says so.
TEST(LinphoneControlAlone, LeavesTheEngineOfAFolderAnotherProgramHolds)
{
    testsupport::ScopedDataDirs dirs;
    QProcess engine, holder;
    const qint64 enginePid = StartFakeLinphonec(engine, dirs.dataDir(), LinphoneConfigFile(dirs.dataDir()));
    ASSERT_TRUE(
        WaitFor([&] { return FindLeftoverLinphonec(dirs.dataDir()) == QList<qint64>{enginePid}; }, 5000));
    // The holder: a process that lives on, named in the lock as QLockFile writes it.
    holder.start("sleep", {"60"});
    ASSERT_TRUE(holder.waitForStarted(5000));
    {
        QFile lock(TInstanceLock::LockFilePath(dirs.dataDir()));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(holder.processId()) + "\nsleep\n" +
                   QSysInfo::machineHostName().toUtf8() + "\n");
    }
    ASSERT_TRUE(TInstanceLock::HeldByAnotherProcess(dirs.dataDir()));

    TLinphoneControl::Options options;
    options.DataFolder = dirs.dataDir();
    options.StartDelayMs = 60000;
    TLinphoneControl control(options);
    EXPECT_FALSE(engine.waitForFinished(1000));
    EXPECT_TRUE(sippeers::ProcessAlive(enginePid));
    holder.kill();
    holder.waitForFinished(5000);
    engine.kill();
    engine.waitForFinished(5000);
}

} // namespace
