// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "history/HistoryStore.h"

#include <QAbstractTableModel>
#include <QCache>
#include <QImage>

#include <functional>
#include <memory>
#include <optional>

// The history newest first, for the history window: rows are read from the database a page at a time as
// the view asks for them (keyset paging on time and id, the database's own order and limit), so 100,000
// rows open and scroll without reading them all. Reads its own read-only connection on the calling thread.
class THistoryModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column
    {
        kTime,
        kStation,
        kEvent,
        kOutcome,
        kDuration,
        kPicture,
        kWorkstation,
        kColumns
    };
    static constexpr int kPageRows = 200;
    static constexpr int kThumbWidth = 64;
    static constexpr int kThumbHeight = 48;

    explicit THistoryModel(QString databasePath, QObject* parent = nullptr);
    ~THistoryModel() override;

    // Texts of the window (translated): key and English text in, the current language's text out.
    std::function<QString(const QString& key, const QString& english)> Text;
    // The small picture of an event (snapshot, else the recording's first picture); null: none; nullopt:
    // not there yet (SetThumbnail brings it).
    std::function<std::optional<QImage>(const HistoryEvent&)> Thumbnail;
    // The small picture of the event with that id, made elsewhere: kept and its row redrawn.
    void SetThumbnail(const QString& id, const QImage& image);

    void SetFilter(const HistoryFilter& filter);
    const HistoryFilter& Filter() const { return filter_; }
    // Reads the first page again (new events, a new filter, a history that now exists).
    void Reload();
    // True (and reloaded) when another connection has written since the last look.
    bool ReloadIfChanged();

    const HistoryEvent& Event(int row) const { return rows_[row]; }
    // Every event the filter lets through, oldest first (the export of what the window shows).
    QList<HistoryEvent> AllMatching(QString* error = nullptr) const;
    QStringList Stations() const;
    bool Available() const { return bool(store_); }
    // The history file is there but cannot be read now (a full disk, an I/O error, a lock, denied
    // access): the window says so instead of showing an empty table. ReloadIfChanged tries again.
    bool Unreadable() const { return unreadable_; }
    QString LastError() const { return lastError_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

    QString EventText(const QString& event) const;
    QString OutcomeText(const QString& outcome) const;

private:
    bool EnsureStore();
    qint64 DataVersion() const;
    QString T(const QString& key, const QString& english) const;

    QString path_;
    std::unique_ptr<TSqliteHistory> store_;
    HistoryFilter filter_;
    QList<HistoryEvent> rows_;
    bool atEnd_ = false;
    bool unreadable_ = false;
    qint64 dataVersion_ = -1;
    QString lastError_;
    mutable QCache<QString, QImage> thumbs_{400};
};
