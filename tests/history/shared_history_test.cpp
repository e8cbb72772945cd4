// SPDX-License-Identifier: GPL-3.0-or-later
// The shared history's pure parts and its worker against a fake server: the setting's URL and how the log
// shows it, the outbox (sent only after the server's commit, resent after a lost answer, nothing twice,
// nothing lost across an outage) and the other workstations' events reaching the local file.
#include "base/WorkerThreads.h"
#include "history/HistoryStore.h"
#include "history/LogText.h"
#include "history/PgHistory.h"
#include "history/SharedHistorySync.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>

namespace {

TEST(SharedHistoryUrl, ParsedOrRefused)
{
    struct Case
    {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* user;
        const char* password;
        const char* database;
    };
    const Case cases[] = {
        {"postgresql://qel:secret@127.0.0.1:5433/history", true, "127.0.0.1", 5433, "qel", "secret",
         "history"},
        {"postgres://qel:secret@db.example:5432/h", true, "db.example", 5432, "qel", "secret", "h"},
        {"postgresql://127.0.0.1/history", true, "127.0.0.1", 5432, "", "", "history"},
        // Percent-encoded user and password are decoded.
        {"postgresql://d%C3%A9sk:p%40ss%3Aw%2Fo%25rd@[::1]:6000/qel", true, "::1", 6000, "d\xC3\xA9sk",
         "p@ss:w/o%rd", "qel"},
        {"  POSTGRESQL://u:p@h/d  ", true, "h", 5432, "u", "p", "d"},
        {"mysql://u:p@127.0.0.1/history", false, "", 0, "", "", ""},
        {"http://u:p@127.0.0.1/history", false, "", 0, "", "", ""},
        {"postgresql://u:p@127.0.0.1:5432/", false, "", 0, "", "", ""},
        {"postgresql://u:p@127.0.0.1:5432", false, "", 0, "", "", ""},
        {"postgresql:///history", false, "", 0, "", "", ""},
        {"postgresql://u:p@127.0.0.1:99999/history", false, "", 0, "", "", ""},
        {"postgresql://u:p@127.0.0.1:0/history", false, "", 0, "", "", ""},
        // Only the TLS options may follow the database name (see the next test).
        {"postgresql://u:p@127.0.0.1/history?application_name=x", false, "", 0, "", "", ""},
        {"postgresql://u:p@127.0.0.1/history?sslmode=disable&connect_timeout=0", false, "", 0, "", "", ""},
        {"postgresql://u:p@127.0.0.1/history#x", false, "", 0, "", "", ""},
        {"/var/lib/history.sqlite", false, "", 0, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SharedHistoryAddress a;
        QString error;
        const bool ok = history::ParseSharedHistoryUrl(QString::fromUtf8(c.url), &a, &error);
        ASSERT_EQ(ok, c.ok) << error.toStdString();
        if (!ok) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(a.host, QString::fromUtf8(c.host));
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.user, QString::fromUtf8(c.user));
        EXPECT_EQ(a.password, QString::fromUtf8(c.password));
        EXPECT_EQ(a.database, QString::fromUtf8(c.database));
    }
}

// sslmode (as libpq knows it) and sslrootcert are taken; anything else after the database name is refused
// with a line that says which options there are.
// Texts of other workstations reach the log escaped: one entry stays one line.
TEST(SharedHistoryLog, ControlCharactersAreEscaped)
{
    const std::pair<QString, QString> cases[] = {
        {"Gate", "Gate"},
        {QString::fromUtf8("Brána č. 1"), QString::fromUtf8("Brána č. 1")},
        {"a\r\nHISTORY: forged", "a\\r\\nHISTORY: forged"},
        {"tab\there", "tab\\there"},
        {QString("esc") + QChar(0x1b) + "[31m", "esc\\x1b[31m"},
        {QString("nul") + QChar(0) + "x", "nul\\x00x"},
        {QString("del") + QChar(0x7f), "del\\x7f"},
        {QString("nel") + QChar(0x85) + QChar(0x2028), "nel\\u0085\\u2028"},
        {"back\\slash", "back\\\\slash"},
        {QString(300, 'x'), QString(200, 'x') + "..."},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(history::LogSafe(in), out) << in.toStdString();
}

TEST(SharedHistoryUrl, TlsOptions)
{
    struct Case
    {
        const char* url;
        bool ok;
        const char* sslMode;
        const char* sslRootCert;
        const char* errorPart;
    };
    const Case cases[] = {
        {"postgresql://u:p@h/d", true, "", "", ""},
        {"postgresql://u:p@h/d?sslmode=disable", true, "disable", "", ""},
        {"postgresql://u:p@h/d?sslmode=require", true, "require", "", ""},
        {"postgresql://u:p@h/d?sslmode=verify-ca&sslrootcert=/etc/qel/ca.crt", true, "verify-ca",
         "/etc/qel/ca.crt", ""},
        {"postgresql://u:p@h/d?sslrootcert=%2Fsrv%2Fmy%20ca.crt&sslmode=verify-full", true, "verify-full",
         "/srv/my ca.crt", ""},
        {"postgresql://u:p@h/d?sslmode=prefer", false, "", "", "sslmode \"prefer\" is not one of"},
        {"postgresql://u:p@h/d?sslmode=VERIFY-FULL", false, "", "", "is not one of"},
        {"postgresql://u:p@h/d?sslmode=", false, "", "", "is not one of"},
        {"postgresql://u:p@h/d?sslrootcert=", false, "", "", "sslrootcert must name a file"},
        {"postgresql://u:p@h/d?sslrootcert=/a;b", false, "", "", "sslrootcert must name a file"},
        {"postgresql://u:p@h/d?sslcert=/x", false, "", "",
         "the option \"sslcert\" is not supported (only sslmode and sslrootcert)"},
        {"postgresql://u:p@h/d?host=evil", false, "", "", "the option \"host\" is not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SharedHistoryAddress a;
        QString error;
        ASSERT_EQ(history::ParseSharedHistoryUrl(QString::fromUtf8(c.url), &a, &error), c.ok)
            << error.toStdString();
        if (!c.ok) {
            EXPECT_TRUE(error.contains(QString::fromUtf8(c.errorPart))) << error.toStdString();
            continue;
        }
        EXPECT_EQ(a.sslMode, QString::fromUtf8(c.sslMode));
        EXPECT_EQ(a.sslRootCert, QString::fromUtf8(c.sslRootCert));
        EXPECT_EQ(a.database, QStringLiteral("d"));
    }
}

TEST(SharedHistoryUrl, TheLogNeverShowsThePassword)
{
    struct Case
    {
        const char* url;
        const char* shown;
        const char* secret; // must not appear, in any spelling
    };
    const Case cases[] = {
        {"postgresql://qel:secret@127.0.0.1:5433/history", "postgresql://qel:********@127.0.0.1:5433/history",
         "secret"},
        {"postgresql://qel:p%40ss%3Aword@127.0.0.1/h", "postgresql://qel:********@127.0.0.1/h", "ss"},
        {"postgresql://127.0.0.1/history", "postgresql://127.0.0.1/history", nullptr},
        {"postgresql://qel@127.0.0.1/history", "postgresql://qel@127.0.0.1/history", nullptr},
        // Not a URL: nothing of it is shown (it may hold a password typed in the wrong place).
        {"qel:secret 127.0.0.1", "(not a postgresql:// URL)", "secret"},
        {"", "(not a postgresql:// URL)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const QString shown = history::MaskedHistoryUrl(QString::fromUtf8(c.url));
        EXPECT_EQ(shown, QString::fromUtf8(c.shown));
        if (c.secret) {
            EXPECT_FALSE(shown.contains(QString::fromUtf8(c.secret)));
        }
    }
}

// The server side kept in memory: rows by id with their position, and faults to switch on.
struct FakeServerState
{
    std::mutex mutex;
    bool down = false;
    int loseAnswers = 0; // commits, then reports a failure (the answer was lost)
    qint64 seq = 0;
    struct Row
    {
        HistoryEvent event;
        qint64 seq;
    };
    QHash<QString, Row> rows;
    QHash<QString, int> writes; // upserts received per id
    int opened = 0;

    QList<HistoryEvent> All()
    {
        std::lock_guard lock(mutex);
        QList<HistoryEvent> all;
        for (const Row& r : rows)
            all.append(r.event);
        return all;
    }
    void Add(const HistoryEvent& e)
    {
        std::lock_guard lock(mutex);
        rows.insert(e.id, {e, ++seq});
    }
};

class FakeServer : public TSharedHistoryServer
{
public:
    explicit FakeServer(std::shared_ptr<FakeServerState> s) : s_(std::move(s)) {}
    bool Upsert(const QList<HistoryEvent>& events, QString* error) override
    {
        std::lock_guard lock(s_->mutex);
        if (s_->down) {
            *error = QStringLiteral("server closed the connection unexpectedly");
            return false;
        }
        for (const HistoryEvent& e : events) {
            ++s_->writes[e.id];
            auto it = s_->rows.find(e.id);
            if (it == s_->rows.end())
                s_->rows.insert(e.id, {e, ++s_->seq});
            else if (!(it->event == e))
                *it = {e, ++s_->seq};
        }
        if (s_->loseAnswers > 0) {
            --s_->loseAnswers;
            *error = QStringLiteral("could not receive data from server");
            return false;
        }
        return true;
    }
    QList<HistoryEvent> ChangedSince(qint64 after, int limit, qint64* last, QString* error) override
    {
        std::lock_guard lock(s_->mutex);
        if (s_->down) {
            *error = QStringLiteral("server closed the connection unexpectedly");
            return {};
        }
        QList<FakeServerState::Row> found;
        for (const auto& r : s_->rows)
            if (r.seq > after)
                found.append(r);
        std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
        QList<HistoryEvent> out;
        for (const auto& r : found.mid(0, limit)) {
            out.append(r.event);
            *last = r.seq;
        }
        return out;
    }

private:
    std::shared_ptr<FakeServerState> s_;
};

struct SafeLog
{
    std::mutex mutex;
    QStringList lines;
    LogFn fn()
    {
        return [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        };
    }
    int Count(const QString& part)
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const QString& l : lines)
            n += l.contains(part);
        return n;
    }
    QString All()
    {
        std::lock_guard lock(mutex);
        return lines.join('\n');
    }
};

template <typename F> bool WaitFor(F f, int ms = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!f()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(5);
    }
    return true;
}

class SharedHistorySync : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(TSqliteHistory::FileName());
        server = std::make_shared<FakeServerState>();
        TSharedHistorySync::Config config;
        config.maskedUrl = QStringLiteral("postgresql://qel:********@127.0.0.1:5433/h");
        config.serverKey = QStringLiteral("127.0.0.1:5433/h");
        config.localPath = path;
        config.workstation = QStringLiteral("Desk A");
        config.pollMs = 20;
        config.maxRetryMs = 40;
        sync = TSharedHistorySync::Start(
            config,
            [s = server](QString* error) -> std::unique_ptr<TSharedHistoryServer> {
                std::lock_guard lock(s->mutex);
                if (s->down) {
                    *error = QStringLiteral("connection refused");
                    return nullptr;
                }
                ++s->opened;
                return std::make_unique<FakeServer>(s);
            },
            log.fn());
        backend = sync->Outbox(TSqliteHistory::OpenForWriting(path, log.fn()));
        ASSERT_TRUE(backend);
    }
    void TearDown() override
    {
        sync->Stop();
        StopAndJoinAllWorkers();
        backend.reset();
    }
    HistoryEvent Write(const QString& station)
    {
        HistoryEvent e = history::NewEvent(history::kLockOpened, station, QStringLiteral("lock1"),
                                           QStringLiteral("Desk A"));
        QString error;
        EXPECT_TRUE(backend->Insert(e, &error)) << error.toStdString();
        return e;
    }
    int Unsent()
    {
        QString error;
        auto store = TSqliteHistory::OpenForReading(path, &error);
        return store ? int(store->Unsent(1000).size()) : -1;
    }
    QList<HistoryEvent> Local()
    {
        QString error;
        auto store = TSqliteHistory::OpenForReading(path, &error);
        return store ? store->OldestFirst({}) : QList<HistoryEvent>();
    }

    QTemporaryDir dir;
    QString path;
    std::shared_ptr<FakeServerState> server;
    SafeLog log;
    std::shared_ptr<TSharedHistorySync> sync;
    std::unique_ptr<THistoryBackend> backend;
};

