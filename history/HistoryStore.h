// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/EventLog.h"
#include "history/HistoryEvent.h"

#include <QDate>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// What the history window and the export ask for. Empty fields do not filter.
struct HistoryFilter
{
    QString station;     // exactly this station
    QString stationText; // a part of the station's name, any case
    QString event;
    QString outcome;
    QDate since; // local dates, both included
    QDate until;
};

// Where a page of the newest-first list goes on: the last row shown (time and id).
struct HistoryCursor
{
    qint64 timeMs = 0;
    QString id;
};

// A place events are kept. The SQLite file in the data folder is the one backend today; a shared server
// is another. Each method is one committed transaction and says whether it was stored; error describes a
// failure. One object is used from one thread only.
class THistoryBackend
{
public:
    virtual ~THistoryBackend() = default;
    // Stores the event; an event whose id is stored already is left as it is (a retried write never
    // doubles a row).
    virtual bool Insert(const HistoryEvent& event, QString* error) = 0;
    // Sets a stored event's snapshot or recording (non-empty arguments only), each with its SHA-256.
    virtual bool AttachFiles(const QString& id, const QString& snapshot, const QString& recording,
                             QString* error, const QString& snapshotSha256 = {},
                             const QString& recordingSha256 = {}) = 0;
    // Marks the file as deleted wherever a row names it as its snapshot or recording; the row stays.
    virtual bool MarkFileDeleted(const QString& path, QString* error) = 0;
};

// A local event the shared history has not confirmed yet, with the local revision that is being sent.
struct UnsentEvent
{
    HistoryEvent event;
    qint64 revision = 0;
};

// The SQLite history "QELPanelHistory.sqlite": WAL, schema version in PRAGMA user_version with
// migrations from every older version. With a shared history it is also the outbox (events written here
// and not yet confirmed by the server) and the copy of the other workstations' events.
class TSqliteHistory : public THistoryBackend
{
public:
    static constexpr int kSchemaVersion = 4;
    static QString FileName() { return QStringLiteral("QELPanelHistory.sqlite"); }
    // <data folder>/QELPanelHistory.sqlite
    static QString DefaultPath();

    ~TSqliteHistory() override;

    // Opens (creating when missing) and migrates the database for writing. Only a file that is damaged
    // (history::FaultOf says so: SQLite finds it corrupt or no database; or its check fails, its header
    // is no SQLite header, a newer program's schema, a folder in its place) is renamed aside to
    // "QELPanelHistory.sqlite.damaged-<yyyyMMdd-HHmmss>", logged, and a new one is started. Any other
    // failure (a full disk, an I/O error, busy, read-only, cannot open) keeps the file as it is and
    // returns null with error set and nothing logged: the caller tries again later.
    static std::unique_ptr<TSqliteHistory> OpenForWriting(const QString& path, const LogFn& log,
                                                          QString* error = nullptr);
    // Opens an existing database for reading only (another program may be writing it). Null with error
    // set when the file is missing or no history database.
    static std::unique_ptr<TSqliteHistory> OpenForReading(const QString& path, QString* error);
    // Opens the database the writer has opened (and checked) for the shared history's worker; never sets
    // a file aside. Null with error set.
    static std::unique_ptr<TSqliteHistory> OpenForSync(const QString& path, QString* error);

    bool Insert(const HistoryEvent& event, QString* error) override;
    bool AttachFiles(const QString& id, const QString& snapshot, const QString& recording, QString* error,
                     const QString& snapshotSha256 = {}, const QString& recordingSha256 = {}) override;
    bool MarkFileDeleted(const QString& path, QString* error) override;

    // Events oldest first, within the filter's dates (and other fields).
    QList<HistoryEvent> OldestFirst(const HistoryFilter& filter, QString* error = nullptr) const;
    // At most limit events newest first, after the cursor when one is given.
    QList<HistoryEvent> NewestFirst(const HistoryFilter& filter, int limit,
                                    const std::optional<HistoryCursor>& after,
                                    QString* error = nullptr) const;
    // The shared history's side, oldest first: events changed here since the server last confirmed them.
    QList<UnsentEvent> Unsent(int limit, QString* error = nullptr) const;
    int UnsentCount() const;
    // The server has committed these revisions (one transaction here; a row changed meanwhile stays unsent).
    bool MarkSent(const QList<UnsentEvent>& events, QString* error = nullptr);
    // Takes the server's events read up to position `position` of server `server` in one transaction:
    // new ones are added as confirmed, known ones take the server's files and marks unless they have
    // changes here that are not sent yet.
    bool MergeShared(const QList<HistoryEvent>& events, const QString& server, qint64 position,
                     QString* error = nullptr);
    // The position read so far on that server (0: nothing read); -1 on error.
    qint64 SharedPosition(const QString& server, QString* error = nullptr) const;

    // The stations named in the history, sorted.
    QStringList Stations() const;
    int SchemaVersion() const;
    QString Path() const { return path_; }
    QString ConnectionName() const { return connection_; }

private:
    TSqliteHistory(QString path, QString connection);
    static std::unique_ptr<TSqliteHistory> Open(const QString& path, bool readOnly, QString* error,
                                                bool check = true, bool* damaged = nullptr);
    bool Migrate(QString* error, bool* damaged);
    QList<HistoryEvent> Select(const HistoryFilter& filter, bool newestFirst, int limit,
                               const std::optional<HistoryCursor>& after, QString* error) const;

    QString path_;
    QString connection_;
};

namespace history {
// The name a damaged database is set aside under.
QString DamagedName(const QString& path, const QDateTime& when);

// What a failure to use the history file means for the file.
enum class StoreFault
{
    Damaged,  // the file is no usable database: set aside, a new history begins
    Temporary // the file is kept; the open is tried again later
};
// SQLite's result code (primary or extended, as QSqlError::nativeErrorCode() gives it; 0 or unknown when
// there is none): only SQLITE_CORRUPT and SQLITE_NOTADB say that the file itself is damaged.
StoreFault FaultOf(int sqliteCode);
} // namespace history
