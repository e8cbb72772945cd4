// SPDX-License-Identifier: GPL-3.0-or-later
// Sending a lock request: the line goes out over a bounded connection, and the pause is kept whether a
// station listens or not.
#include "panel/StationRequests.h"

#include "tests/common/TestSupport.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace {

// A line that already ends in CRLF gets one more: "GET /x HTTP/1.1\r\n" is 17 bytes, and 19
// arrive. SendTcpLine also returns no earlier than the 300 ms pause.
TEST(SendTcpLine, SendsTheLineWithCrLfAndWaitsThePause)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, [&, s] { received += s->readAll(); });
    });
    const QString port = QString::number(server.serverPort());
    QElapsedTimer t;
    t.start();
    // SendTcpLine blocks; the server answers in the same thread once it returns.
    EXPECT_TRUE(SendTcpLine("127.0.0.1", port, "GET /x HTTP/1.1\r\n", 300));
    EXPECT_GE(t.elapsed(), 300);
    // The server accepts and reads only while WaitFor runs the event loop, after the blocking send
    // has returned.
    EXPECT_TRUE(testsupport::WaitFor([&] { return received.size() >= 19; }, 3000));
    EXPECT_EQ(received, QByteArray("GET /x HTTP/1.1\r\n\r\n"));
}

TEST(SendTcpLine, NothingListeningReturnsAfterThePause)
{
    const int port = testsupport::FreeTcpPort();
    QElapsedTimer t;
    t.start();
    // A refused connection still returns true and still waits out the full pause. The 3000 ms
    // bound keeps the failed connect attempt from adding a long delay.
    EXPECT_TRUE(SendTcpLine("127.0.0.1", QString::number(port), "x", 200))
        << "nothing to send to is no send failure";
    EXPECT_GE(t.elapsed(), 200);
    EXPECT_LT(t.elapsed(), 3000);
}

TEST(SendTcpLine, ALockRequestArrivesWithItsClosingEmptyLine)
{
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray received;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, [&, s] { received += s->readAll(); });
    });
    // With a pause of 0, the call returns right after sending. LockRequest puts the relay number
    // into the query and the given credentials into the Authorization header, and SendTcpLine's
    // added CRLF supplies the closing empty line.
    SendTcpLine("127.0.0.1", QString::number(server.serverPort()), LockRequest(2, "dXNlcjpwdw=="), 0);
    const QByteArray expected = "GET /cgi-bin/remctrl.sh?id=relay2 HTTP/1.1\r\nAuthorization: Basic "
                                "dXNlcjpwdw==\r\n\r\n";
    EXPECT_TRUE(testsupport::WaitFor([&] { return received.size() >= expected.size(); }, 3000));
    EXPECT_EQ(received, expected);
}

} // namespace
