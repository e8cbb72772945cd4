// SPDX-License-Identifier: GPL-3.0-or-later
// The shared history's PostgreSQL backend against a real server, which tests/acceptance/pgserver.py starts
// for this test and names in QEL_TEST_PG_URL: the schema made by workstations that start together, writes
// that are idempotent by id, the read position, and the bounded, password-free failure of an unreachable
// server.
#include "history/HistoryStore.h"
#include "history/PgHistory.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>

#include <atomic>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

SharedHistoryAddress ServerAddress()
{
    const QString url = qEnvironmentVariable("QEL_TEST_PG_URL");
    SharedHistoryAddress a;
    QString error;
    if (url.isEmpty() || !history::ParseSharedHistoryUrl(url, &a, &error))
        ADD_FAILURE() << "QEL_TEST_PG_URL is not set to a postgresql:// URL (run through pgserver.py)";
    return a;
}

// A new, empty database on the server; its address.
SharedHistoryAddress FreshDatabase()
{
    SharedHistoryAddress a = ServerAddress();
    const QString name = QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("admin"));
        db.setHostName(a.host);
        db.setPort(a.port);
        db.setUserName(a.user);
        db.setPassword(a.password);
        db.setDatabaseName(QStringLiteral("postgres"));
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(QStringLiteral("CREATE DATABASE ") + name));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("admin"));
    a.database = name;
    return a;
}

HistoryEvent Event(const QString& station, const QString& workstation)
{
    return history::NewEvent(history::kLockOpened, station, QStringLiteral("lock1"), workstation);
}

TEST(PgHistory, WorkstationsStartingTogetherShareOneSchema)
{
    const SharedHistoryAddress a = FreshDatabase();
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    std::vector<QString> errors(6);
    for (size_t i = 0; i < errors.size(); ++i)
        threads.emplace_back([&, i] {
            if (auto store = TPgHistory::Open(a, &errors[i])) {
                if (store->SchemaVersion() == TPgHistory::kSchemaVersion)
                    ++opened;
            }
        });
    for (auto& t : threads)
        t.join();
    for (const QString& e : errors)
        EXPECT_TRUE(e.isEmpty()) << e.toStdString();
    EXPECT_EQ(opened.load(), int(errors.size()));
}

TEST(PgHistory, AResendStoresNothingTwiceAndChangesMoveToTheEnd)
{
    const SharedHistoryAddress a = FreshDatabase();
    QString error;
    auto desk = TPgHistory::Open(a, &error);
    ASSERT_TRUE(desk) << error.toStdString();
    auto other = TPgHistory::Open(a, &error);
    ASSERT_TRUE(other) << error.toStdString();

    const HistoryEvent first = Event(QStringLiteral("Gate"), QStringLiteral("Desk A"));
    const HistoryEvent second = Event(QStringLiteral("Door"), QStringLiteral("Desk B"));
    ASSERT_TRUE(desk->Upsert({first}, &error)) << error.toStdString();
    ASSERT_TRUE(other->Upsert({second}, &error)) << error.toStdString();
    qint64 last = 0;
    QList<HistoryEvent> rows = other->ChangedSince(0, 100, &last, &error);
    ASSERT_EQ(rows.size(), 2) << error.toStdString();
    EXPECT_EQ(rows[0], first);
    EXPECT_EQ(rows[1], second);
    const qint64 position = last;

    // The same events again (a resend after a lost answer): nothing new to read.
    ASSERT_TRUE(desk->Upsert({first, second}, &error)) << error.toStdString();
    EXPECT_TRUE(other->ChangedSince(position, 100, &last, &error).isEmpty());
    EXPECT_EQ(other->OldestFirst({}, &error).size(), 2);

    // A recording attached later: the event is read again, with it.
    HistoryEvent withFile = first;
    withFile.recording = QStringLiteral("/rec/1.avi");
    ASSERT_TRUE(desk->Upsert({withFile}, &error)) << error.toStdString();
    rows = other->ChangedSince(position, 100, &last, &error);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0], withFile);
    EXPECT_GT(last, position);
    // And a mark set by the interface's own call.
    ASSERT_TRUE(desk->MarkFileDeleted(QStringLiteral("/rec/1.avi"), &error)) << error.toStdString();
    rows = other->ChangedSince(last, 100, &last, &error);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0].recordingDeleted);
}

TEST(PgHistory, AnUnreachableServerFailsSoonAndTheErrorHoldsNoPassword)
{
    // A port where nothing listens: taken and let go.
    SharedHistoryAddress a = ServerAddress();
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        a.port = probe.serverPort();
    }
    a.password = QStringLiteral("Hidden-Pass-123");
    QString error;
    QElapsedTimer took;
    took.start();
    EXPECT_FALSE(TPgHistory::Open(a, &error));
    EXPECT_LT(took.elapsed(), (TPgHistory::kConnectTimeoutS + 2) * 1000);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(error.contains(a.password)) << error.toStdString();

    // A wrong password is refused, and not repeated in the error either.
    a = ServerAddress();
    a.password = QStringLiteral("Wrong-Pass-456");
    EXPECT_FALSE(TPgHistory::Open(a, &error));
    EXPECT_FALSE(error.contains(a.password)) << error.toStdString();
}

} // namespace

