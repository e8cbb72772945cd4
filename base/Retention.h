// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/WorkerLink.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QTimer;

// Retention of the program's own recordings and snapshots: files older than KeepDays go, then, oldest
// first, as many as it takes to bring the two folders together under KeepMB. Only files of the program's
// own names directly in the recording and snapshot folders are touched: "<name>_<yyyy-MM-dd HH-mm-ss>.AVI"
// and "<caption>_<yyyy-MM-dd HH-mm-ss>.JPG", both also with the "_<n>" a file gets when its name of that
// second was taken. Files still being written (".part" and the snapshot's temporary
// name never match; a name an AVI writer has claimed is reported busy by the caller), files of other
// names, sub-folders and symbolic links are left alone.
//
// A file's age is its modification time: the moment the program finished it, a point in time that does
// not depend on the local clock's zone or daylight saving time (the name's stamp is local time and repeats
// an hour each autumn). A modification time in the future (a clock that was ahead when the file was
// written, a copied file) counts as now: the file is the newest, not old and not being written.
//
// The wall clock is not trusted blindly: a pass compares how far it moved since the first pass with the
// time the system has been up (which counts suspend), and while it is ahead by more than kClockJumpSeconds
// deletion by age pauses (one log line; another when the clock is sane again).

namespace retention {

struct Limits
{
    int keepDays = 0; // 0: no age limit
    int keepMB = 0;   // 0: no size limit (MiB)
    bool operator==(const Limits&) const = default;
};

struct File
{
    QString path;
    qint64 size = 0;
    QDateTime modified;
    bool busy = false; // being written: never deleted, but its bytes count
};

// True for a file name (no folder) the program gives its recordings and snapshots.
bool IsOwnFileName(const QString& fileName);

// The files to delete, in the order to delete them: every file older than keepDays days before now, then
// the oldest (ties: by path) until the rest is at most keepMB MiB. Busy files, and files changed less than
// kSettleSeconds before now (or as far after it), are never chosen (their bytes count). A file changed
// later than that after now takes now as its time.
inline constexpr int kSettleSeconds = 60;
std::vector<File> ChooseFilesToDelete(std::vector<File> files, const Limits& limits, const QDateTime& now);

struct PassResult
{
    QStringList deleted; // full paths, in deletion order
    qint64 bytesFreed = 0;
    QStringList errors; // log lines of files that could not be deleted
};

// One pass over the folders (the same folder given twice counts once): lists the program's files directly
// in them without following symbolic links, chooses and deletes. isBusy(path) tells a file being written.
PassResult RunPass(const QStringList& folders, const Limits& limits, const QDateTime& now,
                   const std::function<bool(const QString&)>& isBusy);

// The log line of a pass that deleted something; empty when it deleted nothing.
QString PassLogLine(const PassResult& result);

// A file's path spelled one way: its folder absolute, without ".", "..", doubled or trailing '/' and
// symbolic links (canonical while the folder exists), then the file's name. A pass names the files it
// deletes so; the history stores the files it names so; they match whatever the setting's spelling.
QString NormalPath(const QString& file);

// Tells whether the wall clock may be trusted for deletion by age. The first look takes the clock as it
// is; each later one compares how far the wall clock moved with the up time (milliseconds of a clock that
// never jumps and counts suspend). Used from one thread.
class ClockCheck
{
public:
    static constexpr qint64 kClockJumpSeconds = 3600;

    // True when deletion by age may run; *logLine (when given) gets the line to log when that changes.
    // *trusted gets the time to use as now: the wall clock, or while it is ahead the time reckoned from
    // the up time.
    bool AgeDeletionAllowed(const QDateTime& wall, qint64 upMs, QString* logLine, QDateTime* trusted);

private:
    bool anchored_ = false;
    QDateTime wallAnchor_;
    qint64 upAnchorMs_ = 0;
    bool paused_ = false;
};

// Milliseconds since the system started, suspend included (CLOCK_BOOTTIME).
qint64 UpTimeMs();

} // namespace retention

// Runs a retention pass at start and then every 10 minutes on a worker (group "retention"). Lives on the
// GUI thread; at each pass it asks for the folders and limits current then. A pass is skipped while the
// previous one still runs.
class TRetentionKeeper : public QObject
{
    Q_OBJECT
public:
    static constexpr int kPassIntervalMs = 10 * 60 * 1000;

    struct Config
    {
        QStringList folders;
        retention::Limits limits;
    };

    explicit TRetentionKeeper(QObject* parent = nullptr);
    ~TRetentionKeeper() override;

    // Set before Start. CurrentConfig runs on the GUI thread; IsBusy and Log on the worker.
    std::function<Config()> CurrentConfig;
    std::function<bool(const QString&)> IsBusy;
    std::function<void(const QString&)> Log;
    // Each pass's result, on the GUI thread (the deleted files, for whoever keeps a record of them).
    std::function<void(const retention::PassResult&)> PassDone;
    // The clocks a pass reads (GUI thread); a test sets its own.
    std::function<QDateTime()> WallClock = [] { return QDateTime::currentDateTimeUtc(); };
    std::function<qint64()> UpClock = &retention::UpTimeMs;

    void Start();
    // Starts a pass now unless one runs.
    void RunPassNow();

private:
    std::shared_ptr<WorkerLink<TRetentionKeeper>> link_;
    bool passRunning_ = false;
    QTimer* timer_ = nullptr;
    retention::ClockCheck clock_;
};
