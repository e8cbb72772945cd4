// SPDX-License-Identifier: GPL-3.0-or-later
#include "history/HistoryModel.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

// Loads the first page at once; a history that cannot be read shows up as unreadable_ and
// lastError_.
THistoryModel::THistoryModel(QString databasePath, QObject* parent)
    : QAbstractTableModel(parent), path_(std::move(databasePath))
{
    Reload();
}

THistoryModel::~THistoryModel() = default;

QString THistoryModel::T(const QString& key, const QString& english) const
{
    // Text is an optional translator; without it the English text is shown.
    return Text ? Text(key, english) : english;
}

// Opens the store lazily and keeps it; an open failure leaves its reason in lastError_.
bool THistoryModel::EnsureStore()
{
    if (store_)
        return true;
    store_ = TSqliteHistory::OpenForReading(path_, &lastError_);
    return bool(store_);
}

// -1 when no store is open or the query fails. The connection is looked up without opening it
// (false). SQLite's data_version changes when another connection commits.
qint64 THistoryModel::DataVersion() const
{
    if (!store_)
        return -1;
    QSqlQuery q(QSqlDatabase::database(store_->ConnectionName(), false));
    if (!q.exec(QStringLiteral("PRAGMA data_version")) || !q.next())
        return -1;
    return q.value(0).toLongLong();
}

void THistoryModel::SetFilter(const HistoryFilter& filter)
{
    filter_ = filter;
    Reload();
}

void THistoryModel::Reload()
{
    beginResetModel();
    rows_.clear();
    atEnd_ = false;
    if (EnsureStore()) {
        lastError_.clear();
        // Taken before the read, so a commit that lands during the read shows up as a change at
        // the next check and is not missed.
        dataVersion_ = DataVersion();
        rows_ = store_->NewestFirst(filter_, kPageRows, std::nullopt, &lastError_);
        // Fewer rows than a full page means nothing is left to fetch.
        atEnd_ = rows_.size() < kPageRows;
        unreadable_ = !lastError_.isEmpty();
    } else {
        atEnd_ = true;
        // No file yet is an empty history; a file that cannot be read is not.
        unreadable_ = QFileInfo::exists(path_);
    }
    // Rows that were read are dropped too: an unreadable history shows no rows.
    if (unreadable_) {
        rows_.clear();
        // Opened anew at the next look: a connection that failed may hold a stale state.
        store_.reset();
    }
    endResetModel();
}

// True when it reloaded. Without a store it only retries the open, and reloads when that succeeds.
bool THistoryModel::ReloadIfChanged()
{
    if (!store_) {
        if (!EnsureStore())
            return false;
        Reload();
        return true;
    }
    const qint64 version = DataVersion();
    // data_version changes when another connection commits; a WAL reader also needs its snapshot renewed.
    if (version == dataVersion_)
        return false;
    Reload();
    return true;
}

bool THistoryModel::canFetchMore(const QModelIndex& parent) const
{
    // Only the top level, only while pages remain, and only with a store.
    return !parent.isValid() && !atEnd_ && store_;
}

void THistoryModel::fetchMore(const QModelIndex& parent)
{
    // The cursor needs a last row, so an empty model fetches nothing.
    if (!canFetchMore(parent) || rows_.isEmpty())
        return;
    const HistoryEvent& last = rows_.last();
    // Keyset paging: the next page starts after the last row's time in milliseconds and its id.
    const QList<HistoryEvent> page = store_->NewestFirst(
        filter_, kPageRows, HistoryCursor{last.time.toMSecsSinceEpoch(), last.id}, &lastError_);
    // Set before the empty check, so an empty page ends further fetching.
    atEnd_ = page.size() < kPageRows;
    if (page.isEmpty())
        return;
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + page.size() - 1));
    rows_ += page;
    endInsertRows();
}

// Every matching row, oldest first, the order the CSV and the evidence export write. Without a
// store the result is empty and error is left untouched.
QList<HistoryEvent> THistoryModel::AllMatching(QString* error) const
{
    if (!store_)
        return {};
    return store_->OldestFirst(filter_, error);
}

QStringList THistoryModel::Stations() const
{
    return store_ ? store_->Stations() : QStringList();
}

int THistoryModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int THistoryModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumns;
}