// The server of this test speaks TLS with a certificate for "localhost" only, signed by a CA of the
// test's own (QEL_TEST_PG_CA); QEL_TEST_PG_OTHER_CA is a CA that signed nothing of it. The URL's sslmode
// and sslrootcert decide: each refusal is one line that says why.
TEST(PgHistory, TlsIsVerifiedAsTheUrlSays)
{
    const QString ca = qEnvironmentVariable("QEL_TEST_PG_CA");
    const QString otherCa = qEnvironmentVariable("QEL_TEST_PG_OTHER_CA");
    ASSERT_FALSE(ca.isEmpty() || otherCa.isEmpty()) << "run through pgserver.py, which makes the CAs";
    struct Case
    {
        const char* what;
        QString host, mode, rootCert;
        const char* errorPart; // empty: connects
    };
    const Case cases[] = {
        {"verify-full, the name in the certificate, its CA", "localhost", "verify-full", ca, ""},
        {"verify-ca, its CA, any name", "127.0.0.1", "verify-ca", ca, ""},
        {"require without a CA: encrypted, not checked", "127.0.0.1", "require", "", ""},
        // libpq: require with a CA file checks the CA as verify-ca does.
        {"require with an unknown CA", "127.0.0.1", "require", otherCa, "certificate verify failed"},
        {"verify-full, a name the certificate does not hold", "127.0.0.1", "verify-full", ca,
         "does not match host name"},
        {"verify-full, an unknown CA", "localhost", "verify-full", otherCa, "certificate verify failed"},
        {"verify-ca, an unknown CA", "127.0.0.1", "verify-ca", otherCa, "certificate verify failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString url = qEnvironmentVariable("QEL_TEST_PG_URL");
        url.replace(QStringLiteral("@127.0.0.1:"), QStringLiteral("@") + c.host + QLatin1Char(':'));
        url += QStringLiteral("?sslmode=") + c.mode;
        if (!c.rootCert.isEmpty())
            url += QStringLiteral("&sslrootcert=") + QString::fromUtf8(QUrl::toPercentEncoding(c.rootCert));
        SharedHistoryAddress a;
        QString error;
        ASSERT_TRUE(history::ParseSharedHistoryUrl(url, &a, &error)) << error.toStdString();
        auto store = TPgHistory::Open(a, &error);
        if (!*c.errorPart) {
            ASSERT_TRUE(store) << error.toStdString();
            EXPECT_EQ(store->SchemaVersion(), TPgHistory::kSchemaVersion);
            continue;
        }
        EXPECT_FALSE(store);
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.errorPart))) << error.toStdString();
        EXPECT_FALSE(error.contains(QLatin1Char('\n'))) << error.toStdString();
        EXPECT_FALSE(error.contains(a.password)) << error.toStdString();
    }
}

// sslmode=require against a server that answers the request for TLS with "no" (as PostgreSQL without TLS
// does): refused, never sent in clear.
TEST(PgHistory, RequireRefusesAServerWithoutTls)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<int> cleartextBytes{0};
    std::thread server([&] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0)
            return;
        char request[8];
        if (::recv(peer, request, sizeof request, MSG_WAITALL) == 8 && ::send(peer, "N", 1, 0) == 1) {
            char more[256];
            timeval wait{5, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            for (ssize_t n; (n = ::recv(peer, more, sizeof more, 0)) > 0;)
                cleartextBytes += int(n);
        }
        ::close(peer);
    });
    SharedHistoryAddress a = ServerAddress();
    a.port = ntohs(addr.sin_port);
    a.sslMode = QStringLiteral("require");
    QString error;
    EXPECT_FALSE(TPgHistory::Open(a, &error));
    server.join();
    ::close(listener);
    EXPECT_TRUE(error.contains(QStringLiteral("server does not support SSL, but SSL was required")))
        << error.toStdString();
    EXPECT_EQ(cleartextBytes.load(), 0);
}

