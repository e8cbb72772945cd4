// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneThread.h"

#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <sys/stat.h>

using testsupport::WaitFor;

namespace {

// A bridge to a shell script standing in for linphonec, with everything it hands on recorded.
struct FakeRun
{
    QTemporaryDir dir;
    std::shared_ptr<TLinphoneThread> bridge;
    QStringList log;
    QByteArray out, err;
    QList<QByteArray> outPieces;

    explicit FakeRun(const QByteArray& script, const QString& program = {})
    {
        QString path = program;
        if (path.isEmpty()) {
            path = dir.path() + "/fake-linphonec";
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write("#!/bin/sh\n" + script);
            f.close();
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        TLinphoneThread::StartInfo info;
        info.Program = path;
        info.Environment = QProcessEnvironment::systemEnvironment().toStringList();
        info.WorkingDirectory = dir.path();
        bridge = TLinphoneThread::Create(info);
        bridge->LogEvent = [this](const QString& s) { log << s; };
        bridge->OnResponseEvent = [this](TLinphoneThread* sender, const QByteArray& s) {
            EXPECT_EQ(sender, bridge.get());
            EXPECT_FALSE(s.isEmpty());
            out += s;
            outPieces << s;
        };
        bridge->OnErrorOutput = [this](TLinphoneThread*, const QByteArray& s) { err += s; };
    }
    ~FakeRun()
    {
        bridge->CutCallbacks();
        bridge->KillChild();
        bridge->WaitForEnd(2000);
    }
    bool finished(int ms = 5000)
    {
        return WaitFor([this] { return bridge->Finished(); }, ms);
    }
};

TEST(LinphoneBridge, FirstBytesAreCrLfAndOutputBeforeTheEndIsHandedOn)
{
    // Reads the two bytes that were waiting on stdin, prints them and ends at once.
    FakeRun run("od -An -tx1 -N2\necho last line before the end\n");
    run.bridge->Start();
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.out, " 0d 0a\nlast line before the end\n");
    ASSERT_GE(run.log.size(), 4);
    EXPECT_EQ(run.log[0], "LINPHONE_THREAD: >>>\r\n");
    EXPECT_EQ(run.log[1], "LINPHONE_THREAD: starting linphonec ");
    EXPECT_TRUE(run.log.contains("LINPHONE_THREAD:  0d 0a\nlast line before the end\n") ||
                run.log.contains("LINPHONE_THREAD: last line before the end\n"));
    EXPECT_EQ(run.log.last(), "LINPHONE_THREAD: MESSAGE: linhonec.exe process ends. ");
}

TEST(LinphoneBridge, MissingProgram)
{
    QTemporaryDir dir;
    FakeRun run("", dir.path() + "/no-such-linphonec");
    run.bridge->Start();
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(run.log, QStringList({"LINPHONE_THREAD: >>>\r\n", "LINPHONE_THREAD: starting linphonec ",
                                    "LINPHONE_THREAD: error 344: run  linphonec.exe,  method "
                                    "TForm1.LinphoneInitializationTimerTimer",
                                    "LINPHONE_THREAD: MESSAGE: linhonec.exe process ends. "}));
    EXPECT_TRUE(run.out.isEmpty());
    EXPECT_FALSE(run.bridge->WriteToInputPipe("answer"));
}

TEST(LinphoneBridge, CommandsStderrAndWritesOutsideTheChildsLife)
{
    FakeRun run("echo 'belle-sip-error-udp bind() failed for ::0 port 5060: Address already in use' >&2\n"
                "while read -r line; do echo \"got:$line\"; [ \"$line\" = \"quit$(printf '\\r')\" ] && exit "
                "0; done\n");
    EXPECT_FALSE(run.bridge->WriteToInputPipe("too early")) << "no pipe yet";
    EXPECT_EQ(run.log.value(0), "LINPHONE_THREAD: not sent, linphonec is not running: too early");
    run.bridge->Start();
    ASSERT_TRUE(WaitFor([&] { return run.out.contains("got:\r\n"); }, 5000));
    ASSERT_TRUE(run.bridge->WriteToInputPipe("answer"));
    EXPECT_TRUE(run.log.contains("LINPHONE_THREAD: >>>answer\r\n"));
    ASSERT_TRUE(WaitFor([&] { return run.out.contains("got:answer\r\n"); }, 5000));
    EXPECT_TRUE(run.err.contains("bind() failed for ::0 port 5060: "));
    EXPECT_TRUE(run.log.contains("LINPHONE_THREAD: STDERR: belle-sip-error-udp bind() failed for ::0 port "
                                 "5060: Address already in use\n"));

    ASSERT_TRUE(run.bridge->WriteToInputPipe("quit"));
    ASSERT_TRUE(run.finished());
    // The reader is gone: no SIGPIPE, no block, just false.
    EXPECT_FALSE(run.bridge->WriteToInputPipe("answer"));
    EXPECT_EQ(run.log.last(), "LINPHONE_THREAD: not sent, linphonec is not running: answer");
}

TEST(LinphoneBridge, ChildWithClosedStdinReaderDoesNotRaiseSigpipe)
{
    // The child closes its stdin and lives on: the write meets a pipe without a reader. SIGPIPE keeps its
    // default action here (which ends the process) to show that the bridge does not depend on it.
    struct sigaction dfl
    {
    }, old{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    FakeRun run("exec 0<&-\necho closed\nsleep 30\n");
    run.bridge->Start();
    ASSERT_TRUE(WaitFor([&] { return run.out.contains("closed"); }, 5000));
    EXPECT_FALSE(run.bridge->WriteToInputPipe("status register"));
    EXPECT_FALSE(run.bridge->Finished());
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(LinphoneBridge, FullPipeDoesNotBlock)
{
    // The child never reads: once the pipe is full, commands are dropped instead of blocking the caller.
    FakeRun run("echo up\nsleep 30\n");
    run.bridge->Start();
    ASSERT_TRUE(WaitFor([&] { return run.out.contains("up"); }, 5000));
    const QByteArray big(4000, 'x');
    QElapsedTimer took;
    took.start();
    int sent = 0;
    while (sent < 100 && run.bridge->WriteToInputPipe(big))
        ++sent;
    EXPECT_LT(sent, 100);
    EXPECT_LT(took.elapsed(), 2000);
    EXPECT_TRUE(run.log.last().startsWith("LINPHONE_THREAD: not sent, linphonec does not read: xxx"));
}

TEST(LinphoneBridge, PiecesAreHandledOneAtATimeInOrder)
{
    // While the first piece is being handled (a nested event loop, as the incoming-call question runs), the
    // child prints more; nothing is handed on until the handler returns.
    FakeRun run("i=0; while [ $i -lt 5 ]; do echo line$i; i=$((i+1)); sleep 0.1; done\n");
    int depth = 0, maxDepth = 0;
    run.bridge->OnResponseEvent = [&](TLinphoneThread*, const QByteArray& s) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        const bool first = run.out.isEmpty();
        run.out += s;
        if (first) {
            QEventLoop loop;
            QTimer::singleShot(700, &loop, &QEventLoop::quit);
            loop.exec();
        }
        --depth;
    };
    run.bridge->Start();
    ASSERT_TRUE(run.finished(10000));
    EXPECT_EQ(maxDepth, 1);
    EXPECT_EQ(run.out, "line0\nline1\nline2\nline3\nline4\n");
}

TEST(LinphoneBridge, SecretsStayOutOfTheLog)
{
    FakeRun run("cat\n"); // echoes stdin like linphonec's readline
    run.bridge->AddSecret("s3cr3tPw");
    run.bridge->Start();
    ASSERT_TRUE(WaitFor([&] { return !run.out.isEmpty(); }, 5000));
    ASSERT_TRUE(run.bridge->WriteToInputPipe(" register sip:101@127.0.0.1:5070 127.0.0.1:5070 s3cr3tPw"));
    ASSERT_TRUE(WaitFor([&] { return run.out.contains("s3cr3tPw"); }, 5000));
    EXPECT_TRUE(
        run.log.contains("LINPHONE_THREAD: >>> register sip:101@127.0.0.1:5070 127.0.0.1:5070 ********\r\n"));
    for (const QString& line : run.log)
        EXPECT_FALSE(line.contains("s3cr3t")) << line.toStdString();
}

TEST(LinphoneBridge, DetachedBridgeNeverWaitsForTheGuiThread)
{
    FakeRun run("sleep 0.3\necho one\nsleep 0.2\necho two\nsleep 30\n");
    run.bridge->Start();
    ASSERT_TRUE(WaitFor([&] { return run.bridge->ChildPid() > 0; }, 5000));
    // No events are processed now: the worker waits with "one"; after CutCallbacks it goes on without the
    // GUI.
    QThread::msleep(800);
    run.bridge->CutCallbacks();
    run.bridge->KillChild();
    EXPECT_TRUE(run.bridge->WaitForEnd(3000));
    ASSERT_TRUE(WaitFor([&] { return run.bridge->Finished(); }, 3000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(run.out.isEmpty());
}

TEST(LinphoneBridge, DetachedBeforeTheStartRunsNothing)
{
    FakeRun run("echo started > started.txt\nsleep 30\n");
    run.bridge->CutCallbacks();
    run.bridge->Start();
    ASSERT_TRUE(WaitFor([&] { return run.bridge->Finished(); }, 3000));
    EXPECT_FALSE(QFile::exists(run.dir.path() + "/started.txt"));
    EXPECT_TRUE(run.log.isEmpty());
}

// The helper starts a bridge to "sleep" and prints the child's pid; when the helper is killed, the child
// must die with it.
TEST(LinphoneBridge, ChildDiesWithTheProgramEvenWhenItIsKilled)
{
    QProcess helper;
    helper.start(testsupport::BinDir() + "/sip_bridge_helper", {"/bin/sleep", "300"});
    ASSERT_TRUE(helper.waitForStarted(5000));
    ASSERT_TRUE(helper.waitForReadyRead(5000));
    const qint64 child = helper.readAllStandardOutput().trimmed().toLongLong();
    ASSERT_GT(child, 0);
    ASSERT_TRUE(QFile::exists(QString("/proc/%1").arg(child)));
    ::kill(pid_t(helper.processId()), SIGKILL);
    helper.waitForFinished(5000);
    auto gone = [child] {
        QFile stat(QString("/proc/%1/stat").arg(child));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray s = stat.readAll();
        const qsizetype close = s.lastIndexOf(')');
        return close > 0 && s.mid(close + 2, 1) == "Z"; // dead, waiting to be reaped by init
    };
    EXPECT_TRUE(WaitFor(gone, 5000));
}

} // namespace