QString THistoryModel::EventText(const QString& event) const
{
    if (event == history::kIncomingCall)
        return T(QStringLiteral("EventIncomingCall"), QStringLiteral("Incoming call"));
    if (event == history::kOutgoingCall)
        return T(QStringLiteral("EventOutgoingCall"), QStringLiteral("Outgoing call"));
    if (event == history::kLockOpened)
        return T(QStringLiteral("EventLockOpened"), QStringLiteral("Lock opened"));
    if (event == history::kSnapshot)
        return T(QStringLiteral("EventSnapshot"), QStringLiteral("Snapshot"));
    return event;
}

QString THistoryModel::OutcomeText(const QString& outcome) const
{
    static const std::pair<const char*, const char*> names[] = {
        {"answered", "Answered"},     {"declined", "Declined"},
        {"unanswered", "Unanswered"}, {"gave_up", "Caller gave up"},
        {"lock1", "Lock 1"},          {"lock2", "Lock 2"},
        {"saved", "Saved"},           {"answered_elsewhere", "Answered elsewhere"}};
    // The translation key is "Outcome_" plus the stored text, for example "Outcome_gave_up";
    // unknown outcomes are shown as stored.
    for (const auto& [key, english] : names)
        if (outcome == QLatin1String(key))
            return T(QStringLiteral("Outcome_") + outcome, QString::fromLatin1(english));
    return outcome;
}

QVariant THistoryModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const HistoryEvent& e = rows_[index.row()];
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
        case kTime:
            return e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        case kStation:
            return e.station;
        case kEvent:
            return EventText(e.event);
        case kOutcome: {
            QString text = OutcomeText(e.outcome);
            if (e.event == history::kLockOpened && !e.confirmed)
                text += QStringLiteral(" (") +
                        T(QStringLiteral("NotConfirmed"), QStringLiteral("not confirmed")) + QLatin1Char(')');
            return text;
        }
        case kDuration:
            // Shown only for calls: an unanswered call shows "0 s", other events show nothing.
            return e.event == history::kIncomingCall || e.event == history::kOutgoingCall
                       ? QVariant(QStringLiteral("%1 s").arg(e.durationS))
                       : QVariant();
        case kWorkstation:
            return e.workstation;
        default:
            return {};
        }
    }
    // Thumbnails are cached by event id. A cached null image means no picture, and Thumbnail is
    // not asked again for it.
    if (role == Qt::DecorationRole && index.column() == kPicture && Thumbnail) {
        if (e.snapshot.isEmpty() && e.recording.isEmpty())
            return {};
        if (QImage* cached = thumbs_.object(e.id))
            return cached->isNull() ? QVariant() : QVariant(*cached);
        const std::optional<QImage> thumb = Thumbnail(e);
        // nullopt is not cached, so Thumbnail is asked again at the next request; SetThumbnail can
        // fill the cache later.
        if (!thumb)
            return {};
        thumbs_.insert(e.id, new QImage(*thumb));
        return thumb->isNull() ? QVariant() : QVariant(*thumb);
    }
    if (role == Qt::SizeHintRole && index.column() == kPicture)
        return QSize(kThumbWidth + 8, kThumbHeight + 4);
    return {};
}

// Caches the image, then signals each row with that id so views repaint its picture cell.
void THistoryModel::SetThumbnail(const QString& id, const QImage& image)
{
    thumbs_.insert(id, new QImage(image));
    for (int row = 0; row < rows_.size(); ++row)
        if (rows_[row].id == id)
            Q_EMIT dataChanged(index(row, kPicture), index(row, kPicture), {Qt::DecorationRole});
}

QVariant THistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Other orientations and roles fall back to the base class.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case kTime:
        return T(QStringLiteral("ColumnTime"), QStringLiteral("Time"));
    case kStation:
        return T(QStringLiteral("ColumnStation"), QStringLiteral("Station"));
    case kEvent:
        return T(QStringLiteral("ColumnEvent"), QStringLiteral("Event"));
    case kOutcome:
        return T(QStringLiteral("ColumnOutcome"), QStringLiteral("Outcome"));
    case kDuration:
        return T(QStringLiteral("ColumnDuration"), QStringLiteral("Duration"));
    case kPicture:
        return T(QStringLiteral("ColumnPicture"), QStringLiteral("Picture"));
    case kWorkstation:
        return T(QStringLiteral("ColumnWorkstation"), QStringLiteral("Workstation"));
    }
    return {};
}