// Other workstations' rows are bounded as they are read: long texts cut, an id that is none of ours left
// out, no batch above the limit.
TEST(PgHistory, RowsOfOtherWorkstationsAreBounded)
{
    const SharedHistoryAddress a = FreshDatabase();
    QString error;
    auto store = TPgHistory::Open(a, &error);
    ASSERT_TRUE(store) << error.toStdString();
    HistoryEvent big = Event(QString(100000, QLatin1Char('s')), QStringLiteral("Desk\r\nB"));
    big.recording = QString(100000, QLatin1Char('r'));
    HistoryEvent oddId = Event(QStringLiteral("Gate"), QStringLiteral("Desk B"));
    oddId.id = QString(65, QLatin1Char('x'));
    QList<HistoryEvent> many{big, oddId};
    for (int i = 0; i < TPgHistory::kMaxBatch + 10; ++i)
        many << Event(QStringLiteral("Gate"), QStringLiteral("Desk B"));
    ASSERT_TRUE(store->Upsert(many, &error)) << error.toStdString();
    qint64 last = 0;
    const QList<HistoryEvent> rows = store->ChangedSince(0, 100000, &last, &error);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    ASSERT_EQ(rows.size(), TPgHistory::kMaxBatch);
    EXPECT_EQ(rows[0].id, big.id);
    EXPECT_EQ(rows[0].station.size(), TPgHistory::kMaxNameChars);
    EXPECT_EQ(rows[0].recording.size(), TPgHistory::kMaxPathChars);
    EXPECT_EQ(rows[0].workstation, big.workstation);
    EXPECT_NE(rows[1].id, oddId.id);
}

// One filter, two backends: the local SQLite history and the shared PostgreSQL one hold the same events
// and must give the same rows, in the same order, for every filter the window and the export use.
TEST(PgHistory, FiltersSelectTheSameRowsAsTheLocalHistory)
{
    QTemporaryDir dir;
    auto local = TSqliteHistory::OpenForWriting(dir.filePath(TSqliteHistory::FileName()), {});
    ASSERT_TRUE(local);
    QString error;
    auto shared = TPgHistory::Open(FreshDatabase(), &error);
    ASSERT_TRUE(shared) << error.toStdString();

    const QDate day(2026, 3, 10);
    const QStringList stations{QStringLiteral("Back door"), QStringLiteral("Gate 50%"),
                               QStringLiteral("Yard_2"), QStringLiteral("Yard 12"),
                               QStringLiteral("Shed\\East")};
    QList<HistoryEvent> events;
    for (int i = 0; i < 20; ++i) {
        // Two events an hour, over four local days.
        const QDateTime at(day.addDays(i / 5), QTime(6 + i % 5 * 3, 30));
        HistoryEvent e = history::NewEvent(
            i % 4 ? history::kIncomingCall : history::kLockOpened, stations[i % stations.size()],
            i % 3 ? QStringLiteral("answered") : QStringLiteral("declined"), QStringLiteral("desk"), at);
        events << e;
        ASSERT_TRUE(local->Insert(e, &error)) << error.toStdString();
    }
    ASSERT_TRUE(shared->Upsert(events, &error)) << error.toStdString();

    struct Case
    {
        const char* what;
        HistoryFilter filter;
        int rows;
    };
    auto filter = [](auto set) {
        HistoryFilter f;
        set(f);
        return f;
    };
    const Case cases[] = {
        {"no filter", {}, 20},
        {"one station exactly", filter([](HistoryFilter& f) { f.station = QStringLiteral("Back door"); }), 4},
        {"a part of the name, any case",
         filter([](HistoryFilter& f) { f.stationText = QStringLiteral("BACK"); }), 4},
        {"a part that holds %", filter([](HistoryFilter& f) { f.stationText = QStringLiteral("50%"); }), 4},
        {"a part that holds _", filter([](HistoryFilter& f) { f.stationText = QStringLiteral("d_"); }), 4},
        {"a part that holds \\", filter([](HistoryFilter& f) { f.stationText = QStringLiteral("d\\e"); }), 4},
        {"a part of two names", filter([](HistoryFilter& f) { f.stationText = QStringLiteral("yard"); }), 8},
        {"an event", filter([](HistoryFilter& f) { f.event = history::kLockOpened; }), 5},
        {"an outcome", filter([](HistoryFilter& f) { f.outcome = QStringLiteral("declined"); }), 7},
        {"from a day on", filter([&](HistoryFilter& f) { f.since = day.addDays(2); }), 10},
        {"up to a day", filter([&](HistoryFilter& f) { f.until = day; }), 5},
        {"one day, a part of the name and an outcome", filter([&](HistoryFilter& f) {
             f.since = f.until = day.addDays(1);
             f.stationText = QStringLiteral("ya");
             f.outcome = QStringLiteral("answered");
         }),
         2},
    };
    // The rows as their stations and local times, in order: what a failure shows.
    auto shown = [](const QList<HistoryEvent>& rows) {
        QStringList list;
        for (const HistoryEvent& e : rows)
            list << e.station + QLatin1Char('@') + e.time.toLocalTime().toString(QStringLiteral("dd.HH"));
        return list.join(QStringLiteral(", ")).toStdString();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QString localError, sharedError;
        const QList<HistoryEvent> expected = local->OldestFirst(c.filter, &localError);
        EXPECT_TRUE(localError.isEmpty()) << localError.toStdString();
        EXPECT_EQ(expected.size(), c.rows) << shown(expected);
        EXPECT_EQ(shown(shared->OldestFirst(c.filter, &sharedError)), shown(expected));
        EXPECT_TRUE(sharedError.isEmpty()) << sharedError.toStdString();
    }
}
