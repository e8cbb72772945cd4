// SPDX-License-Identifier: GPL-3.0-or-later
// Retention of recordings and snapshots: which names are the program's own, which files the age and size
// rules choose, and a pass over real folders (sub-folders, links, other names, files being written).
#include "base/Retention.h"

#include "base/WorkerThreads.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// An own name is a non-empty label, an underscore, then a date and a dash-separated time joined by
// one space. An optional counter from 2 upward may follow, then an uppercase .AVI or .JPG. The
// table rejects a trailing suffix, a lowercase extension, a counter of 0, an empty label, a month
// or hour out of range, and an underscore where the space belongs. Spaces at the ends of the label
// are accepted.
TEST(Retention, OwnFileNamesAreTheWritersNamesOnly)
{
    const std::pair<const char*, bool> cases[] = {
        {"QEL1_2026-01-02 03-04-05.AVI", true},
        {"Gate 7_2026-01-02 03-04-05_2.AVI", true}, // a second recording of the same second
        {"Gate 7_2026-01-02 03-04-05_13.AVI", true},
        {" Door 1 _2026-12-31 23-59-59.JPG", true},
        {"x_2026-03-29 02-30-00.JPG", true}, // the hour skipped by the clock change is still a stamp
        {"QEL1_2026-01-02 03-04-05.AVI.part", false},
        {"QEL1_2026-01-02 03-04-05.JPG.Ab12Cd", false}, // the snapshot's temporary name
        {"QEL1_2026-01-02 03-04-05.avi", false},
        {"QEL1_2026-01-02 03-04-05_2.JPG", true}, // a second snapshot of the same second
        {"QEL1_2026-01-02 03-04-05_0.JPG", false},
        {"QEL1_2026-01-02 03-04-05_0.AVI", false},
        {"_2026-01-02 03-04-05.AVI", false},
        {"QEL1_2026-13-02 03-04-05.AVI", false},
        {"QEL1_2026-01-02 25-04-05.AVI", false},
        {"QEL1_2026-01-02_03-04-05.AVI", false},
        {"holiday.JPG", false},
        {"notes.txt", false},
        {"QEL1_2026-01-02 03-04-05.AVI.bak", false},
    };
    for (const auto& [name, own] : cases)
        EXPECT_EQ(retention::IsOwnFileName(QString::fromUtf8(name)), own) << name;
}

// One row of the choice table. The limits are {keepDays, keepMB}, where 0 means no limit, and each
// file is {path, size, modification time, busy}.
struct ChoiceCase
{
    const char* what;
    retention::Limits limits;
    std::vector<retention::File> files;
    QStringList expected; // paths, in deletion order
};

