// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Retention.h"

#include "base/WorkerThreads.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace retention {

namespace {

// keepMB is counted in MiB, so 100 allows 104857600 bytes.
constexpr qint64 kMiB = 1024 * 1024;

// The patterns check only the digits. This also rejects impossible values such as month 13 or hour
// 25. left(10) is the date; mid(11) skips the space before the time.
bool ValidStamp(const QString& stamp)
{
    // Date and time apart: the local hour skipped when the clock goes forward is still a stamp.
    return QDate::fromString(stamp.left(10), QStringLiteral("yyyy-MM-dd")).isValid() &&
           QTime::fromString(stamp.mid(11), QStringLiteral("HH-mm-ss")).isValid();
}

} // namespace

bool IsOwnFileName(const QString& fileName)
{
    // Any non-empty prefix, an underscore, the stamp, an optional counter "_1" to "_999999" with
    // no leading zero, then the upper-case extension. The match is case-sensitive, so "x_… .avi"
    // is not the program's own.
    static const QRegularExpression avi(
        QStringLiteral(R"(^.+_(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2})(_[1-9]\d{0,5})?\.AVI$)"));
    static const QRegularExpression jpg(
        QStringLiteral(R"(^.+_(\d{4}-\d{2}-\d{2} \d{2}-\d{2}-\d{2})(_[1-9]\d{0,5})?\.JPG$)"));
    // A name counts as own when either pattern matches and its stamp is a real calendar date and
    // time.
    for (const QRegularExpression* re : {&avi, &jpg}) {
        const QRegularExpressionMatch m = re->match(fileName);
        if (m.hasMatch() && ValidStamp(m.captured(1)))
            return true;
    }
    return false;
}

std::vector<File> ChooseFilesToDelete(std::vector<File> files, const Limits& limits, const QDateTime& now)
{
    std::vector<File> chosen;
    // With neither limit set, nothing is chosen and nothing is sorted.
    if (limits.keepDays <= 0 && limits.keepMB <= 0)
        return chosen;
    // A file changed within the last minute may still be being written by a writer that used its final name.
    const QDateTime settled = now.addSecs(-kSettleSeconds);
    // With now at 12:00:00, a file at 12:00:30 or 11:59:30 becomes busy. A file at 12:05:00 is
    // moved to 12:00:00, sorts among the newest and is not marked busy here.
    const QDateTime future = now.addSecs(kSettleSeconds);
    for (File& f : files) {
        if (f.modified > future)
            f.modified = now;
        else if (f.modified > settled)
            f.busy = true;
    }
    // Oldest first, with ties broken by path, so the same files always give the same order.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
        if (a.modified != b.modified)
            return a.modified < b.modified;
        return a.path < b.path;
    });
    // gone marks files already chosen, so the size pass neither chooses them twice nor counts
    // their bytes.
    std::vector<bool> gone(files.size(), false);
    if (limits.keepDays > 0) {
        // With keepDays 7, a file goes only when it is strictly older than now minus seven days.
        const QDateTime oldest = now.addDays(-limits.keepDays);
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!files[i].busy && files[i].modified < oldest) {
                gone[i] = true;
                chosen.push_back(files[i]);
            }
        }
    }
    if (limits.keepMB > 0) {
        // Busy files' bytes are in the total, so a large file being written can push older files
        // out.
        qint64 total = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (!gone[i])
                total += files[i].size;
        }
        const qint64 allowed = qint64(limits.keepMB) * kMiB;
        // With keepMB 100 and non-busy files of 60, 50 and 40 MiB, oldest first, the total is 150
        // MiB. Removing the 60 MiB file leaves 90 MiB, and the loop stops. When only busy files
        // remain, the loop ends still above the limit.
        for (std::size_t i = 0; i < files.size() && total > allowed; ++i) {
            if (gone[i] || files[i].busy)
                continue;
            gone[i] = true;
            total -= files[i].size;
            chosen.push_back(files[i]);
        }
    }
    return chosen;
}

