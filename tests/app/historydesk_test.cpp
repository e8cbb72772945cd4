// SPDX-License-Identifier: GPL-3.0-or-later
// The window-free owners of the history and of the storage: what the program's events become in the
// history file, and what they report for the window to show.
#include "app/HistoryDesk.h"
#include "app/StorageWatcher.h"
#include "base/Settings.h"
#include "history/HistoryStore.h"
#include "history/HistoryWriter.h"
#include "sip/CallJournal.h"
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <mutex>

using testsupport::WaitFor;

namespace {

const QStringList kStations = {QStringLiteral("Gate"), QStringLiteral("Yard"), QStringLiteral("Back"),
                               QStringLiteral("Garage")};

CallRecord Call(CallRecord::Outcome outcome, int talkSeconds, const QByteArray& line = "call")
{
    CallRecord call;
    call.outcome = outcome;
    call.talkSeconds = talkSeconds;
    call.line = line;
    call.start = QDateTime::currentDateTime();
    return call;
}

QString MakeFile(const QString& folder, const QString& name)
{
    QFile f(QDir(folder).filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    return QDir(folder).filePath(name);
}

class HistoryDeskTest : public ::testing::Test
{
protected:
    testsupport::ScopedDataDirs dirs;
    QStringList shown; // what reached the desk's log while it was attached
    std::mutex shownMutex;

    std::unique_ptr<THistoryDesk> MakeDesk()
    {
        auto desk = std::make_unique<THistoryDesk>([this](const QString& line) {
            std::lock_guard lock(shownMutex);
            shown << line;
        });
        desk->StationName = [](int index) { return kStations.value(index); };
        return desk;
    }

    QStringList Shown()
    {
        std::lock_guard lock(shownMutex);
        return shown;
    }

    // Lets the desk's writer go and reads what it wrote, oldest first.
    QList<HistoryEvent> RowsAfterDetach(THistoryDesk& desk)
    {
        const std::shared_ptr<THistoryWriter> writer = desk.Writer();
        EXPECT_TRUE(writer);
        desk.Detach();
        EXPECT_TRUE(WaitFor([&] { return writer->Ended(); }, 10000));
        QString error;
        auto store = TSqliteHistory::OpenForReading(desk.DatabasePath(), &error);
        EXPECT_TRUE(store) << error.toStdString();
        return store ? store->OldestFirst(HistoryFilter{}) : QList<HistoryEvent>{};
    }
};

} // namespace

TEST_F(HistoryDeskTest, EventsOfThePanelsBecomeRowsOfTheirStations)
{
    auto desk = MakeDesk();
    EXPECT_EQ(desk->DatabasePath(), TSqliteHistory::DefaultPath());
    EXPECT_TRUE(desk->DatabasePath().startsWith(dirs.dataDir()));
    const QString snapshot = MakeFile(dirs.documentsDir(), QStringLiteral("back.jpg"));

    // A call on panel 2, a confirmed and an unconfirmed lock opening on panel 1, a manual snapshot on
    // panel 3, a call from a station no panel knows.
    desk->CallBegins(1);
    desk->CallFinished(Call(CallRecord::Outcome::Answered, 12), 1);
    desk->LockRequested(0, 2);
    desk->RelaySwitchedOn(0, 2);
    desk->LockRequested(0, 1);
    desk->SnapshotSaved(2, snapshot, true, QStringLiteral("ab12"));
    desk->CallFinished(Call(CallRecord::Outcome::Declined, 0,
                            "Receiving new incoming call from <sip:77@127.0.0.9>, assigned id 4"),
                       -1);

    // One line per row: station, event, outcome, talk time, confirmed (lock openings), snapshot and its
    // hash. The order of rows within one second is not the store's concern here.
    QStringList rows;
    for (const HistoryEvent& row : RowsAfterDetach(*desk))
        rows << QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                    .arg(row.station, row.event, row.outcome)
                    .arg(row.durationS)
                    .arg(row.event == history::kLockOpened ? (row.confirmed ? "confirmed" : "unconfirmed")
                                                           : "")
                    .arg(QDir::cleanPath(row.snapshot), row.snapshotSha256);
    rows.sort();
    // The lock still waiting for its confirmation is stored, unconfirmed, when the desk lets go.
    QStringList expected = {
        "Yard|incoming_call|answered|12|||",
        "Gate|lock_opened|lock2|0|confirmed||",
        "Back|snapshot|saved|0||" + QDir::cleanPath(snapshot) + "|ab12",
        "<sip:77@127.0.0.9>|incoming_call|declined|0|||",
        "Gate|lock_opened|lock1|0|unconfirmed||",
    };
    expected.sort();
    EXPECT_EQ(rows.join('\n').toStdString(), expected.join('\n').toStdString());
    // Each row is also a line of the program's log.
    EXPECT_TRUE(Shown().contains("HISTORY: incoming_call answered \"Yard\" 12 s"))
        << Shown().join('\n').toStdString();
    EXPECT_TRUE(Shown().contains("HISTORY: lock_opened lock2 \"Gate\" 0 s"));
}

TEST_F(HistoryDeskTest, ASavedRecordingIsAttachedToTheCallOfItsStation)
{
    auto desk = MakeDesk();
    const QString recording = MakeFile(dirs.documentsDir(), QStringLiteral("garage.avi"));
    const QString lost = MakeFile(dirs.documentsDir(), QStringLiteral("lost.avi"));

    desk->CallBegins(3);
    // The writer reports after the call has ended; a failed write attaches nothing.
    const auto saved = desk->RecordingSavedOf(3);
    const auto failed = desk->RecordingSavedOf(0);
    desk->CallBegins(0);
    desk->CallFinished(Call(CallRecord::Outcome::Answered, 5), 3);
    desk->CallFinished(Call(CallRecord::Outcome::Answered, 7), 0);
    saved(true, recording, QStringLiteral("cd34"));
    failed(false, lost, QString());
    // A file that retention deleted keeps its row, marked deleted.
    desk->FileDeleted(recording);

    QHash<QString, HistoryEvent> byStation;
    for (const HistoryEvent& row : RowsAfterDetach(*desk))
        byStation.insert(row.station, row);
    ASSERT_EQ(byStation.keys().size(), 2);
    const HistoryEvent garage = byStation.value("Garage");
    EXPECT_EQ(garage.event, "incoming_call");
    EXPECT_EQ(QDir::cleanPath(garage.recording), QDir::cleanPath(recording));
    EXPECT_EQ(garage.recordingSha256, "cd34");
    EXPECT_TRUE(garage.recordingDeleted);
    ASSERT_TRUE(byStation.contains("Gate"));
    EXPECT_TRUE(byStation.value("Gate").recording.isEmpty());
}

TEST_F(HistoryDeskTest, AfterDetachNothingIsRecordedAndItsLinesLeaveTheWindow)
{
    auto desk = MakeDesk();
    const LogFn log = desk->LogFunction();
    log(QStringLiteral("while attached"));
    const QList<HistoryEvent> rows = RowsAfterDetach(*desk);
    EXPECT_TRUE(rows.isEmpty());
    desk->LockRequested(0, 1);
    desk->CallFinished(Call(CallRecord::Outcome::Answered, 3), 0);
    log(QStringLiteral("after detach"));
    EXPECT_FALSE(desk->Writer());
    EXPECT_TRUE(Shown().contains("while attached"));
    EXPECT_FALSE(Shown().contains("after detach"));
    QString error;
    auto store = TSqliteHistory::OpenForReading(desk->DatabasePath(), &error);
    ASSERT_TRUE(store) << error.toStdString();
    EXPECT_TRUE(store->OldestFirst(HistoryFilter{}).isEmpty());
}

// The shared history's state, as the history window shows it, from the HistoryDatabase setting.
TEST_F(HistoryDeskTest, ReportsTheSharedHistorysState)
{
    struct Case
    {
        const char* url;
        THistoryDesk::SharedState state;
        const char* logged;
    };
    // Port 1 on loopback: nothing listens, the server is not reachable.
    const Case cases[] = {
        {"", THistoryDesk::SharedState::LocalOnly, nullptr},
        {"mysql://u:secret@127.0.0.1/h", THistoryDesk::SharedState::LocalOnly,
         "HISTORY: ERROR HistoryDatabase"},
        {"postgresql://u:secret@127.0.0.1:1/h", THistoryDesk::SharedState::Offline, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        QelSettings settings;
        settings.historyDatabase = QString::fromLatin1(c.url);
        ASSERT_TRUE(SaveSettings(SettingsFilePath(), settings, QStringLiteral("English")));
        {
            std::lock_guard lock(shownMutex);
            shown.clear();
        }
        auto desk = MakeDesk();
        std::vector<std::pair<THistoryDesk::SharedState, QDateTime>> reports;
        QObject::connect(desk.get(), &THistoryDesk::sharedStateChanged,
                         [&](THistoryDesk::SharedState state, const QDateTime& since) {
                             reports.emplace_back(state, since);
                         });
        if (c.state == THistoryDesk::SharedState::Offline) {
            ASSERT_TRUE(WaitFor([&] { return !reports.empty(); }, 10000));
            EXPECT_EQ(reports.front().first, c.state);
            EXPECT_TRUE(reports.front().second.isValid());
        }
        EXPECT_EQ(desk->CurrentSharedState(), c.state);
        if (c.logged) {
            const QStringList lines = Shown().filter(QString::fromLatin1(c.logged));
            ASSERT_EQ(lines.size(), 1) << Shown().join('\n').toStdString();
            EXPECT_FALSE(lines[0].contains("secret")) << "the password is never logged";
        }
        desk->Detach();
    }
}

namespace {

// A free-room look whose answer the test sets; the watcher asks it on its worker.
struct FakeFreeRoom
{
    std::mutex mutex;
    QHash<QString, QString> shortage;
    int asked = 0;
    void Set(const QString& folder, const QString& text)
    {
        std::lock_guard lock(mutex);
        shortage[folder] = text;
    }
    int Asked()
    {
        std::lock_guard lock(mutex);
        return asked;
    }
};

} // namespace

TEST(StorageWatcher, WarnsWhileAFolderIsUnderTheFloorOrARecordingWasNotSaved)
{
    auto room = std::make_shared<FakeFreeRoom>();
    QStringList logged;
    TStorageWatcher watcher([&](const QString& line) { logged << line; });
    watcher.Folders = [] { return QStringList{"/rec", "/snap"}; };
    watcher.Shortage = [room](const QString& folder) {
        std::lock_guard lock(room->mutex);
        ++room->asked;
        return room->shortage.value(folder);
    };
    // Each report: the title bar's words and the whole warning.
    std::vector<std::pair<QString, QString>> warnings;
    QObject::connect(
        &watcher, &TStorageWatcher::warningChanged,
        [&](const QString& text, const QString& details) { warnings.emplace_back(text, details); });
    struct Step
    {
        const char* snapShortage; // the snapshot folder's state for this look
        const char* text;         // the warning after it; nullptr: nothing reported
        const char* logLine;      // the log line it wrote; nullptr: none
    };
    const Step steps[] = {
        {"", nullptr, nullptr},
        {"only 3 MB free (minimum 50 MB)", "LOW DISK SPACE",
         "WARNING low free room, recordings and snapshots are refused: /snap: only 3 MB free (minimum 50 "
         "MB)"},
        // The same shortage again: said once.
        {"only 3 MB free (minimum 50 MB)", nullptr, nullptr},
        {"", "", "Free room is back in the recording and snapshot folders"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.snapShortage);
        room->Set("/snap", QString::fromLatin1(step.snapShortage));
        const int before = room->Asked();
        const size_t reported = warnings.size();
        const qsizetype lines = logged.size();
        watcher.CheckFreeRoom();
        ASSERT_TRUE(watcher.Checking());
        // Both folders are looked at, and the result is back on this thread.
        ASSERT_TRUE(WaitFor([&] { return !watcher.Checking(); }, 10000));
        EXPECT_EQ(room->Asked(), before + 2);
        if (step.text) {
            ASSERT_EQ(warnings.size(), reported + 1);
            EXPECT_EQ(warnings.back().first, step.text);
        } else {
            EXPECT_EQ(warnings.size(), reported);
        }
        if (step.logLine) {
            ASSERT_EQ(logged.size(), lines + 1);
            EXPECT_EQ(logged.last(), step.logLine);
        } else {
            EXPECT_EQ(logged.size(), lines);
        }
    }

    // A recording that was not saved is warned of beside the shortage, until one is saved.
    room->Set("/rec", QStringLiteral("only 1 MB free (minimum 50 MB)"));
    const size_t reported = warnings.size();
    watcher.CheckFreeRoom();
    ASSERT_TRUE(WaitFor([&] { return warnings.size() > reported; }, 10000));
    watcher.RecordingResult(false, QStringLiteral("disk full"));
    EXPECT_EQ(warnings.back().first, "LOW DISK SPACE | RECORDING NOT SAVED");
    EXPECT_EQ(warnings.back().second,
              "Low free room, recordings and snapshots are refused: /rec: only 1 MB free (minimum 50 MB)\n"
              "Recording not saved: disk full");
    watcher.RecordingResult(true, QString());
    EXPECT_EQ(warnings.back().first, "LOW DISK SPACE");
}