TEST(Retention, AgeThenSizeOldestFirst)
{
    // A fixed UTC instant makes every age exact. days(d) steps back d * 86400 seconds, so
    // days(6.9) is just inside a 7-day limit and days(7.1) is just outside it.
    const QDateTime now(QDate(2026, 6, 15), QTime(12, 0), Qt::UTC);
    const auto days = [&](double d) { return now.addSecs(qint64(-d * 86400)); };
    const qint64 MB = 1024 * 1024;
    using F = retention::File;
    // Worked size case: five 1 MB files against a 3 MB limit make 5 MB. Deleting a (4 days old)
    // and then b (3 days) leaves exactly 3 MB, which counts as under the limit. In the busy case,
    // the busy 2 MB file still counts toward the 4 MB total, so a and b both go to reach 2 MB. In
    // the tie case, three files share one time, so x goes before y by path.
    const std::vector<ChoiceCase> cases = {
        {"no limits keep everything", {0, 0}, {{"a", 5 * MB, days(400)}}, {}},
        {"age: older than the limit goes, newer stays",
         {7, 0},
         {{"new", MB, days(6.9)}, {"old", MB, days(7.1)}, {"older", MB, days(30)}},
         {"older", "old"}},
        {"age: a busy file stays however old",
         {7, 0},
         {{"busy", MB, days(30), true}, {"old", MB, days(8)}},
         {"old"}},
        {"size: oldest first until the rest fits",
         {0, 3},
         {{"d", MB, days(1)}, {"a", MB, days(4)}, {"c", MB, days(2)}, {"b", MB, days(3)}, {"e", MB, days(0)}},
         {"a", "b"}},
        {"size: exactly at the limit is under it", {0, 2}, {{"a", MB, days(2)}, {"b", MB, days(1)}}, {}},
        {"size: one byte over removes the oldest",
         {0, 2},
         {{"a", MB, days(2)}, {"b", MB + 1, days(1)}},
         {"a"}},
        {"size: ties of time go by path",
         {0, 1},
         {{"y", MB, days(1)}, {"x", MB, days(1)}, {"z", MB, days(1)}},
         {"x", "y"}},
        {"size: busy files count but stay; the next oldest goes",
         {0, 2},
         {{"busy", 2 * MB, days(9), true}, {"a", MB, days(3)}, {"b", MB, days(2)}},
         {"a", "b"}},
        {"size: a file changed in the last minute stays (it may be being written)",
         {0, 1},
         {{"now", 5 * MB, now.addSecs(-30)}, {"minute", MB, now.addSecs(-61)}},
         {"minute"}},
        {"size: only busy files over the limit: nothing can go",
         {0, 1},
         {{"busy", 5 * MB, days(9), true}},
         {}},
        {"both: age first, then size over what is left",
         {10, 2},
         {{"ancient", 9 * MB, days(20)}, {"a", MB, days(5)}, {"b", MB, days(4)}, {"c", MB, days(3)}},
         {"ancient", "a"}},
        {"both: age alone is enough",
         {10, 100},
         {{"ancient", 9 * MB, days(20)}, {"a", MB, days(5)}},
         {"ancient"}},
        // A modification time in the future (a clock that was ahead, a copied file) counts as now.
        {"age: a file from the future is new, not old",
         {7, 0},
         {{"future", MB, now.addDays(365)}, {"old", MB, days(8)}},
         {"old"}},
        {"size: a file from the future is not busy for ever: it goes last, when nothing older is left",
         {0, 1},
         {{"future", 2 * MB, now.addDays(365)}, {"a", MB, days(2)}},
         {"a", "future"}},
        {"size: a file from the future does not outlast newer files as if it were newest for ever",
         {0, 2},
         {{"future", MB, now.addDays(30)},
          {"a", MB, days(3)},
          {"b", MB, days(2)},
          {"c", MB, now.addSecs(-90)}},
         {"a", "b"}},
        {"size: a file seconds ahead may be being written (a clock a little ahead): it stays",
         {0, 1},
         {{"ahead", 5 * MB, now.addSecs(30)}, {"a", MB, days(1)}},
         {"a"}},
    };
    // ChooseFilesToDelete returns files in deletion order; only their paths are compared.
    for (const ChoiceCase& c : cases) {
        QStringList got;
        for (const F& f : retention::ChooseFilesToDelete(c.files, c.limits, now))
            got << f.path;
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// Each test gets an avi folder with a sub-folder and a jpg folder in a fresh temporary folder. now
// is taken once per test, so file ages and the pass agree.
class RetentionPass : public ::testing::Test
{
protected:
    QTemporaryDir tmp;
    QString avi, jpg;
    const QDateTime now = QDateTime::currentDateTimeUtc();

    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        avi = tmp.filePath("avi");
        jpg = tmp.filePath("jpg");
        ASSERT_TRUE(QDir().mkpath(avi + "/sub"));
        ASSERT_TRUE(QDir().mkpath(jpg));
    }
    void make(const QString& path, qint64 size, double ageDays)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(QByteArray(size, 'x')), size);
        f.close();
        // The age in days becomes seconds taken from the fixture's now; 40 days is 3,456,000
        // seconds.
        const time_t t = time_t(now.toSecsSinceEpoch() - qint64(ageDays * 86400));
        struct utimbuf times
        {
            t, t
        };
        // utime with a buffer sets both the access and the modification time; 0 means success.
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &times), 0);
    }
};

