// The event channel worker against a scripted station on loopback: request bytes, one hand-over per
// receive, the repeated request, and each way the channel ends.
#include "panel/EventsThread.h"
#include "panel/WorkerThreads.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::WaitFor;

// What the worker handed out, in order.
struct Recorded
{
    QMutex mutex;
    QStringList logs;
    QStringList reports;
    QList<QByteArray> blocks;
    QStringList logSnapshot()
    {
        QMutexLocker l(&mutex);
        return logs;
    }
    QStringList reportSnapshot()
    {
        QMutexLocker l(&mutex);
        return reports;
    }
    QList<QByteArray> blockSnapshot()
    {
        QMutexLocker l(&mutex);
        return blocks;
    }
};

std::shared_ptr<TEventsThread> channel(Recorded& r, int port, const QString& password = {})
{
    auto e = TEventsThread::Create();
    e->iP = "127.0.0.1";
    e->port = QString::number(port);
    e->Password = password;
    e->LogEvent = [&r](const QString& s) {
        QMutexLocker l(&r.mutex);
        r.logs << s;
    };
    e->StateChangedEvent = [&r](const QString& s) {
        QMutexLocker l(&r.mutex);
        r.reports << s;
    };
    e->IncomingEvents = [&r](const QByteArray& b) {
        QMutexLocker l(&r.mutex);
        r.blocks << b;
    };
    return e;
}

// One scripted station connection.
class ScriptedStation
{
public:
    ScriptedStation() { server_.listen(QHostAddress::LocalHost, 0); }
    int port() const { return server_.serverPort(); }

    bool accept()
    {
        if (!server_.waitForNewConnection(5000))
            return false;
        peer_.reset(server_.nextPendingConnection());
        return bool(peer_);
    }
    // Waits until n complete requests (ended by an empty line) have arrived in total.
    bool waitRequests(int n, int ms = 3000)
    {
        QElapsedTimer t;
        t.start();
        while (requests() < n && t.elapsed() < ms) {
            peer_->waitForReadyRead(20);
            received_ += peer_->readAll();
        }
        return requests() >= n;
    }
    int requests() const { return int(received_.count("\r\n\r\n")); }
    QByteArray received() const { return received_; }
    void send(const QByteArray& bytes)
    {
        peer_->write(bytes);
        peer_->waitForBytesWritten(1000);
        peer_->flush();
    }
    void close() { peer_->disconnectFromHost(); }

private:
    QTcpServer server_;
    std::unique_ptr<QTcpSocket> peer_;
    QByteArray received_;
};

class EventsThreadTest : public ::testing::Test
{
protected:
    void TearDown() override { StopAndJoinAllWorkers(); }
    Recorded r;
};

TEST_F(EventsThreadTest, StationThatCannotBeReachedEndsTheChannelWithZero)
{
    auto e = channel(r, testsupport::FreeTcpPort());
    e->Start();
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 5000));
    EXPECT_EQ(r.logSnapshot(), (QStringList{"EVENTS: Start events thread.",
                                            "EVENTS: ERROR Can not connect TCPClient to 127.0.0.1",
                                            "EVENTS: Terminate thread."}));
    EXPECT_EQ(r.reportSnapshot(), QStringList{"0"});
    EXPECT_TRUE(r.blockSnapshot().isEmpty());
}

TEST_F(EventsThreadTest, RequestBytesWithAndWithoutCredential)
{
    const struct
    {
        QString token;
        QByteArray request;
    } cases[] = {
        {{}, "GET /events.txt HTTP/1.1\r\n\r\n"},
        {"YWRtaW46czNjcmV0", "GET /events.txt HTTP/1.1\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Recorded rec;
        ScriptedStation station;
        auto e = channel(rec, station.port(), c.token);
        e->Start();
        ASSERT_TRUE(station.accept());
        ASSERT_TRUE(station.waitRequests(1));
        EXPECT_EQ(station.received(), c.request);
        ASSERT_TRUE(WaitFor([&] { return rec.reportSnapshot() == QStringList{"1"}; }, 2000));
        EXPECT_EQ(rec.logSnapshot(),
                  (QStringList{"EVENTS: Start events thread.", "EVENTS: send question GET, Result= OK"}));
        // Each block is answered with the same request again.
        station.send("[event]\r\nMESSAGE=\"1S1\"\r\n");
        ASSERT_TRUE(station.waitRequests(2));
        EXPECT_EQ(station.received(), c.request + c.request);
        e->CloseConnection();
        e->endThread = true;
        ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 2000));
        EXPECT_EQ(rec.reportSnapshot(), (QStringList{"1", "0"}));
    }
}

TEST_F(EventsThreadTest, EveryReceiveIsOneBlockAndIsAnsweredWithANewRequest)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    // Headers and body in two receives: two hand-overs, two repeated requests.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n";
    const QByteArray body = "[event]\r\nMESSAGE=\"2D1\"\r\n";
    station.send(head);
    ASSERT_TRUE(station.waitRequests(2));
    station.send(body);
    ASSERT_TRUE(station.waitRequests(3));
    // A receive of one byte is neither handed over nor answered.
    station.send("X");
    EXPECT_FALSE(station.waitRequests(4, 500));
    // A block ends at its first zero byte.
    station.send(QByteArray("[event]\r\nMESSAGE=\"1D1\"\r\n\0trailing", 34));
    ASSERT_TRUE(station.waitRequests(4));
    ASSERT_TRUE(WaitFor([&] { return r.blockSnapshot().size() == 3; }, 2000));
    EXPECT_EQ(r.blockSnapshot(), (QList<QByteArray>{head, body, "[event]\r\nMESSAGE=\"1D1\"\r\n"}));
    e->CloseConnection();
    e->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 2000));
}

TEST_F(EventsThreadTest, ServerErrorBlockIsHandedOverThenTheChannelEnds)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    const QByteArray error =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n\r\nServer Error\r\n";
    station.send(error);
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 3000));
    EXPECT_EQ(r.blockSnapshot(), QList<QByteArray>{error});
    EXPECT_EQ(r.reportSnapshot(), (QStringList{"1", "0"}));
    EXPECT_EQ(r.logSnapshot().last(), "EVENTS: Terminate thread.");
}

TEST_F(EventsThreadTest, OrderlyCloseByTheStationEndsTheChannelInsteadOfSpinning)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    station.send("[event]\r\nMESSAGE=\"1S0\"\r\n");
    ASSERT_TRUE(station.waitRequests(2));
    station.close();
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 3000));
    EXPECT_EQ(r.reportSnapshot(), (QStringList{"1", "0"}));
    EXPECT_EQ(r.blockSnapshot().size(), 1);
    EXPECT_EQ(r.logSnapshot().count("EVENTS: Terminate thread."), 1);
}

TEST_F(EventsThreadTest, StopWakesAReceiveThatWaitsForTheStation)
{
    for (bool closeConnection : {true, false}) {
        Recorded rec;
        ScriptedStation station;
        auto e = channel(rec, station.port());
        e->Start();
        ASSERT_TRUE(station.accept());
        ASSERT_TRUE(station.waitRequests(1));
        ASSERT_TRUE(WaitFor([&] { return rec.reportSnapshot() == QStringList{"1"}; }, 2000));
        if (closeConnection)
            e->CloseConnection(); // what the panel does first
        else
            e->Terminate(); // a plain terminate request, as when a channel is replaced
        ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 1000)) << closeConnection;
        EXPECT_EQ(rec.reportSnapshot(), (QStringList{"1", "0"}));
        EXPECT_TRUE(rec.blockSnapshot().isEmpty());
    }
}

} // namespace
