// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated door station as its clients meet it: a real qel-doorsim process on a loopback port,
// spoken to over plain sockets with the exact request bytes of the panel's clients.
#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using testsupport::BinDir;
using testsupport::FreeTcpPort;

// A wrapper for this file that also keeps the station's stdout in out_ and can tell whether the
// process ended cleanly.
class DoorSim
{
public:
    explicit DoorSim(const QStringList& args) : port_(FreeTcpPort())
    {
        process_.setProgram(BinDir() + "/qel-doorsim");
        process_.setArguments(QStringList{"--port", QString::number(port_), "--quiet"} + args);
        // stderr stays apart from stdout, so the ready line is looked for in stdout alone and
        // errors() returns only the diagnostics.
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
        const QByteArray ready = "qel-doorsim listening on 127.0.0.1:" + QByteArray::number(port_) + "\n";
        // Polling stops at the ready line or at process exit, and ready_ needs the line, so a
        // process that dies at start gives false without the full 10 s wait.
        ready_ = testsupport::WaitFor(
                     [&] {
                         out_ += process_.readAllStandardOutput();
                         return out_.contains(ready) || process_.state() == QProcess::NotRunning;
                     },
                     10000) &&
                 out_.contains(ready);
    }

    ~DoorSim()
    {
        // terminate first, kill only if the process is still there after 5 s.
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000)) {
                process_.kill();
                process_.waitForFinished(2000);
            }
        }
    }

    // Ends the station as a test run ends it and tells whether it shut down cleanly.
    bool stopCleanly()
    {
        // Clean means the process ended within 5 s of terminate, by a normal exit, with code 0; a
        // crash, a kill or a timeout all give false.
        process_.terminate();
        return process_.waitForFinished(5000) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }

    bool ready() const { return ready_; }
    int port() const { return port_; }
    QByteArray errors() { return process_.readAllStandardError(); }

    std::unique_ptr<QTcpSocket> connectTo() const
    {
        // On a failed connect a test failure is recorded, but the socket is still returned to the
        // caller.
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost("127.0.0.1", quint16(port_));
        EXPECT_TRUE(s->waitForConnected(3000));
        return s;
    }

    // A /sim/ request; returns the answer body.
    QByteArray control(const QByteArray& target) const
    {
        auto s = connectTo();
        // The request has no keep-alive header; the loop reads until the station closes the
        // connection or 3 s pass, so the whole answer is collected.
        s->write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray all;
        QElapsedTimer t;
        t.start();
        while (s->state() == QAbstractSocket::ConnectedState && t.elapsed() < 3000) {
            s->waitForReadyRead(100);
            all += s->readAll();
        }
        all += s->readAll();
        // A non-200 answer records a failure and names the target, but the body is still returned.
        EXPECT_TRUE(all.startsWith("HTTP/1.1 200 OK\r\n")) << target.constData() << ": " << all.constData();
        return all.mid(all.indexOf("\r\n\r\n") + 4);
    }

    QJsonObject state() const { return QJsonDocument::fromJson(control("/sim/state")).object(); }

private:
    int port_;
    QProcess process_;
    QByteArray out_;
    bool ready_ = false;
};

QByteArray auth(const QByteArray& token)
{
    // An empty token adds no header line, so a request without credentials is only the request
    // line and the blank line.
    return token.isEmpty() ? QByteArray() : "Authorization: Basic " + token + "\r\n";
}

// The bytes the panel's clients send.
QByteArray eventsRequest(const QByteArray& token = {})
{
    return "GET /events.txt HTTP/1.1\r\n" + auth(token) + "\r\n";
}
QByteArray videoRequest(const QByteArray& token = {})
{
    // The video request carries User-Agent and Host as well; the tests compare last_request with
    // exactly these bytes.
    return "GET /video.mjpg HTTP/1.1\r\nUser-Agent: 1\r\nHost: 127.0.0.1\r\n" + auth(token) + "\r\n";
}
QByteArray lockRequest(int n, const QByteArray& token = {})
{
    // For n = 2: "GET /cgi-bin/remctrl.sh?id=relay2 HTTP/1.1\r\n", then the optional Authorization
    // line and the blank line.
    return "GET /cgi-bin/remctrl.sh?id=relay" + QByteArray::number(n) + " HTTP/1.1\r\n" + auth(token) +
           "\r\n";
}