// Only own-named files older than 30 days, lying directly in a listed folder, are deleted. The
// busy file, a .part file, another name, a file in sub, a file outside both folders and a link
// with an own name all stay. avi is listed twice, once with a trailing slash, and its files must
// still be deleted and counted only once.
TEST_F(RetentionPass, DeletesOnlyOldOwnFilesDirectlyInTheFolders)
{
    const QString old1 = avi + "/QEL1_2026-01-01 10-00-00.AVI";
    const QString old2 = avi + "/QEL1_2026-01-01 10-00-00_2.AVI";
    const QString oldJpg = jpg + "/ QEL1 _2026-01-01 10-00-00.JPG";
    const QString fresh = avi + "/QEL1_2026-06-01 10-00-00.AVI";
    const QString freshJpg = jpg + "/ QEL1 _2026-06-01 10-00-00.JPG";
    const QString busy = avi + "/QEL1_2026-01-02 10-00-00.AVI";
    const QString part = avi + "/QEL1_2026-01-03 10-00-00.AVI.part";
    const QString other = avi + "/holiday.AVI";
    const QString inSub = avi + "/sub/QEL1_2026-01-01 10-00-00.AVI";
    const QString outside = tmp.filePath("QEL1_2026-01-01 11-00-00.AVI");
    const QString link = jpg + "/QEL1_2026-01-01 12-00-00.JPG";
    make(old1, 1000, 40);
    make(old2, 2000, 40);
    make(oldJpg, 300, 31);
    make(fresh, 1000, 1);
    make(freshJpg, 300, 1);
    make(busy, 1000, 40);
    make(part, 1000, 40);
    make(other, 1000, 40);
    make(inSub, 1000, 40);
    make(outside, 1000, 40);
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);

    const retention::PassResult r =
        retention::RunPass({avi, jpg, avi + "/"}, {30, 0}, now,
                           [&](const QString& p) { return QFileInfo(p) == QFileInfo(busy); });
    QStringList deleted = r.deleted;
    deleted.sort();
    QStringList expected{old1, old2, oldJpg};
    expected.sort();
    EXPECT_EQ(deleted, expected);
    // 1000 + 2000 + 300 = 3300 bytes.
    EXPECT_EQ(r.bytesFreed, 3300);
    EXPECT_TRUE(r.errors.isEmpty());
    for (const QString& p : expected)
        EXPECT_FALSE(QFileInfo::exists(p)) << p.toStdString();
    for (const QString& p : {fresh, freshJpg, busy, part, other, inSub, outside})
        EXPECT_TRUE(QFileInfo::exists(p)) << p.toStdString();
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(retention::PassLogLine(r),
              "Retention: deleted 3 old recordings and snapshots, 3300 bytes freed");

    // A second pass finds nothing more, and says nothing.
    const retention::PassResult again = retention::RunPass(
        {avi, jpg}, {30, 0}, now, [&](const QString& p) { return QFileInfo(p) == QFileInfo(busy); });
    // The same busy test is used, so only the age rule decides, and everything old is already
    // gone.
    EXPECT_TRUE(again.deleted.isEmpty());
    EXPECT_TRUE(retention::PassLogLine(again).isEmpty());
}

// Four own 1 MB files make 4 MB across both folders against a 2 MB limit. The two oldest go in age
// order: A, 5 days old, in avi, then B, 4 days old, in jpg. The 50 MB file of another name is
// ignored.
TEST_F(RetentionPass, SizeLimitCountsBothFoldersTogether)
{
    const qint64 MB = 1024 * 1024;
    make(avi + "/A_2026-01-01 10-00-00.AVI", MB, 5);
    make(jpg + "/B_2026-01-01 10-00-00.JPG", MB, 4);
    make(avi + "/C_2026-01-01 10-00-00.AVI", MB, 3);
    make(jpg + "/D_2026-01-01 10-00-00.JPG", MB, 2);
    make(avi + "/other.bin", 50 * MB, 9); // not the program's: neither counted nor deleted
    const retention::PassResult r = retention::RunPass({avi, jpg}, {0, 2}, now, {});
    EXPECT_EQ(r.deleted,
              (QStringList{avi + "/A_2026-01-01 10-00-00.AVI", jpg + "/B_2026-01-01 10-00-00.JPG"}));
    EXPECT_EQ(r.bytesFreed, 2 * MB);
    EXPECT_TRUE(QFileInfo::exists(avi + "/other.bin"));
    EXPECT_TRUE(QFileInfo::exists(jpg + "/D_2026-01-01 10-00-00.JPG"));
}

