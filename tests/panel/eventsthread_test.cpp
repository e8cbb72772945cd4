// SPDX-License-Identifier: GPL-3.0-or-later
// The event channel worker against a scripted station on loopback: request bytes, one hand-over per
// receive, the repeated request, and each way the channel ends.
#include "base/FailureBackoff.h"
#include "base/WorkerThreads.h"
#include "panel/EventsThread.h"
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::WaitFor;

// What the worker handed out, in order.
struct Recorded
{
    // One mutex guards all three lists, because the callbacks append on the worker thread while
    // the test reads.
    QMutex mutex;
    QStringList logs;
    QStringList reports;
    QList<QByteArray> blocks;
    // Each snapshot returns a copy taken under the lock, so comparisons never race with later
    // appends.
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

// The worker is returned unstarted, and its callbacks capture r by reference, so r must outlive
// the worker. Reports come in as "1" once the request is sent and "0" when the channel ends.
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
    // Port 0 lets the system choose a free port, which port() then reports.
    ScriptedStation() { server_.listen(QHostAddress::LocalHost, 0); }
    int port() const { return server_.serverPort(); }

    bool accept(int ms = 5000)
    {
        if (!server_.waitForNewConnection(ms))
            return false;
        // The socket is taken over by peer_; a timeout returns false and leaves peer_ as it was.
        peer_.reset(server_.nextPendingConnection());
        return bool(peer_);
    }
    // Waits until n complete requests (ended by an empty line) have arrived in total.
    bool waitRequests(int n, int ms = 3000)
    {
        QElapsedTimer t;
        t.start();
        // Polls in 20 ms steps and keeps everything received so far, so n counts requests since
        // the connection was accepted.
        while (requests() < n && t.elapsed() < ms) {
            peer_->waitForReadyRead(20);
            received_ += peer_->readAll();
        }
        return requests() >= n;
    }
    // Counts requests by their closing empty line; a request cut mid-way is not counted.
    int requests() const { return int(received_.count("\r\n\r\n")); }
    QByteArray received() const { return received_; }
    // Blocks until the bytes are written, so a following wait sees the channel's reaction to them.
    void send(const QByteArray& bytes)
    {
        peer_->write(bytes);
        peer_->waitForBytesWritten(1000);
        peer_->flush();
    }
    void close() { peer_->disconnectFromHost(); }
    // Queues bytes without waiting, and takes in what the channel sent meanwhile.
    void push(const QByteArray& bytes)
    {
        peer_->write(bytes);
        peer_->flush();
        drain();
    }
    void drain()
    {
        // A zero timeout only checks for data, so push can send at full pace.
        peer_->waitForReadyRead(0);
        received_ += peer_->readAll();
    }

private:
    QTcpServer server_;
    std::unique_ptr<QTcpSocket> peer_;
    QByteArray received_;
};

class EventsThreadTest : public ::testing::Test
{
protected:
    // Runs after each test, before the fixture's r is destroyed.
    void TearDown() override { StopAndJoinAllWorkers(); }
    Recorded r;
};

TEST_F(EventsThreadTest, StationThatCannotBeReachedEndsTheChannelWithZero)
{
    // A port with no listener, so the connection attempt fails and the channel ends.
    auto e = channel(r, testsupport::FreeTcpPort());
    e->Start();
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 5000));
    EXPECT_EQ(r.logSnapshot(), (QStringList{"EVENTS: Start events thread.",
                                            "EVENTS: ERROR Can not connect TCPClient to 127.0.0.1",
                                            "EVENTS: Terminate thread."}));
    // "0" is the only report; no "1" comes, because no request was sent.
    EXPECT_EQ(r.reportSnapshot(), QStringList{"0"});
    EXPECT_TRUE(r.blockSnapshot().isEmpty());
}

