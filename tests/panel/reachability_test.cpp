// SPDX-License-Identifier: GPL-3.0-or-later
// The reachability monitor: real ICMP echo on loopback, the TCP-connect fallback, and the check rules of
// TPingThread driven by a scripted probe.
#include "base/WorkerThreads.h"
#include "panel/EchoProbe.h"
#include "panel/PingThread.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using testsupport::WaitFor;

// Runs the event loop for ms.
void Spin(int ms)
{
    // The predicate never holds, so WaitFor always runs to its full timeout.
    WaitFor([] { return false; }, ms);
}

// IPv6 loopback counts as usable when a TCP server can bind ::1 on any free port (port 0). Hosts
// without it skip the "::1" cases instead of failing them.
bool ipv6LoopbackUsable()
{
    QTcpServer s;
    return s.listen(QHostAddress::LocalHostIPv6, 0);
}

// Each ICMP socket kind is allowed on its own. Where the system refuses that kind, OpenEchoProbe
// still returns a probe, but one that uses TcpConnect, and the test then only checks that the
// reason names the refused kind.
TEST(EchoProbe, IcmpEchoOfLoopbackIsAnsweredByEachOpenableSocketKind)
{
    struct Kind
    {
        const char* name;
        EchoMethods allowed;
        EchoProbe::Method method;
    };
    // The two EchoMethods flags pair with the names here: {true, false} allows only the datagram
    // kind, and {false, true} allows only the raw kind.
    const Kind kinds[] = {{"datagram", {true, false}, EchoProbe::Method::IcmpDatagram},
                          {"raw", {false, true}, EchoProbe::Method::IcmpRaw}};
    int tried = 0;
    for (const Kind& k : kinds) {
        for (const char* host : {"127.0.0.1", "::1"}) {
            if (QByteArray(host) == "::1" && !ipv6LoopbackUsable())
                continue;
            QString reason;
            // The port only matters if the probe falls back to a TCP connect.
            auto probe = OpenEchoProbe(host, "9", &reason, k.allowed);
            ASSERT_TRUE(probe);
            if (probe->method() == EchoProbe::Method::TcpConnect) {
                // This system does not let us open that kind (the reason names it).
                EXPECT_TRUE(reason.contains(QString::fromLatin1(k.name))) << reason.toStdString();
                continue;
            }
            ++tried;
            EXPECT_EQ(probe->method(), k.method);
            // One probe answers three echoes in a row, each with a 2000 ms limit and no stop flag.
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(probe->Echo(2000, nullptr)) << k.name << " " << host;
        }
    }
    // tried counts only probes that really used ICMP, so the test is skipped only when every kind
    // and host pair fell back to TcpConnect.
    if (tried == 0)
        GTEST_SKIP() << "neither ICMP socket kind can be opened here (not root, ping_group_range closed)";
}

// With both ICMP kinds forbidden, the probe is a TCP connect to the given port, and the reason
// marks each kind as "not tried".
TEST(EchoProbe, WithoutIcmpSocketsAConnectToTheStationPortIsTheEcho)
{
    QTcpServer station;
    ASSERT_TRUE(station.listen(QHostAddress::LocalHost, 0));
    const QString listening = QString::number(station.serverPort());
    // This port is used as one with no listener, for the refused case below.
    const QString closed = QString::number(testsupport::FreeTcpPort());

    QString reason;
    auto probe = OpenEchoProbe("127.0.0.1", listening, &reason, EchoMethods{false, false});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->method(), EchoProbe::Method::TcpConnect);
    EXPECT_EQ(reason, "datagram socket: not tried, raw socket: not tried");
    EXPECT_TRUE(probe->Echo(2000, nullptr));

    // A refused connection is no answer: the station's service does not listen.
    auto refused = OpenEchoProbe("127.0.0.1", closed, &reason, EchoMethods{false, false});
    EXPECT_FALSE(refused->Echo(2000, nullptr));
    // An unresolvable name is no answer either, for every kind of probe.
    for (EchoMethods m : {EchoMethods{}, EchoMethods{false, false}}) {
        auto nameless = OpenEchoProbe("no-such-station.invalid", listening, &reason, m);
        EXPECT_FALSE(nameless->Echo(2000, nullptr));
    }
}

