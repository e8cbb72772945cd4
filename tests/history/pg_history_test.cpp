// The shared history's PostgreSQL backend against a real server, which tests/acceptance/pgserver.py starts
// for this test and names in QEL_TEST_PG_URL: the schema made by workstations that start together, writes
// that are idempotent by id, the read position, and the bounded, password-free failure of an unreachable
// server.
#include "history/PgHistory.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QUuid>

#include <atomic>
#include <thread>
#include <vector>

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