// Start runs a first pass on a worker thread. The RunPassNow right after it is skipped while that
// pass is pending, so one result and one config call are expected.
TEST_F(RetentionPass, KeeperRunsAtStartOnAWorkerWithTheSettingsOfThatMoment)
{
    make(avi + "/A_2026-01-01 10-00-00.AVI", 100, 40);
    make(avi + "/B_2026-01-01 10-00-00.AVI", 100, 10);
    TRetentionKeeper keeper;
    int configs = 0;
    retention::Limits limits{30, 0};
    // Called once per pass, which configs counts. It captures limits by reference, so a change
    // made between passes is seen by the next one.
    keeper.CurrentConfig = [&] {
        ++configs;
        return TRetentionKeeper::Config{{avi, jpg}, limits};
    };
    QStringList logs;
    std::mutex logMutex;
    keeper.Log = [&](const QString& line) {
        std::lock_guard lock(logMutex);
        logs << line;
    };
    std::vector<retention::PassResult> results;
    keeper.PassDone = [&](const retention::PassResult& r) { results.push_back(r); };
    keeper.Start();
    keeper.RunPassNow(); // a pass is running (or its result is not in yet): skipped
    ASSERT_TRUE(testsupport::WaitFor([&] { return results.size() == 1; }, 5000));
    EXPECT_EQ(configs, 1);
    EXPECT_EQ(results[0].deleted, QStringList{avi + "/A_2026-01-01 10-00-00.AVI"});
    {
        std::lock_guard lock(logMutex);
        EXPECT_EQ(logs, QStringList{"Retention: deleted 1 old recordings and snapshots, 100 bytes freed"});
    }
    // The next pass takes the limits as they are then.
    limits.keepDays = 5;
    keeper.RunPassNow();
    ASSERT_TRUE(testsupport::WaitFor([&] { return results.size() == 2; }, 5000));
    EXPECT_EQ(configs, 2);
    EXPECT_EQ(results[1].deleted, QStringList{avi + "/B_2026-01-01 10-00-00.AVI"});
    EXPECT_TRUE(StopAndJoinWorkers("retention"));
}

// The wall clock against the up time (which never jumps): a jump ahead pauses deletion by age, with one
// line when it begins and one when the clock is right again; small steps and a clock set back do not.
TEST(Retention, AClockAheadPausesDeletionByAge)
{
    const QDateTime start(QDate(2026, 6, 15), QTime(12, 0), Qt::UTC);
    const qint64 minute = 60 * 1000;
    struct Step
    {
        const char* what;
        QDateTime wall;
        qint64 upMs;
        bool allowed;
        const char* line; // the start of the line logged, or nothing
        QDateTime trusted;
    };
    const std::vector<Step> steps = {
        {"the first pass takes the clock as it is", start, 1000, true, "", start},
        {"ten minutes later on both clocks", start.addSecs(600), 1000 + 10 * minute, true, "",
         start.addSecs(600)},
        {"a step of 59 minutes ahead (NTP, a manual fix) is tolerated", start.addSecs(20 * 60 + 59 * 60),
         1000 + 20 * minute, true, "", start.addSecs(79 * 60)},
        {"the clock a year ahead", start.addDays(365), 1000 + 30 * minute, false,
         "Retention: WARNING the clock jumped ", start.addSecs(30 * 60)},
        {"still ahead: no second line", start.addDays(365).addSecs(600), 1000 + 40 * minute, false, "",
         start.addSecs(40 * 60)},
        {"the clock is right again", start.addSecs(50 * 60), 1000 + 50 * minute, true,
         "Retention: the clock is right again; deletion by age resumes", start.addSecs(50 * 60)},
        {"set back a day: allowed, and the new reference", start.addDays(-1), 1000 + 60 * minute, true, "",
         start.addDays(-1)},
        {"then running on from there", start.addDays(-1).addSecs(600), 1000 + 70 * minute, true, "",
         start.addDays(-1).addSecs(600)},
        {"a suspend of eight hours moves both clocks (the up time counts it)",
         start.addDays(-1).addSecs(600 + 8 * 3600), 1000 + 70 * minute + 8 * 60 * minute, true, "",
         start.addDays(-1).addSecs(600 + 8 * 3600)},
    };
    // Each step feeds the wall time and the up time. trusted is the wall time while that is
    // accepted, and otherwise the reference advanced by up time. In the year-ahead step the
    // reference is start at up 1000 and up now reads 1000 + 30 minutes, so trusted is start + 30
    // minutes. The steps run in order against one check, so each depends on the ones before it.
    retention::ClockCheck check;
    for (const Step& s : steps) {
        QString line;
        QDateTime trusted;
        EXPECT_EQ(check.AgeDeletionAllowed(s.wall, s.upMs, &line, &trusted), s.allowed) << s.what;
        // An empty text in the table means this step must log nothing.
        if (*s.line)
            EXPECT_TRUE(line.startsWith(QString::fromUtf8(s.line))) << s.what << ": " << line.toStdString();
        else
            EXPECT_TRUE(line.isEmpty()) << s.what << ": " << line.toStdString();
        EXPECT_EQ(trusted, s.trusted) << s.what;
    }
}