// Answers echoes from a script and counts them.
class ScriptedProbe : public EchoProbe
{
public:
    // Echo ignores both the timeout and the stop flag. The script receives the zero-based index of
    // the call, and calls_ is atomic so the count can be read from a different thread than the one
    // running Echo.
    explicit ScriptedProbe(std::function<bool(int)> script) : script_(std::move(script)) {}
    bool Echo(int, const std::atomic<bool>*) override
    {
        const int n = calls_++;
        return script_(n);
    }
    // The probe claims an ICMP kind; the first PingThread test expects no log lines when this
    // probe is used.
    Method method() const override { return Method::IcmpRaw; }
    int calls() const { return calls_.load(); }

private:
    std::function<bool(int)> script_;
    std::atomic<int> calls_{0};
};

// The worker's callbacks append to both lists under mutex. snapshot returns a copy taken under the
// lock, so the caller can compare it without holding the lock.
struct Reports
{
    QMutex mutex;
    QStringList reports;
    QStringList logs;
    QStringList snapshot()
    {
        QMutexLocker l(&mutex);
        return reports;
    }
};

// A worker testing 127.0.0.1 that records its reports and log lines; an empty factory is the process-wide
// one.
std::shared_ptr<TPingThread> pingerFor(Reports& r, const QString& port, EchoProbeFactory factory,
                                       int checkPauseMs)
{
    // Every field is set before Start. Both callbacks capture r by reference, so r must outlive
    // the worker; each test waits for Finished before r goes out of scope.
    auto p = TPingThread::Create();
    p->iP = "127.0.0.1";
    p->port = port;
    p->CheckPauseMs = checkPauseMs;
    p->ProbeFactory = std::move(factory);
    p->StateChangedEvent = [&r](const QString& s) {
        QMutexLocker l(&r.mutex);
        r.reports << s;
    };
    p->LogEvent = [&r](const QString& s) {
        QMutexLocker l(&r.mutex);
        r.logs << s;
    };
    return p;
}

// Wraps a parameterless maker into the factory signature, ignoring host, port and reason, so the
// port "9" never reaches a scripted probe.
std::shared_ptr<TPingThread> pinger(Reports& r, std::function<std::unique_ptr<EchoProbe>()> make,
                                    int checkPauseMs = 200)
{
    return pingerFor(
        r, "9", [make](const QString&, const QString&, QString*) { return make(); }, checkPauseMs);
}

TEST(PingThread, FirstAnswerReportsOneAfterTheRandomStartDelayAndStopReportsZero)
{
    Reports r;
    QElapsedTimer sinceStart;
    std::atomic<qint64> firstEchoAt{-1};
    auto p = pinger(r, [&] {
        return std::make_unique<ScriptedProbe>([&](int n) {
            if (n == 0)
                firstEchoAt = sinceStart.elapsed();
            return true;
        });
    });
    sinceStart.start();
    p->Start();
    ASSERT_TRUE(WaitFor([&] { return r.snapshot() == QStringList{"1"}; }, 3000));
    // 500 ms plus a random part below 500 ms.
    EXPECT_GE(firstEchoAt.load(), 500);
    // The upper bound leaves 500 ms of slack over the 1000 ms delay limit, for scheduling.
    EXPECT_LT(firstEchoAt.load(), 1000 + 500);
    EXPECT_TRUE(p->State());
    // Further answered checks report nothing.
    Spin(700);
    EXPECT_EQ(r.snapshot(), QStringList{"1"});
    // Setting the stop flag ends the worker, which reports a final "0" on its way out.
    p->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return p->Finished(); }, 1000));
    EXPECT_EQ(r.snapshot(), (QStringList{"1", "0"}));
    // logs is read without the lock only because the worker has finished.
    EXPECT_TRUE(r.logs.isEmpty()) << r.logs.join('\n').toStdString();
}