namespace {

// A regular file, not a symbolic link, seen without following links.
bool RegularFile(const QString& path, qint64* size, QDateTime* modified)
{
    struct stat st;
    // lstat does not follow links, so a link to a regular file is refused as well.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = qint64(st.st_size);
    *modified = QDateTime::fromMSecsSinceEpoch(
        qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000, Qt::UTC);
    return true;
}

} // namespace

PassResult RunPass(const QStringList& folders, const Limits& limits, const QDateTime& now,
                   const std::function<bool(const QString&)>& isBusy)
{
    PassResult result;
    // No limits: no folder is listed.
    if (limits.keepDays <= 0 && limits.keepMB <= 0)
        return result;
    std::vector<File> files;
    QSet<QString> seenFolders;
    QHash<QString, QString> spelled;
    // A file is busy when the caller reports either its canonical path or the path spelled through
    // the configured folder. With no isBusy, nothing is busy.
    const auto busy = [&](const QString& path) {
        return isBusy && (isBusy(path) || isBusy(spelled.value(path)));
    };
    for (const QString& folder : folders) {
        if (folder.isEmpty())
            continue;
        // Canonicalising folds links and repeated spellings of one folder; a missing folder gives
        // an empty path and is skipped.
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || seenFolders.contains(canonical))
            continue;
        seenFolders.insert(canonical);
        const QDir dir(canonical);
        // Only entries directly in the folder are listed, which leaves sub-folders out.
        const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
        for (const QString& name : names) {
            if (!IsOwnFileName(name))
                continue;
            File f;
            f.path = dir.filePath(name);
            if (!RegularFile(f.path, &f.size, &f.modified))
                continue;
            // A writer names its file as the setting spells the folder.
            spelled.insert(f.path, QDir(folder).filePath(name));
            f.busy = busy(f.path);
            files.push_back(std::move(f));
        }
    }
    // Files are deleted in the order ChooseFilesToDelete returns them.
    for (const File& f : ChooseFilesToDelete(std::move(files), limits, now)) {
        // Looked at again right before: a file replaced meanwhile by a link or folder is left alone.
        qint64 size = 0;
        QDateTime modified;
        // The size from this second look is the size added to bytesFreed.
        if (!RegularFile(f.path, &size, &modified) || busy(f.path))
            continue;
        // A failed unlink adds an error line and the pass goes on with the next file.
        if (::unlink(QFile::encodeName(f.path).constData()) == 0) {
            result.deleted << f.path;
            result.bytesFreed += size;
        } else {
            result.errors << QStringLiteral("Retention: ERROR unable to delete \"%1\" Error= %2")
                                 .arg(f.path, QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    return result;
}

QString PassLogLine(const PassResult& result)
{
    if (result.deleted.isEmpty())
        return {};
    return QStringLiteral("Retention: deleted %1 old recordings and snapshots, %2 bytes freed")
        .arg(result.deleted.size())
        .arg(result.bytesFreed);
}

QString NormalPath(const QString& file)
{
    if (file.isEmpty())
        return file;
    const QFileInfo info(file);
    // The folder is canonical only while it exists. Otherwise the absolute path is cleaned:
    // "rec/./a.AVI" with working folder "/home/u" becomes "/home/u/rec/a.AVI".
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? QDir::cleanPath(info.absoluteFilePath())
                            : QDir(folder).filePath(info.fileName());
}

bool ClockCheck::AgeDeletionAllowed(const QDateTime& wall, qint64 upMs, QString* logLine, QDateTime* trusted)
{
    // Both outputs are set before any early return, so callers never see values left over from an
    // earlier call.
    if (logLine)
        logLine->clear();
    if (trusted)
        *trusted = wall;
    // The first call only records the anchor pair and always allows deletion.
    if (!anchored_) {
        anchored_ = true;
        wallAnchor_ = wall;
        upAnchorMs_ = upMs;
        return true;
    }
    // reckoned is where the wall clock should be by the up time. With an anchor of 10:00 and 5000
    // ms up, a later call at 605000 ms reckons 10:10. A wall of 11:15 is then 3900000 ms ahead,
    // above 3600000, so deletion by age pauses and trusted gets 10:10.
    const QDateTime reckoned = wallAnchor_.addMSecs(upMs - upAnchorMs_);
    const qint64 aheadMs = reckoned.msecsTo(wall);
    // The anchor stays put while the clock is ahead, so the pause lasts until the wall clock is
    // back within an hour of the reckoning.
    if (aheadMs < -kClockJumpSeconds * 1000) {
        // Set back: deletion by age only waits longer. The clock as it is now is the new reference.
        wallAnchor_ = wall;
        upAnchorMs_ = upMs;
    }
    const bool ahead = aheadMs > kClockJumpSeconds * 1000;
    if (ahead && trusted)
        *trusted = reckoned;
    // A line is given only when the paused state changes, so a long jump logs once on entry and
    // once on exit.
    if (ahead != paused_ && logLine)
        *logLine = ahead ? QStringLiteral("Retention: WARNING the clock jumped %1 s ahead (now %2, expected "
                                          "about %3); deletion by age waits until the clock is right again")
                               .arg(aheadMs / 1000)
                               .arg(wall.toString(Qt::ISODate), reckoned.toString(Qt::ISODate))
                         : QStringLiteral("Retention: the clock is right again; deletion by age resumes");
    paused_ = ahead;
    return !ahead;
}

qint64 UpTimeMs()
{
    // ts starts zeroed, and the result is milliseconds from seconds plus nanoseconds.
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace retention

TRetentionKeeper::TRetentionKeeper(QObject* parent)
    : QObject(parent), link_(std::make_shared<WorkerLink<TRetentionKeeper>>(this))
{
    // The timer belongs to the keeper and fires on the keeper's thread.
    timer_ = new QTimer(this);
    timer_->setInterval(kPassIntervalMs);
    connect(timer_, &QTimer::timeout, this, &TRetentionKeeper::RunPassNow);
}

TRetentionKeeper::~TRetentionKeeper()
{
    // Cutting the link makes a worker that finishes later find no owner, so it posts nothing to a
    // destroyed keeper.
    link_->Cut();
}

void TRetentionKeeper::Start()
{
    timer_->start();
    // The first pass runs at once; the timer's first one follows ten minutes later.
    RunPassNow();
}

void TRetentionKeeper::RunPassNow()
{
    // exchange sets passRunning_ and returns its old value, so a second call during a pass returns
    // here. With no CurrentConfig, the flag is never set.
    if (!CurrentConfig || std::exchange(passRunning_, true))
        return;
    Config config = CurrentConfig();
    QString clockLine;
    QDateTime now;
    // The clock is checked on every pass that gets this far, so the anchor and the pause state
    // stay current. While the clock is ahead, only the size limit applies.
    if (!clock_.AgeDeletionAllowed(WallClock(), UpClock(), &clockLine, &now))
        config.limits.keepDays = 0;
    if (!clockLine.isEmpty() && Log)
        Log(clockLine);
    if (config.limits.keepDays <= 0 && config.limits.keepMB <= 0) {
        // No worker will start, so the flag must be cleared here or every later pass would be
        // skipped.
        passRunning_ = false;
        return;
    }
    StartWorkerThread(
        [link = link_, config, now, isBusy = IsBusy, log = Log] {
            const retention::PassResult result =
                retention::RunPass(config.folders, config.limits, now, isBusy);
            if (log) {
                for (const QString& line : result.errors)
                    log(line);
                if (const QString line = retention::PassLogLine(result); !line.isEmpty())
                    log(line);
            }
            // Posted with the keeper as context: dropped if the keeper goes before it runs.
            link->withOwner([&](TRetentionKeeper* keeper) {
                QMetaObject::invokeMethod(
                    keeper,
                    [keeper, result] {
                        // Only this posted call clears passRunning_, on the keeper's thread, after
                        // the worker has finished.
                        keeper->passRunning_ = false;
                        if (keeper->PassDone)
                            keeper->PassDone(result);
                    },
                    Qt::QueuedConnection);
            });
        },
        [] {}, "retention");
}
