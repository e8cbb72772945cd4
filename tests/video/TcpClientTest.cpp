// SPDX-License-Identifier: GPL-3.0-or-later
// The TCP client of every station connection, against loopback listeners driven by hand: what it
// refuses, the order of data and close, each wait's time limit, and the early ends by Close() from
// another thread and by the cancel test.
#include "video/TcpClient.h"

#include "video/HostLookup.h"

#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::LoopbackListener;
using Readiness = TTcpClient::Readiness;

QString PortOf(const LoopbackListener& l)
{
    return QString::number(l.port());
}

// A connection that stays unanswered: the listener's backlog of 0 is taken by one waiting connection.
struct Unanswered
{
    LoopbackListener listener{0};
    int waiting = listener.Connect();
    ~Unanswered()
    {
        if (waiting >= 0)
            ::close(waiting);
    }
};

// A connection the peer never reads from nor writes to.
struct SilentPeer
{
    LoopbackListener listener;
    TTcpClient tcp;
    int peer = -1;
    SilentPeer()
    {
        if (tcp.Connect("127.0.0.1", PortOf(listener), 2000))
            peer = listener.Accept(2000);
    }
    ~SilentPeer()
    {
        if (peer >= 0)
            ::close(peer);
    }
};

constexpr int kLongMs = 20000;
// More than enough for the bound slices (50 ms) and a loaded machine; far less than kLongMs.
constexpr int kWokenWithinMs = 3000;
// Far more than loopback's socket buffers take.
const QByteArray& Huge()
{
    static const QByteArray bytes(64 * 1024 * 1024, 'x');
    return bytes;
}

TEST(TcpClient, RefusesAHostOrPortItCannotUse)
{
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const QString port = PortOf(listener);
    const std::pair<QString, QString> refused[] = {
        {"", port},
        {"127.0.0.1", ""},
        {"127.0.0.1", "0"},
        {"127.0.0.1", "65536"},
        {"127.0.0.1", "http"},
        {"127.0.0.1", "-1"},
        {"127.0.0.1", "1 2"},
        {"no.such.host.invalid", port},
    };
    for (const auto& [host, p] : refused) {
        TTcpClient tcp;
        EXPECT_FALSE(tcp.Connect(host, p, 2000)) << host.toStdString() << ":" << p.toStdString();
        EXPECT_FALSE(tcp.Connected());
    }
    TTcpClient tcp;
    EXPECT_TRUE(tcp.Connect("127.0.0.1", " " + port + " ", 2000));
    EXPECT_TRUE(tcp.Connected());
}

TEST(TcpClient, DataComesBeforeThePeersClose)
{
    SilentPeer c;
    ASSERT_GE(c.peer, 0);
    EXPECT_EQ(c.tcp.WaitReadable(200), Readiness::Nothing);
    ASSERT_EQ(::send(c.peer, "abc", 3, 0), 3);
    ASSERT_EQ(c.tcp.WaitReadable(2000), Readiness::Data);
    char buf[16];
    ASSERT_EQ(c.tcp.Read(buf, sizeof buf), 3);
    EXPECT_EQ(QByteArray(buf, 3), "abc");
    ASSERT_TRUE(c.tcp.SendAll("GET /\r\n\r\n", 2000));
    char got[16];
    EXPECT_EQ(::recv(c.peer, got, sizeof got, 0), 9);
    ::close(c.peer);
    c.peer = -1;
    EXPECT_EQ(c.tcp.WaitReadable(2000), Readiness::Ended);
    EXPECT_EQ(c.tcp.Read(buf, sizeof buf), 0);
    c.tcp.Disconnect();
    EXPECT_EQ(c.tcp.WaitReadable(2000), Readiness::Ended);
    EXPECT_EQ(c.tcp.Read(buf, sizeof buf), -1);
    EXPECT_FALSE(c.tcp.SendAll("x", 2000));
}

// Each blocking step against a peer that never answers; run(limitMs) reports whether the step failed as
// it must.
struct BlockingStep
{
    const char* name;
    std::function<bool(TTcpClient& tcp, const QString& unansweredPort, int limitMs)> run;
};

std::vector<BlockingStep> BlockingSteps()
{
    return {
        {"connect", [](TTcpClient& tcp, const QString& port,
                       int limitMs) { return !tcp.Connect("127.0.0.1", port, limitMs); }},
        {"wait", [](TTcpClient& tcp, const QString&,
                    int limitMs) { return tcp.WaitReadable(limitMs) != Readiness::Data; }},
        {"send", [](TTcpClient& tcp, const QString&, int limitMs) { return !tcp.SendAll(Huge(), limitMs); }},
    };
}