TEST(PingThread, UnreachableOnlyAfterFiveMissesInARow)
{
    // Echo results by call: check 1 answers at once; check 2 misses once, then answers (no report);
    // check 3 misses five times (report "0"); check 4 misses four times, then answers (report "1").
    const std::vector<bool> script = {true,  false, true,  false, false, false, false,
                                      false, false, false, false, false, true};
    Reports r;
    std::atomic<int> calls{0};
    auto p = pinger(r, [&] {
        // script is captured by value, so the lambda owns its own copy. Once its 13 entries are
        // used up, every later call answers.
        return std::make_unique<ScriptedProbe>([&calls, script](int n) {
            ++calls;
            return n < int(script.size()) ? bool(script[size_t(n)]) : true;
        });
    });
    p->Start();
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= int(script.size()); }, 15000));
    // After all 13 scripted calls, the reports should be "1", "0", "1". The fourth entry, "0",
    // comes only from the stop.
    ASSERT_TRUE(WaitFor([&] { return r.snapshot().size() >= 3; }, 2000));
    p->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return p->Finished(); }, 3000));
    EXPECT_EQ(r.snapshot(), (QStringList{"1", "0", "1", "0"}));
}

TEST(PingThread, StopFlagEndsTheRetriesOfAFailingCheck)
{
    Reports r;
    std::atomic<int> calls{0};
    auto p = pinger(r, [&] {
        return std::make_unique<ScriptedProbe>([&](int) {
            ++calls;
            return false;
        });
    });
    p->Start();
    ASSERT_TRUE(WaitFor([&] { return calls.load() >= 2; }, 3000));
    p->endThread = true;
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(WaitFor([&] { return p->Finished(); }, 2000));
    // Echo was called at least twice when the flag was set. The bound of 3 allows only for an echo
    // already under way at that moment.
    EXPECT_LE(calls.load(), 3);
    // Never reachable: nothing but the final "0".
    EXPECT_EQ(r.snapshot(), QStringList{"0"});
}

TEST(PingThread, FallbackToTcpConnectIsLoggedOnceAndFindsTheStationPort)
{
    QTcpServer station;
    ASSERT_TRUE(station.listen(QHostAddress::LocalHost, 0));
    Reports r;
    // The factory forbids both ICMP kinds, so the worker must use a TCP connect to the listening
    // server's port.
    auto p = pingerFor(
        r, QString::number(station.serverPort()),
        [](const QString& host, const QString& port, QString* reason) {
            return OpenEchoProbe(host, port, reason, EchoMethods{false, false});
        },
        200);
    p->Start();
    ASSERT_TRUE(WaitFor([&] { return r.snapshot() == QStringList{"1"}; }, 3000));
    Spin(600); // a few more checks
    p->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return p->Finished(); }, 3000));
    // The lock is held until the test ends, while both lists are read.
    QMutexLocker l(&r.mutex);
    // Several checks ran during the 600 ms spin, yet the fallback is logged once.
    ASSERT_EQ(r.logs.size(), 1);
    EXPECT_EQ(r.logs[0].toStdString(),
              "PING: no ICMP echo available (datagram socket: not tried, raw socket: not "
              "tried); a TCP connect to port " +
                  p->port.toStdString() + " of the station counts as its echo");
    EXPECT_EQ(r.reports, (QStringList{"1", "0"}));
}

TEST(PingThread, DefaultProbeFindsLoopbackReachable)
{
    // ICMP where the system allows it, else the station port, which listens here.
    QTcpServer station;
    ASSERT_TRUE(station.listen(QHostAddress::LocalHost, 0));
    Reports r;
    // The first report comes after the start delay, which is under 1000 ms and well inside the
    // 4000 ms wait. The 4000 ms pause keeps further checks out of the run.
    auto p = pingerFor(r, QString::number(station.serverPort()), {}, 4000);
    p->Start();
    ASSERT_TRUE(WaitFor([&] { return r.snapshot() == QStringList{"1"}; }, 4000));
    p->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return p->Finished(); }, 3000));
    EXPECT_EQ(r.snapshot(), (QStringList{"1", "0"}));
}

TEST(WorkerThreads, StopAndJoinEndsEveryWorkerStillRunning)
{
    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i)
        StartWorkerThread(
            [&] {
                while (!stop.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++ended;
            },
            [&] { stop = true; });
    // The check is "at least", because RunningWorkerCount is a free function not tied to these
    // three workers.
    EXPECT_GE(RunningWorkerCount(), 3);
    StopAndJoinAllWorkers();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(RunningWorkerCount(), 0);
}

} // namespace