// Everything that arrives within ms, or until the peer closes.
QByteArray readFor(QTcpSocket& s, int ms)
{
    QByteArray all;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms && s.state() == QAbstractSocket::ConnectedState) {
        // Each wait is the time left, clamped to 1..50 ms: with ms = 400 and 380 elapsed it waits
        // 20 ms, so the loop does not run far past ms.
        s.waitForReadyRead(int(std::max<qint64>(1, std::min<qint64>(50, ms - t.elapsed()))));
        all += s.readAll();
    }
    // A last readAll picks up bytes that came together with the close.
    return all + s.readAll();
}

// Reads until the peer closes (or timeout); tells whether it closed.
bool readUntilClosed(QTcpSocket& s, QByteArray& into, int ms)
{
    QElapsedTimer t;
    t.start();
    while (s.state() == QAbstractSocket::ConnectedState && t.elapsed() < ms) {
        s.waitForReadyRead(50);
        into += s.readAll();
    }
    into += s.readAll();
    // true when the socket has left the connected state, i.e. the peer closed within ms.
    return s.state() != QAbstractSocket::ConnectedState;
}

// One complete HTTP answer with Content-Length from the socket; its body.
std::optional<QByteArray> readAnswer(QTcpSocket& s, QByteArray& buf, int ms, QByteArray* head = nullptr)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        const qsizetype end = buf.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QByteArray h = buf.left(end + 4);
            const qsizetype cl = h.indexOf("Content-Length: ");
            if (cl >= 0) {
                // 16 is the length of "Content-Length: "; for "Content-Length: 42\r\n" the mid
                // gives "42". A head without the field never completes, and the loop runs until
                // timeout or close.
                const qsizetype n = h.mid(cl + 16, h.indexOf("\r\n", cl) - cl - 16).toLongLong();
                // Only once the whole body is in buf; otherwise reading goes on.
                if (buf.size() >= end + 4 + n) {
                    if (head)
                        *head = h;
                    const QByteArray body = buf.mid(end + 4, n);
                    // Exactly this answer is cut off, so an answer that follows in buf is kept.
                    buf.remove(0, end + 4 + n);
                    return body;
                }
            }
        }
        // Timeout and connection state are checked only after buf has been tried, so an answer
        // already buffered is returned even after the peer closed.
        if (t.elapsed() > ms || s.state() != QAbstractSocket::ConnectedState)
            return std::nullopt;
        s.waitForReadyRead(50);
        buf += s.readAll();
    }
}

// The Basic credential for the "--user admin --password s3cret" options given to the simulators
// below.
const QByteArray kToken = QByteArray("admin:s3cret").toBase64();

TEST(DoorSimCommandLine, RefusesAddressesThatAreNotLoopback)
{
    // Each address gets its own process, which must exit with code 2 and never print the listening
    // line; a host name is refused as not an IP address.
    for (const QString address : {"0.0.0.0", "::", "10.1.2.3", "station.example"}) {
        QProcess p;
        p.start(BinDir() + "/qel-doorsim", {"--address", address, "--port", QString::number(FreeTcpPort())});
        ASSERT_TRUE(p.waitForFinished(10000)) << address.toStdString();
        EXPECT_EQ(p.exitCode(), 2) << address.toStdString();
        EXPECT_FALSE(p.readAllStandardOutput().contains("listening")) << address.toStdString();
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains("not a loopback address") || err.contains("not an IP address"))
            << address.toStdString() << ": " << err.constData();
    }
}

TEST(DoorSimRequests, HeaderLinesWithoutANameAreRefusedWith400)
{
    DoorSim sim(QStringList{});
    ASSERT_TRUE(sim.ready()) << sim.errors().constData();
    // A lone CR or blanks before the colon are no header name.
    for (const QByteArray& header : {QByteArray("\r: 1"), QByteArray("  : x"), QByteArray("no colon")}) {
        auto s = sim.connectTo();
        // The malformed header is the only header line and is followed by the blank line.
        s->write("GET /events.txt HTTP/1.1\r\n" + header + "\r\n\r\n");
        QByteArray reply;
        EXPECT_TRUE(readUntilClosed(*s, reply, 3000)) << header.constData();
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 400 Bad Request\r\n")) << reply.constData();
    }
    // Refused requests are not counted under /events.txt.
    EXPECT_EQ(sim.state()["requests"].toObject()["/events.txt"].toInt(), 0);
    EXPECT_TRUE(sim.stopCleanly());
}