TEST_F(EventsThreadTest, RequestBytesWithAndWithoutCredential)
{
    // The request on the wire ends with an empty line, and the token is sent as given after "Basic
    // ".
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
        // "1" is reported once the request has been sent.
        ASSERT_TRUE(WaitFor([&] { return rec.reportSnapshot() == QStringList{"1"}; }, 2000));
        EXPECT_EQ(rec.logSnapshot(),
                  (QStringList{"EVENTS: Start events thread.", "EVENTS: send question GET, Result= OK"}));
        // Each block is answered with the same request again.
        station.send("[event]\r\nMESSAGE=\"1S1\"\r\n");
        ASSERT_TRUE(station.waitRequests(2));
        EXPECT_EQ(station.received(), c.request + c.request);
        // Shutdown as these tests do it: CloseConnection first, then endThread, then wait for
        // Finished.
        e->CloseConnection();
        e->endThread = true;
        ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 2000));
        // "0" follows "1" when the channel ends, as it does on every path in these tests.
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
    // The head and body arrive as two receives, and each is handed over as its own block and
    // answered with a new request.
    const QByteArray body = "[event]\r\nMESSAGE=\"2D1\"\r\n";
    station.send(head);
    ASSERT_TRUE(station.waitRequests(2));
    station.send(body);
    ASSERT_TRUE(station.waitRequests(3));
    // A receive of one byte is neither handed over nor answered.
    station.send("X");
    // The 500 ms wait shows that a single byte brings no request; it is not handed over either.
    EXPECT_FALSE(station.waitRequests(4, 500));
    // A block ends at its first zero byte.
    station.send(QByteArray("[event]\r\nMESSAGE=\"1D1\"\r\n\0trailing", 34));
    ASSERT_TRUE(station.waitRequests(4));
    // Three blocks: the head, the body, and the text before the zero byte; the lone byte and what
    // follows the zero byte are absent.
    ASSERT_TRUE(WaitFor([&] { return r.blockSnapshot().size() == 3; }, 2000));
    EXPECT_EQ(r.blockSnapshot(), (QList<QByteArray>{head, body, "[event]\r\nMESSAGE=\"1D1\"\r\n"}));
    e->CloseConnection();
    e->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 2000));
}

TEST_F(EventsThreadTest, ServerErrorAfterAGoodAnswerIsHandedOverThenTheChannelEnds)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    const QByteArray good = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n[setting]";
    station.send(good);
    ASSERT_TRUE(station.waitRequests(2));
    // A 500 answer arriving after a good one is still handed over, and the channel then ends.
    const QByteArray error =
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n\r\nServer Error\r\n";
    station.send(error);
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 3000));
    // Both answers come through unchanged, error included.
    EXPECT_EQ(r.blockSnapshot(), (QList<QByteArray>{good, error}));
    EXPECT_EQ(r.reportSnapshot(), (QStringList{"1", "0"}));
    EXPECT_EQ(r.logSnapshot().last(), "EVENTS: Terminate thread.");
}