TEST_F(SharedHistorySync, EventsOfAnOutageAreSentOnceWhenTheServerIsBack)
{
    Write(QStringLiteral("Gate"));
    ASSERT_TRUE(WaitFor([&] { return server->All().size() == 1; })) << log.All().toStdString();
    EXPECT_EQ(log.Count(QStringLiteral("in use by workstation \"Desk A\"")), 1);
    {
        std::lock_guard lock(server->mutex);
        server->down = true;
    }
    QStringList kept;
    for (int i = 0; i < 5; ++i) {
        kept << Write(QStringLiteral("Door %1").arg(i)).id;
        QThread::msleep(30);
    }
    ASSERT_TRUE(WaitFor([&] { return !sync->Online(); }));
    ASSERT_TRUE(WaitFor([&] { return server->opened >= 1 && Unsent() == 5; }));
    // Several tries fail during the outage; it is logged once.
    QThread::msleep(300);
    EXPECT_EQ(log.Count(QStringLiteral("cannot be reached")), 1) << log.All().toStdString();
    EXPECT_EQ(server->All().size(), 1);
    {
        std::lock_guard lock(server->mutex);
        server->down = false;
    }
    ASSERT_TRUE(WaitFor([&] { return server->All().size() == 6 && Unsent() == 0; }))
        << log.All().toStdString();
    EXPECT_TRUE(WaitFor([&] { return log.Count(QStringLiteral("is back after")) == 1; }));
    EXPECT_EQ(log.Count(QStringLiteral("5 kept events sent")), 1) << log.All().toStdString();
    std::lock_guard lock(server->mutex);
    for (const QString& id : kept)
        EXPECT_EQ(server->writes.value(id), 1) << id.toStdString();
}