TEST(DoorSimCredentials, StationPathsAnswerOnly401WithoutTheRightCredential)
{
    DoorSim sim({"--user", "admin", "--password", "s3cret", "--fps", "25"});
    ASSERT_TRUE(sim.ready()) << sim.errors().constData();

    struct Case
    {
        QByteArray request;
        QByteArray target;
    };
    // wrongHeader has the right user with a wrong password; otherScheme has the right token under
    // the Bearer scheme, which must be refused as well.
    const QByteArray wrongHeader = "Authorization: Basic " + QByteArray("admin:wrong").toBase64() + "\r\n";
    const QByteArray otherScheme = "Authorization: Bearer " + kToken + "\r\n";
    const QList<Case> cases = {
        {eventsRequest(), "/events.txt"},
        {"GET /events.txt HTTP/1.1\r\n" + wrongHeader + "\r\n", "/events.txt"},
        {videoRequest(), "/video.mjpg"},
        {"GET /video.mjpg HTTP/1.1\r\nUser-Agent: 1\r\nHost: 127.0.0.1\r\n" + wrongHeader + "\r\n",
         "/video.mjpg"},
        {lockRequest(1), "/cgi-bin/remctrl.sh?id=relay1"},
        {"GET /cgi-bin/remctrl.sh?id=relay1 HTTP/1.1\r\n" + otherScheme + "\r\n",
         "/cgi-bin/remctrl.sh?id=relay1"},
    };
    for (const Case& c : cases) {
        auto s = sim.connectTo();
        s->write(c.request);
        QByteArray reply;
        EXPECT_TRUE(readUntilClosed(*s, reply, 3000)) << c.request.constData();
        EXPECT_TRUE(reply.startsWith("HTTP/1.1 401 Unauthorized\r\n")) << reply.constData();
        // A refusal has an empty body and closes the connection; the single "HTTP/1.1" shows one
        // answer per connection.
        EXPECT_TRUE(reply.endsWith("Content-Length: 0\r\nConnection: close\r\n\r\n")) << reply.constData();
        EXPECT_EQ(reply.count("HTTP/1.1"), 1);
    }

    QJsonObject st = sim.state();
    for (const char* path : {"/events.txt", "/video.mjpg", "/cgi-bin/remctrl.sh?id=relay1"}) {
        // Each path got two requests, both refused, and none of them pulsed a relay, sent an event
        // block or a video part.
        EXPECT_EQ(st["requests"].toObject()[path].toInt(), 2) << path;
        EXPECT_EQ(st["unauthorized"].toObject()[path].toInt(), 2) << path;
    }
    // last_authorization holds the raw value of the last Authorization header, here the Bearer
    // one.
    EXPECT_EQ(st["last_authorization"].toString(), "Bearer " + kToken);
    EXPECT_EQ(st["relay_pulses"].toObject()["relay1"].toInt(), 0);
    EXPECT_EQ(st["events"].toObject()["blocks_sent"].toInt(), 0);
    EXPECT_EQ(st["video"].toObject()["parts_sent"].toInt(), 0);

    // With the right credential the same paths serve.
    auto ev = sim.connectTo();
    ev->write(eventsRequest(kToken));
    QByteArray buf;
    // The first answer to an events request is the greeting.
    const auto greeting = readAnswer(*ev, buf, 3000);
    ASSERT_TRUE(greeting.has_value());
    EXPECT_TRUE(greeting->startsWith("[setting]\r\n"));

    st = sim.state();
    EXPECT_EQ(st["last_authorization"].toString(), "Basic " + kToken);
    EXPECT_EQ(QByteArray::fromBase64(st["last_request"].toObject()["/events.txt"].toString().toLatin1()),
              eventsRequest(kToken));
    // The accepted request raises requests to 3 and leaves unauthorized at 2.
    EXPECT_EQ(st["unauthorized"].toObject()["/events.txt"].toInt(), 2);
    EXPECT_EQ(st["requests"].toObject()["/events.txt"].toInt(), 3);
    EXPECT_TRUE(sim.stopCleanly());
}