// As the first answer, an error status is only logged with its status line; the failing channel
// sends no second request.
TEST_F(EventsThreadTest, AnErrorAsTheFirstAnswerIsLoggedNotHandedOverAndTheNextChannelWaits)
{
    // The station refuses the channel: its answer is one failure line, and a channel started after it
    // (sharing the station's back-off, as the panel's next one does) first waits 1 s.
    const std::pair<QByteArray, QString> cases[] = {
        {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n\r\nServer Error\r\n",
         "EVENTS: ERROR HTTP: HTTP/1.1 500 Internal Server Error"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
         "EVENTS: ERROR HTTP: HTTP/1.1 401 Unauthorized"},
    };
    for (const auto& [answer, line] : cases) {
        SCOPED_TRACE(line.toStdString());
        ScriptedStation station;
        // One back-off object shared by both channels, so the first channel's failure makes the
        // second wait.
        auto backoff = std::make_shared<TFailureBackoff>();
        Recorded first;
        auto e = channel(first, station.port());
        e->Backoff = backoff;
        e->Start();
        ASSERT_TRUE(station.accept());
        ASSERT_TRUE(station.waitRequests(1));
        station.send(answer);
        ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 3000));
        EXPECT_TRUE(first.blockSnapshot().isEmpty());
        EXPECT_EQ(first.reportSnapshot(), (QStringList{"1", "0"}));
        EXPECT_EQ(first.logSnapshot(),
                  (QStringList{"EVENTS: Start events thread.", "EVENTS: send question GET, Result= OK", line,
                               "EVENTS: Terminate thread."}));
        EXPECT_EQ(station.requests(), 1);

        // The next channel waits its pause before it connects; a stop during the pause ends it at once.
        Recorded second;
        auto next = channel(second, station.port());
        next->Backoff = backoff;
        next->Start();
        // The second channel does not connect within 500 ms, which shows it is still in its pause.
        EXPECT_FALSE(station.accept(500));
        QElapsedTimer clock;
        clock.start();
        // Terminate ends the pause early: Finished comes well under the 1 s pause.
        next->Terminate();
        ASSERT_TRUE(WaitFor([&] { return next->Finished(); }, 1000));
        EXPECT_LT(clock.elapsed(), 600);
        // Quiet: the same failure is under way, so its routine lines are left out.
        EXPECT_TRUE(second.logSnapshot().isEmpty()) << second.logSnapshot().join("\n").toStdString();
        // The stopped second channel adds no failure, so the count stays at the first channel's
        // one.
        EXPECT_EQ(backoff->Failures(), 1);
    }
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
    // An orderly close by the station ends the channel with a single termination line, instead of
    // repeated empty receives.
    station.close();
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 3000));
    EXPECT_EQ(r.reportSnapshot(), (QStringList{"1", "0"}));
    EXPECT_EQ(r.blockSnapshot().size(), 1);
    EXPECT_EQ(r.logSnapshot().count("EVENTS: Terminate thread."), 1);
}

TEST_F(EventsThreadTest, StopWakesAReceiveThatWaitsForTheStation)
{
    // Both stop paths, CloseConnection alone or Terminate alone, must end a receive that is
    // waiting on a silent station within 1 s.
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

// The same answer shape as the block reader tests' helper; each file has its own copy in its
// anonymous namespace.
QByteArray Answer(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// Measures that fast answers, sent without waiting for requests, are neither merged, split nor
// reordered.
TEST_F(EventsThreadTest, AThousandAnswersASecondArriveWholeAndInOrder)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    // Two seconds of door reports, ten every 10 ms, without waiting for the channel's requests.
    QList<QByteArray> sent;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 2000; ++i) {
        // SEQ makes every answer distinct, so a swap or a duplicate fails the comparison at its
        // index.
        sent << Answer("[event]\r\nMESSAGE=\"" + QByteArray(i % 2 ? "1D1" : "1D0") + "\"\r\nSEQ=\"" +
                       QByteArray::number(i) + "\"\r\n");
        station.push(sent.last());
        // After every tenth answer the loop waits until the clock reaches i+1 ms, e.g. after i=9
        // until 10 ms and after i=19 until 20 ms, so the 2000 answers span about 2 s.
        while (i % 10 == 9 && clock.elapsed() < i + 1)
            QThread::msleep(1);
    }
    ASSERT_TRUE(WaitFor(
        [&] {
            // Reads the requests as they come while waiting for the blocks.
            station.drain();
            return r.blockSnapshot().size() >= 2000;
        },
        20000))
        << r.blockSnapshot().size();
    const QList<QByteArray> blocks = r.blockSnapshot();
    ASSERT_EQ(blocks.size(), 2000);
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(blocks[i], sent[i]) << "answer " << i;
    // One request for each answer, the channel still open and nothing logged but its start.
    EXPECT_TRUE(station.waitRequests(2001, 5000)) << station.requests();
    // The channel stays open throughout: 2001 requests are expected, the first plus one per
    // answer, and nothing is logged after the start lines.
    EXPECT_FALSE(e->Finished());
    EXPECT_EQ(r.logSnapshot(),
              (QStringList{"EVENTS: Start events thread.", "EVENTS: send question GET, Result= OK"}));
    EXPECT_EQ(r.reportSnapshot(), QStringList{"1"});
    e->CloseConnection();
    e->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 2000));
}