TEST_F(SharedHistorySync, ALostAnswerMeansAResendThatStoresNothingTwice)
{
    {
        std::lock_guard lock(server->mutex);
        server->loseAnswers = 1;
    }
    const HistoryEvent e = Write(QStringLiteral("Gate"));
    ASSERT_TRUE(WaitFor([&] { return Unsent() == 0; })) << log.All().toStdString();
    std::lock_guard lock(server->mutex);
    EXPECT_EQ(server->rows.size(), 1);
    // Committed by the first try, whose answer was lost; sent again, and still one row.
    EXPECT_EQ(server->writes.value(e.id), 2);
    EXPECT_EQ(server->rows.value(e.id).seq, 1);
}

TEST_F(SharedHistorySync, FilesAttachedLaterAreSentAgain)
{
    const HistoryEvent e = Write(QStringLiteral("Gate"));
    ASSERT_TRUE(WaitFor([&] { return server->All().size() == 1 && Unsent() == 0; }));
    QString error;
    ASSERT_TRUE(backend->AttachFiles(e.id, QStringLiteral("/snap/1.jpg"), QString(), &error));
    ASSERT_TRUE(WaitFor([&] {
        const auto all = server->All();
        return all.size() == 1 && all[0].snapshot == QStringLiteral("/snap/1.jpg");
    })) << log.All().toStdString();
    EXPECT_TRUE(WaitFor([&] { return Unsent() == 0; }));
}