TEST(DoorSimEvents, GreetingThenOneHeldRequestPerEvent)
{
    // These options come back as the [setting] lines of the greeting.
    DoorSim sim({"--hostname", "Gate 7", "--sip-account", "205", "--time-before-call", "12", "--sensor1", "1",
                 "--sensor2", "0"});
    ASSERT_TRUE(sim.ready()) << sim.errors().constData();

    auto ev = sim.connectTo();
    ev->write(eventsRequest());
    QByteArray buf, head;
    const auto greeting = readAnswer(*ev, buf, 3000, &head);
    ASSERT_TRUE(greeting.has_value());
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200 OK\r\n"));
    // The [setting] lines come first, then [evstat] with the present MESSAGE values and the call
    // state, empty while no call runs.
    EXPECT_EQ(*greeting, QByteArray("[setting]\r\n"
                                    "SENSOR1_ENABLE=\"1\"\r\n"
                                    "SENSOR2_ENABLE=\"0\"\r\n"
                                    "NET_HOSTNAME=\"Gate 7\"\r\n"
                                    "SIP_ACCOUNT_NAME=\"205\"\r\n"
                                    "TIME_BEFORE_CALL=\"12\"\r\n"
                                    "[evstat]\r\n"
                                    "MESSAGE=\"1D0\"\r\n"
                                    "MESSAGE=\"2D0\"\r\n"
                                    "MESSAGE=\"1S0\"\r\n"
                                    "MESSAGE=\"2S0\"\r\n"
                                    "EVENT=\"CALL\"\r\n"
                                    "CALL=\"\"\r\n"));

    // The repeated request waits for the next event.
    ev->write(eventsRequest());
    // The repeated request is held: nothing arrives within 400 ms and the station counts one held
    // request.
    EXPECT_TRUE(readFor(*ev, 400).isEmpty());
    EXPECT_EQ(sim.state()["events"].toObject()["held_requests"].toInt(), 1);

    // Each pair is a control target and the one block it must send to the held request.
    const QList<QPair<QByteArray, QByteArray>> cases = {
        {"/sim/door?n=1&open=1", "[event]\r\nMESSAGE=\"1D1\"\r\n"},
        {"/sim/call?state=O", "[event]\r\nEVENT=\"CALL\"\r\nCALL=\"O\"\r\n"},
        {"/sim/call?state=I", "[event]\r\nEVENT=\"CALL\"\r\nCALL=\"I\"\r\n"},
        {"/sim/door?n=2&open=1", "[event]\r\nMESSAGE=\"2D1\"\r\n"},
        {"/sim/call?state=", "[event]\r\nEVENT=\"CALL\"\r\nCALL=\"\"\r\n"},
        {"/sim/door?n=2&open=0", "[event]\r\nMESSAGE=\"2D0\"\r\n"},
    };
    // buf must be empty after each block, so one answer carries one event; a new request is
    // written each time to wait for the next.
    for (const auto& [control, expected] : cases) {
        sim.control(control);
        const auto block = readAnswer(*ev, buf, 3000);
        ASSERT_TRUE(block.has_value()) << control.constData();
        EXPECT_EQ(*block, expected) << control.constData();
        EXPECT_TRUE(buf.isEmpty());
        ev->write(eventsRequest());
    }

    // A station that misses the end of a call: the state goes back to "", no block says so.
    sim.control("/sim/callend?report=0");
    sim.control("/sim/call?state=I");
    const auto inCall = readAnswer(*ev, buf, 3000);
    ASSERT_TRUE(inCall.has_value());
    EXPECT_EQ(*inCall, "[event]\r\nEVENT=\"CALL\"\r\nCALL=\"I\"\r\n");
    ev->write(eventsRequest());
    // The request written above stays held, since the end of the call sends no block.
    sim.control("/sim/call?state=");
    EXPECT_TRUE(readFor(*ev, 400).isEmpty());
    EXPECT_EQ(sim.state()["call"].toString(), "");
    EXPECT_FALSE(sim.state()["reports_call_end"].toBool());
    sim.control("/sim/callend?report=1");
    EXPECT_TRUE(sim.state()["reports_call_end"].toBool());

    // Events that come while no request waits are kept for the next requests, in order.
    sim.control("/sim/call?state=O"); // answers the waiting request
    sim.control("/sim/door?n=1&open=0");
    const auto ringing = readAnswer(*ev, buf, 3000);
    ASSERT_TRUE(ringing.has_value());
    EXPECT_TRUE(ringing->contains("CALL=\"O\""));
    // The queued event waits for a request and is not pushed on its own.
    EXPECT_TRUE(readFor(*ev, 300).isEmpty());
    ev->write(eventsRequest());
    const auto closed = readAnswer(*ev, buf, 3000);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, "[event]\r\nMESSAGE=\"1D0\"\r\n");

    // A new client is told the present state: the call rings.
    auto second = sim.connectTo();
    second->write(eventsRequest());
    QByteArray buf2;
    const auto greeting2 = readAnswer(*second, buf2, 3000);
    ASSERT_TRUE(greeting2.has_value());
    EXPECT_TRUE(greeting2->contains("[evstat]\r\n"));
    EXPECT_TRUE(greeting2->endsWith("EVENT=\"CALL\"\r\nCALL=\"O\"\r\n"));

    // Failing station: a waiting request gets "Server Error", then connections are closed.
    ev->write(eventsRequest());
    // Error mode answers the held request with a server error.
    sim.control("/sim/events?mode=error");
    QByteArray head3;
    const auto error = readAnswer(*ev, buf, 3000, &head3);
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE((head3 + *error).contains("Server Error"));
    // Close mode drops both event connections.
    sim.control("/sim/events?mode=close");
    QByteArray rest;
    EXPECT_TRUE(readUntilClosed(*ev, rest, 3000));
    EXPECT_TRUE(readUntilClosed(*second, rest, 3000));
    EXPECT_TRUE(sim.stopCleanly());
}