// The keeper with its clocks set by the test: a year's jump between passes deletes nothing by age (a
// recording of three days stays under a seven-day limit), the size limit still holds.
TEST_F(RetentionPass, KeeperPausesDeletionByAgeWhileTheClockIsAhead)
{
    const qint64 MB = 1024 * 1024;
    const QString recent = avi + "/A_2026-01-01 10-00-00.AVI";
    const QString recent2 = avi + "/B_2026-01-01 10-00-00.AVI";
    make(recent, MB, 3);
    make(recent2, MB, 2);
    TRetentionKeeper keeper;
    retention::Limits limits{7, 0};
    // limits is captured by reference, so setting keepMB later changes the next pass.
    keeper.CurrentConfig = [&] { return TRetentionKeeper::Config{{avi, jpg}, limits}; };
    QDateTime wall = now;
    qint64 up = 5000;
    // Both clocks are injected, so a year's jump costs no real time.
    keeper.WallClock = [&] { return wall; };
    keeper.UpClock = [&] { return up; };
    QStringList logs;
    std::mutex logMutex;
    keeper.Log = [&](const QString& line) {
        std::lock_guard lock(logMutex);
        logs << line;
    };
    std::vector<retention::PassResult> results;
    keeper.PassDone = [&](const retention::PassResult& r) { results.push_back(r); };
    keeper.Start();
    ASSERT_TRUE(testsupport::WaitFor([&] { return results.size() == 1; }, 5000));
    EXPECT_TRUE(results[0].deleted.isEmpty());

    wall = now.addDays(365);
    // 600,000 ms is ten minutes of up time against a year of wall time.
    up += 600'000;
    keeper.RunPassNow();
    // Only the age rule is paused: no pass at all without a size limit.
    limits.keepMB = 1;
    keeper.RunPassNow();
    ASSERT_TRUE(testsupport::WaitFor([&] { return results.size() == 2; }, 5000));
    // The age rule is paused, so only the size rule runs: 2 MB against a 1 MB limit removes the
    // older A (3 days) and keeps B (2 days).
    EXPECT_EQ(results[1].deleted, QStringList{recent});
    EXPECT_TRUE(QFileInfo::exists(recent2));
    {
        std::lock_guard lock(logMutex);
        ASSERT_EQ(logs.size(), 2) << logs.join('\n').toStdString();
        EXPECT_TRUE(logs[0].startsWith("Retention: WARNING the clock jumped ")) << logs[0].toStdString();
        EXPECT_TRUE(logs[1].startsWith("Retention: deleted 1 ")) << logs[1].toStdString();
    }
    EXPECT_TRUE(StopAndJoinWorkers("retention"));
}

// However the folder setting is spelled (a trailing '/', "..", a link to the folder), the pass names a
// deleted file as NormalPath names it when written.
TEST_F(RetentionPass, DeletedFilesAreNamedOneWayWhateverTheSpelling)
{
    const QString link = tmp.filePath("link");
    ASSERT_EQ(::symlink(QFile::encodeName(avi).constData(), QFile::encodeName(link).constData()), 0);
    // Trailing slashes, a doubled slash, "sub/..", a link to avi and "./" all name the same
    // folder.
    const QString spellings[] = {avi,  avi + "/",  avi + "//",           avi + "/sub/..",
                                 link, link + "/", tmp.path() + "/./avi"};
    for (const QString& folder : spellings) {
        SCOPED_TRACE(folder.toStdString());
        const QString name = "QEL1_2026-01-01 10-00-00.AVI";
        // The file is made again in each round because the previous round's pass deleted it.
        make(avi + "/" + name, 100, 40);
        const QString written = retention::NormalPath(folder + "/" + name);
        // canonicalFilePath resolves the link and the "..", so each spelling must map to this one
        // path.
        EXPECT_EQ(written, QFileInfo(avi).canonicalFilePath() + "/" + name);
        const retention::PassResult r = retention::RunPass({folder}, {30, 0}, now, {});
        EXPECT_EQ(r.deleted, QStringList{written});
        // Named the same once the file is gone.
        EXPECT_EQ(retention::NormalPath(folder + "/" + name), written);
    }
}

} // namespace