TEST_F(SharedHistorySync, OtherWorkstationsEventsReachTheLocalFileAndTheLog)
{
    HistoryEvent other = history::NewEvent(history::kIncomingCall, QStringLiteral("Gate"),
                                           QStringLiteral("answered"), QStringLiteral("Desk B"));
    other.durationS = 12;
    server->Add(other);
    ASSERT_TRUE(WaitFor([&] { return Local().size() == 1; })) << log.All().toStdString();
    const HistoryEvent got = Local()[0];
    EXPECT_EQ(got.id, other.id);
    EXPECT_EQ(got.workstation, QStringLiteral("Desk B"));
    EXPECT_EQ(got.durationS, 12);
    EXPECT_TRUE(WaitFor([&] {
        return log.Count(QStringLiteral(
                   "HISTORY: shared incoming_call answered \"Gate\" 12 s from \"Desk B\"")) == 1;
    }));
    // Read, not to be sent back.
    EXPECT_EQ(Unsent(), 0);
    // Own events coming back from the server are not logged as the others' are.
    Write(QStringLiteral("Door"));
    ASSERT_TRUE(WaitFor([&] { return server->All().size() == 2 && sync->Received() >= 2; }));
    EXPECT_EQ(log.Count(QStringLiteral(" s from \"")), 1) << log.All().toStdString();
}

// The local side alone: a change made here and not yet sent is not overwritten by the server's older copy.
TEST(SharedHistoryLocal, UnsentChangesWinOverTheServersCopy)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(TSqliteHistory::FileName());
    auto store = TSqliteHistory::OpenForWriting(path, {});
    ASSERT_TRUE(store);
    HistoryEvent e = history::NewEvent(history::kIncomingCall, QStringLiteral("Gate"),
                                       QStringLiteral("answered"), QStringLiteral("Desk A"));
    ASSERT_TRUE(store->Insert(e, nullptr));
    QList<UnsentEvent> unsent = store->Unsent(10);
    ASSERT_EQ(unsent.size(), 1);
    // Changed while the first revision is on its way.
    ASSERT_TRUE(store->AttachFiles(e.id, QString(), QStringLiteral("/rec/1.avi"), nullptr));
    ASSERT_TRUE(store->MarkSent(unsent));
    EXPECT_EQ(store->UnsentCount(), 1);
    // The server still has the first revision; reading it back keeps the recording here.
    ASSERT_TRUE(store->MergeShared({e}, QStringLiteral("s"), 7));
    EXPECT_EQ(store->OldestFirst({})[0].recording, QStringLiteral("/rec/1.avi"));
    EXPECT_EQ(store->SharedPosition(QStringLiteral("s")), 7);
    EXPECT_EQ(store->SharedPosition(QStringLiteral("another server")), 0);
    unsent = store->Unsent(10);
    ASSERT_EQ(unsent.size(), 1);
    ASSERT_TRUE(store->MarkSent(unsent));
    EXPECT_EQ(store->UnsentCount(), 0);
    // Once sent, the server's copy (with a mark added elsewhere) is taken.
    HistoryEvent marked = unsent[0].event;
    marked.recordingDeleted = true;
    ASSERT_TRUE(store->MergeShared({marked}, QStringLiteral("s"), 9));
    EXPECT_TRUE(store->OldestFirst({})[0].recordingDeleted);
    EXPECT_EQ(store->UnsentCount(), 0);
}

} // namespace