TEST(DoorSimRelays, LockRequestPulsesTheRelay)
{
    // A 400 ms relay pulse, so each lock request yields an on and an off event.
    DoorSim sim({"--user", "admin", "--password", "s3cret", "--relay-pulse-ms", "400"});
    ASSERT_TRUE(sim.ready()) << sim.errors().constData();

    auto ev = sim.connectTo();
    ev->write(eventsRequest(kToken));
    QByteArray buf;
    ASSERT_TRUE(readAnswer(*ev, buf, 3000).has_value());
    // A held request so the first relay event can be delivered.
    ev->write(eventsRequest(kToken));

    for (int relay : {1, 2}) {
        // As the panel does it: send, hold the connection 500 ms without reading, close.
        auto lock = sim.connectTo();
        lock->write(lockRequest(relay, kToken));
        // The lock socket is only written and never read.
        ASSERT_TRUE(lock->waitForBytesWritten(2000));

        const QByteArray n = QByteArray::number(relay);
        const auto on = readAnswer(*ev, buf, 3000);
        ASSERT_TRUE(on.has_value());
        QElapsedTimer sinceOn;
        sinceOn.start();
        EXPECT_EQ(*on, "[event]\r\nMESSAGE=\"" + n + "S1\"\r\n");
        ev->write(eventsRequest(kToken));
        const auto off = readAnswer(*ev, buf, 3000);
        ASSERT_TRUE(off.has_value());
        // The check allows 100 ms below the 400 ms pulse for timing spread between the two events.
        EXPECT_GE(sinceOn.elapsed(), 300);
        EXPECT_EQ(*off, "[event]\r\nMESSAGE=\"" + n + "S0\"\r\n");
        ev->write(eventsRequest(kToken));
        lock->close();

        const QJsonObject st = sim.state();
        // One pulse per lock request.
        EXPECT_EQ(st["relay_pulses"].toObject()["relay" + n].toInt(), 1);
        EXPECT_EQ(
            QByteArray::fromBase64(
                st["last_request"].toObject()["/cgi-bin/remctrl.sh?id=relay" + n].toString().toLatin1()),
            lockRequest(relay, kToken));
    }
    EXPECT_TRUE(sim.stopCleanly());
}

// Each video part starts with these bytes, followed by the length digits.
const QByteArray kPartHeader = "Content-Type: image/jpeg\r\nContent-Length: ";
// Each part ends with this trailer, which carries the boundary line.
const QByteArray kTrailer = "\r\n--tojekonec\r\n";

// One parsed part: the JPEG bytes, the X-Call-State character and the Title value.
struct Part
{
    QByteArray jpeg;
    char call = 0;
    QByteArray title;
};