TEST(TcpClient, EveryWaitEndsAtItsTimeLimit)
{
    constexpr int kLimitMs = 300;
    for (const BlockingStep& step : BlockingSteps()) {
        SCOPED_TRACE(step.name);
        Unanswered unanswered;
        ASSERT_GE(unanswered.waiting, 0);
        SilentPeer c;
        ASSERT_GE(c.peer, 0);
        QElapsedTimer t;
        t.start();
        EXPECT_TRUE(step.run(c.tcp, PortOf(unanswered.listener), kLimitMs));
        EXPECT_GE(t.elapsed(), kLimitMs - 5);
        EXPECT_LT(t.elapsed(), kWokenWithinMs);
    }
}

TEST(TcpClient, CloseFromAnotherThreadWakesTheOwnerAtOnce)
{
    std::vector<BlockingStep> steps = BlockingSteps();
    steps.push_back({"read", [](TTcpClient& tcp, const QString&, int) {
                         char buf[16];
                         return tcp.Read(buf, sizeof buf) == 0;
                     }});
    for (const BlockingStep& step : steps) {
        SCOPED_TRACE(step.name);
        Unanswered unanswered;
        ASSERT_GE(unanswered.waiting, 0);
        SilentPeer c;
        ASSERT_GE(c.peer, 0);
        std::thread closer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            c.tcp.Close();
        });
        QElapsedTimer t;
        t.start();
        EXPECT_TRUE(step.run(c.tcp, PortOf(unanswered.listener), kLongMs));
        EXPECT_LT(t.elapsed(), kWokenWithinMs);
        closer.join();
        EXPECT_FALSE(c.tcp.Connected());
        // A closed client stays closed: the stop it served is not undone by the next connect.
        EXPECT_FALSE(c.tcp.Connect("127.0.0.1", PortOf(c.listener), 2000));
    }
}

TEST(TcpClient, TheCancelTestEndsAConnectOrWaitEarly)
{
    Unanswered unanswered;
    ASSERT_GE(unanswered.waiting, 0);
    SilentPeer c;
    ASSERT_GE(c.peer, 0);
    QElapsedTimer t;
    t.start();
    const auto cancelLater = [&t] { return t.elapsed() >= 200; };

    TTcpClient pending;
    EXPECT_FALSE(pending.Connect("127.0.0.1", PortOf(unanswered.listener), kLongMs, cancelLater));
    EXPECT_GE(t.elapsed(), 200);
    EXPECT_LT(t.elapsed(), kWokenWithinMs);

    t.restart();
    EXPECT_EQ(c.tcp.WaitReadable(kLongMs, cancelLater), Readiness::Nothing);
    EXPECT_GE(t.elapsed(), 200);
    EXPECT_LT(t.elapsed(), kWokenWithinMs);
    EXPECT_TRUE(c.tcp.Connected()); // a cancel leaves the connection standing
}

// Addresses are converted without a lookup (no worker); names go through the bounded lookup; what cannot be
// an address or a name is refused.
TEST(HostLookup, AddressesNeedNoWorkerAndNamesAreLookedUp)
{
    struct Case
    {
        QString host;
        QString port;
        bool found;
        int family;
    };
    const Case cases[] = {
        {"127.0.0.1", "80", true, AF_INET}, {"::1", "8080", true, AF_INET6},
        {"127.0.0.1", "", true, AF_INET},   {"", "80", false, 0},
        {"localhost", "80", true, 0}, // from /etc/hosts
    };
    for (const Case& c : cases) {
        TLookupFailure why = TLookupFailure::None;
        const auto addresses = LookUpHost(c.host, c.port, SOCK_STREAM, 3000, {}, &why);
        EXPECT_EQ(addresses.has_value(), c.found) << c.host.toStdString();
        EXPECT_EQ(why == TLookupFailure::None, c.found) << c.host.toStdString();
        if (addresses && c.family != 0) {
            ASSERT_FALSE(addresses->empty());
            EXPECT_EQ(addresses->front().family, c.family);
            EXPECT_EQ(HostLookupsRunning(), 0) << "an address is converted without a lookup";
        }
    }
    // A cancel that is already true ends a wait for a name at once.
    QElapsedTimer t;
    t.start();
    TLookupFailure why = TLookupFailure::None;
    const auto cancelled = LookUpHost(
        "name-that-does-not-exist.invalid", "80", SOCK_STREAM, 10000, [] { return true; }, &why);
    EXPECT_FALSE(cancelled.has_value());
    EXPECT_TRUE(why == TLookupFailure::Cancelled || why == TLookupFailure::NotFound);
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_TRUE(testsupport::WaitFor([] { return HostLookupsRunning() == 0; }, 15000));
}

} // namespace
