// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/HistoryStore.h"

#include <QList>
#include <QString>

#include <memory>

// Where the shared history of every workstation is kept: the setting HistoryDatabase,
// "postgresql://user:password@host:port/database?sslmode=verify-full&sslrootcert=/path/ca.crt" (user,
// password, port and the two TLS options optional; user and password percent-encoded). sslmode is one of
// disable, require, verify-ca, verify-full (as libpq means them; without it libpq's default, prefer);
// sslrootcert names the CA certificate file that verify-ca and verify-full check the server against. Empty:
// this workstation keeps its history in its own SQLite file only.
struct SharedHistoryAddress
{
    QString host;
    int port = 5432;
    QString user;
    QString password;
    QString database;
    QString sslMode;     // empty: libpq's default
    QString sslRootCert; // empty: libpq's default (~/.postgresql/root.crt)

    // "host:port/database": names the server in the local store's read position.
    QString Key() const;
    bool operator==(const SharedHistoryAddress&) const = default;
};

namespace history {

// Parses the setting; false with error set for another scheme, a missing host or database, a bad port, an
// option other than sslmode and sslrootcert or a value of sslmode libpq does not know.
bool ParseSharedHistoryUrl(const QString& url, SharedHistoryAddress* address, QString* error);
// The setting as the log may show it: the password (and only it) replaced by "********". Text that is no
// URL is shown as "(not a postgresql:// URL)", so a mistyped password never reaches the log either.
QString MaskedHistoryUrl(const QString& url);

} // namespace history

// What the shared history's worker needs of the server: writing events idempotently (by id) and reading
// what was stored or changed after a position. TPgHistory is the real one; tests use a fake.
class TSharedHistoryServer
{
public:
    virtual ~TSharedHistoryServer() = default;
    virtual bool Upsert(const QList<HistoryEvent>& events, QString* error) = 0;
    virtual QList<HistoryEvent> ChangedSince(qint64 after, int limit, qint64* last, QString* error) = 0;
};

// The shared history on a PostgreSQL server (Qt SQL's QPSQL driver). The schema is created or migrated
// when it is opened, under an advisory lock, so workstations starting together do not collide. Every
// network step is bounded: the connection by connect_timeout, each statement by statement_timeout, a
// silent peer by TCP keepalive and tcp_user_timeout. One object is used from one thread only.
class TPgHistory : public THistoryBackend, public TSharedHistoryServer
{
public:
    static constexpr int kSchemaVersion = 2;
    static constexpr int kConnectTimeoutS = 3;
    static constexpr int kStatementTimeoutMs = 5000;
    // What is taken of other workstations' rows: at most kMaxBatch rows per read, ids of at most
    // kMaxIdChars characters (others are left out), texts cut to these lengths.
    static constexpr int kMaxBatch = 1000;
    static constexpr int kMaxIdChars = 64;
    static constexpr int kMaxNameChars = 256;
    static constexpr int kMaxWordChars = 64;
    static constexpr int kMaxPathChars = 4096;

    ~TPgHistory() override;

    // Connects and migrates; null with error set (the password never appears in it).
    static std::unique_ptr<TPgHistory> Open(const SharedHistoryAddress& address, QString* error);

    // Writes (inserts, or updates the files and marks of) the events in one transaction; an event already
    // there with the same content changes nothing. Each stored or changed event gets a new position in
    // the server's sequence, after every position another workstation has read.
    bool Upsert(const QList<HistoryEvent>& events, QString* error) override;
    bool Insert(const HistoryEvent& event, QString* error) override;
    bool AttachFiles(const QString& id, const QString& snapshot, const QString& recording, QString* error,
                     const QString& snapshotSha256 = {}, const QString& recordingSha256 = {}) override;
    bool MarkFileDeleted(const QString& path, QString* error) override;

    // At most limit (and kMaxBatch) events stored or changed after position `after`, in position order,
    // bounded as the constants above say; *last is the position of the last one returned (unchanged when
    // none).
    QList<HistoryEvent> ChangedSince(qint64 after, int limit, qint64* last, QString* error) override;
    // Events oldest first within the filter's dates (the export).
    QList<HistoryEvent> OldestFirst(const HistoryFilter& filter, QString* error);
    int SchemaVersion(QString* error = nullptr) const;

private:
    explicit TPgHistory(QString connection);
    bool Migrate(QString* error);

    QString connection_;
};