// Cuts complete parts from buf, starting at a part header, checking every byte of the framing;
// returns false on a framing fault. The walk mirrors the client's counts: 16, 1, 9, title, 4.
bool takeParts(QByteArray& buf, QList<Part>& parts, QString* fault)
{
    for (;;) {
        // Too short to hold a header and a digit: wait for more bytes, not a fault.
        if (buf.size() < kPartHeader.size() + 2)
            return true;
        if (!buf.startsWith(kPartHeader)) {
            *fault = "no part header at part start";
            return false;
        }
        qsizetype pos = kPartHeader.size();
        const qsizetype digitsStart = pos;
        while (pos < buf.size() && buf[pos] >= '0' && buf[pos] <= '9')
            ++pos;
        const qsizetype titleEnd = buf.indexOf("\r\n\r\n", pos);
        // The digits reach the end of buf or no blank line has come yet: the part is incomplete,
        // wait.
        if (pos == buf.size() || titleEnd < 0)
            return true;
        const qsizetype n = buf.mid(digitsStart, pos - digitsStart).toLongLong();
        const qsizetype afterDigits = pos;
        Part p;
        // After the digits come "\r\nX-Call-State: " (16 bytes), the call character (1) and
        // "\r\nTitle: " (9 bytes), so the title starts 26 bytes after the digits.
        p.call = buf[afterDigits + 16];
        const qsizetype titleStart = afterDigits + 16 + 1 + 9;
        p.title = buf.mid(titleStart, titleEnd - titleStart);
        const qsizetype jpegStart = titleEnd + 4;
        // Wait until the JPEG and the trailer are complete.
        if (buf.size() < jpegStart + n + kTrailer.size())
            return true;
        // Rebuilding the head from the parsed values and comparing byte for byte catches any byte
        // that the fixed offsets above skipped over.
        const QByteArray expectedHead = kPartHeader + QByteArray::number(n) + "\r\nX-Call-State: " + p.call +
                                        "\r\nTitle: " + p.title + "\r\n\r\n";
        if (buf.left(jpegStart) != expectedHead) {
            *fault = "part header bytes differ: " + QString::fromLatin1(buf.left(jpegStart));
            return false;
        }
        p.jpeg = buf.mid(jpegStart, n);
        if (buf.mid(jpegStart + n, kTrailer.size()) != kTrailer) {
            *fault = "trailer missing";
            return false;
        }
        // The part is cut from buf and the loop tries the next one.
        buf.remove(0, jpegStart + n + kTrailer.size());
        parts.append(p);
    }
}

// Reads a video reply until `count` parts have come; checks the reply head once.
QList<Part> readParts(QTcpSocket& s, QByteArray& buf, int count, bool expectHead, QString* fault)
{
    QList<Part> parts;
    QElapsedTimer t;
    t.start();
    // Without a head to check, parsing starts at once at a part header.
    bool headDone = !expectHead;
    // The loop ends at count parts, after 5 s, or on the first fault.
    while (parts.size() < count && t.elapsed() < 5000 && fault->isEmpty()) {
        s.waitForReadyRead(50);
        buf += s.readAll();
        if (!headDone) {
            // The reply head is everything before the first part header and must end with the
            // boundary line.
            const qsizetype first = buf.indexOf(kPartHeader);
            if (first < 0)
                continue;
            const QByteArray head = buf.left(first);
            if (!head.startsWith("HTTP/1.1 200 OK\r\n") ||
                !head.contains("Content-Type: multipart/x-mixed-replace; boundary=tojekonec\r\n") ||
                !head.endsWith("\r\n\r\n--tojekonec\r\n"))
                *fault = "bad reply head: " + QString::fromLatin1(head);
            buf.remove(0, first);
            headDone = true;
        }
        // The return value is not needed: a fault is written into fault, which ends the loop.
        takeParts(buf, parts, fault);
    }
    return parts;
}