TEST_F(EventsThreadTest, AnswerCutAcrossWritesIsHandedOverWhole)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    const QByteArray a = Answer("[setting]\r\nNET_HOSTNAME=\"Gate\"\r\n[event]\r\nMESSAGE=\"2D1\"\r\n");
    // Three writes cover bytes 0..30, 30..75 and 75..end, each 30 ms apart; the worker still hands
    // the answer over as one block, with one new request.
    for (qsizetype at : {0, 30, 75}) {
        station.send(a.mid(at, at == 75 ? -1 : (at == 0 ? 30 : 45)));
        QThread::msleep(30);
    }
    ASSERT_TRUE(station.waitRequests(2));
    // An answer whose rest never comes is handed over as it stands once the station falls quiet.
    const QByteArray cut = Answer("[event]\r\nMESSAGE=\"1S1\"\r\n").chopped(4);
    // chopped(4) drops the last four body bytes, so the answer never completes, yet it is handed
    // over and a new request follows.
    station.send(cut);
    ASSERT_TRUE(station.waitRequests(3));
    EXPECT_EQ(r.blockSnapshot(), (QList<QByteArray>{a, cut}));
    e->CloseConnection();
    e->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 2000));
}

TEST_F(EventsThreadTest, AnswerWithoutItsEndPastTheBudgetEndsTheChannelWithOneLine)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    const QByteArray first = Answer("[event]\r\nMESSAGE=\"1D1\"\r\n");
    // A Content-Length of 999999999 starts an answer that never completes.
    station.send(first + "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n");
    // Up to 120000 bytes in 10000-byte sends, stopping as soon as the channel ends.
    for (int i = 0; i < 12 && !e->Finished(); ++i)
        station.send(QByteArray(10000, 'x'));
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 5000));
    EXPECT_EQ(r.blockSnapshot(), QList<QByteArray>{first});
    // Exactly one ERROR line, naming 50001 bytes, and only the complete first answer is handed
    // over.
    EXPECT_EQ(r.logSnapshot().filter("ERROR").size(), 1);
    EXPECT_TRUE(r.logSnapshot().contains(
        "EVENTS: ERROR an answer longer than 50001 bytes without its end, connection closed."));
    EXPECT_EQ(r.reportSnapshot(), (QStringList{"1", "0"}));

    // The station is asked again by the next channel, as the panel starts one, and it works.
    Recorded again;
    auto next = channel(again, station.port());
    next->Start();
    // The same listening station accepts the next connection, which shows it is asked again after
    // the drop.
    ASSERT_TRUE(station.accept());
    station.send(first);
    ASSERT_TRUE(WaitFor([&] { return again.blockSnapshot() == QList<QByteArray>{first}; }, 3000));
    next->CloseConnection();
    next->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return next->Finished(); }, 2000));
}

TEST_F(EventsThreadTest, StationThatNeverAnswersGetsOneRequestAndNoBlockIsMadeUp)
{
    ScriptedStation station;
    auto e = channel(r, station.port());
    e->Start();
    ASSERT_TRUE(station.accept());
    ASSERT_TRUE(station.waitRequests(1));
    // Without an answer the channel sends no further request within 3 s, and no block is handed
    // over.
    EXPECT_FALSE(station.waitRequests(2, 3000));
    EXPECT_TRUE(r.blockSnapshot().isEmpty());
    EXPECT_EQ(r.reportSnapshot(), QStringList{"1"});
    EXPECT_EQ(r.logSnapshot(),
              (QStringList{"EVENTS: Start events thread.", "EVENTS: send question GET, Result= OK"}));
    EXPECT_FALSE(e->Finished());
    QElapsedTimer stop;
    stop.start();
    e->CloseConnection();
    e->endThread = true;
    ASSERT_TRUE(WaitFor([&] { return e->Finished(); }, 2000));
    // Stopping still takes under 1 s, even while the receive is waiting for the station.
    EXPECT_LT(stop.elapsed(), 1000);
    EXPECT_EQ(r.reportSnapshot(), (QStringList{"1", "0"}));
}

} // namespace