TEST(DoorSimVideo, StreamFramingPicturesAndFailureModes)
{
    // Pictures must come out at 320x240.
    DoorSim sim({"--hostname", "Gate7", "--width", "320", "--height", "240", "--fps", "25"});
    ASSERT_TRUE(sim.ready()) << sim.errors().constData();

    // Two viewers at once, as two panels watching the same station.
    auto v1 = sim.connectTo();
    auto v2 = sim.connectTo();
    v1->write(videoRequest());
    v2->write(videoRequest());
    QByteArray buf1, buf2;
    QString fault;
    // v1 reads five parts and v2 three, each with its own buffer and reply head.
    const QList<Part> parts = readParts(*v1, buf1, 5, true, &fault);
    ASSERT_TRUE(fault.isEmpty()) << fault.toStdString();
    ASSERT_EQ(parts.size(), 5);
    EXPECT_EQ(readParts(*v2, buf2, 3, true, &fault).size(), 3) << fault.toStdString();
    for (const Part& p : parts) {
        // '-' while no call runs; the title is the station's host name.
        EXPECT_EQ(p.call, '-');
        EXPECT_EQ(p.title, "Gate7");
        ASSERT_GE(p.jpeg.size(), 4);
        // Each picture starts with the JPEG start marker FF D8, ends with the end marker FF D9,
        // and decodes at the requested size.
        EXPECT_EQ(quint8(p.jpeg[0]), 0xFF);
        EXPECT_EQ(quint8(p.jpeg[1]), 0xD8);
        EXPECT_TRUE(p.jpeg.endsWith("\xFF\xD9"));
        QImage img;
        ASSERT_TRUE(img.loadFromData(p.jpeg, "JPG"));
        EXPECT_EQ(img.size(), QSize(320, 240));
    }
    EXPECT_NE(parts[0].jpeg, parts[4].jpeg) << "the picture is live";

    // The call position follows the call.
    sim.control("/sim/call?state=O");
    // Parts in flight are drained and buf1 cleared, so the next bytes can start in mid-part.
    readFor(*v1, 200);
    buf1.clear();
    QList<Part> ringing;
    // Resynchronise on the next part header, as the client does after a read in mid-part.
    QElapsedTimer t;
    t.start();
    while (ringing.isEmpty() && t.elapsed() < 3000) {
        v1->waitForReadyRead(50);
        buf1 += v1->readAll();
        // at > 0 drops the partial bytes before the header; at == 0 is already aligned; at < 0
        // keeps reading.
        const qsizetype at = buf1.indexOf(kPartHeader);
        if (at > 0)
            buf1.remove(0, at);
        if (at >= 0)
            takeParts(buf1, ringing, &fault);
    }
    ASSERT_FALSE(ringing.isEmpty()) << fault.toStdString();
    EXPECT_EQ(ringing.first().call, 'O');

    // Silent: the connection stays, nothing comes, not even after the client's repeated request.
    sim.control("/sim/video?mode=silent");
    // The first read drains parts sent before the mode change; only the following 700 ms must be
    // empty.
    readFor(*v1, 300);
    EXPECT_TRUE(readFor(*v1, 700).isEmpty());
    // Even a repeated request gets nothing back, and the connection stays open.
    v1->write(videoRequest());
    EXPECT_TRUE(readFor(*v1, 500).isEmpty());
    EXPECT_EQ(v1->state(), QAbstractSocket::ConnectedState);
    sim.control("/sim/video?mode=normal");
    buf1.clear();
    const QByteArray resumed = readFor(*v1, 1000);
    EXPECT_TRUE(resumed.contains(kPartHeader));
    // After normal mode, parts continue on the same reply without a new HTTP head.
    EXPECT_FALSE(resumed.contains("HTTP/1.1")) << "the running reply goes on";

    // Error: the station answers "Server Error"; close: it drops the connections.
    sim.control("/sim/video?mode=error");
    // The running reply on v1 gets the error text, and a new request on v3 gets a 500 answer with
    // no parts.
    EXPECT_TRUE(readFor(*v1, 1000).contains("Server Error"));
    auto v3 = sim.connectTo();
    v3->write(videoRequest());
    const QByteArray errorReply = readFor(*v3, 500);
    EXPECT_TRUE(errorReply.startsWith("HTTP/1.1 500 ")) << errorReply.constData();
    EXPECT_TRUE(errorReply.contains("Server Error"));
    EXPECT_FALSE(errorReply.contains(kPartHeader));
    // Close mode drops v1 and v2.
    sim.control("/sim/video?mode=close");
    QByteArray rest;
    EXPECT_TRUE(readUntilClosed(*v1, rest, 3000));
    EXPECT_TRUE(readUntilClosed(*v2, rest, 3000));

    const QJsonObject st = sim.state();
    // Four video requests: v1, v2, v1's repeated request and v3.
    EXPECT_EQ(st["requests"].toObject()["/video.mjpg"].toInt(), 4);
    EXPECT_EQ(QByteArray::fromBase64(st["last_request"].toObject()["/video.mjpg"].toString().toLatin1()),
              videoRequest());
    // No video request carried an Authorization header, so last_authorization stays null.
    EXPECT_TRUE(st["last_authorization"].isNull());
    EXPECT_TRUE(sim.stopCleanly());
}

} // namespace
