// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/LogSink.h"

#include "tests/common/TestSupport.h"

#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// A fixed clock lets each expected view line be built from LogTimeText of the same instant.
const QDateTime kNow(QDate(2026, 3, 4), QTime(9, 5, 7));

// A log file that takes or refuses each write as the case says, and keeps what it took.
struct FakeFile
{
    std::vector<bool> takes; // per write, in order; past the end: taken
    QStringList written;
    int calls = 0;
    bool Write(const QString& message, QString* error)
    {
        // Uses takes[calls] while the list lasts; past its end every write is taken, so an empty
        // list means all writes succeed.
        const bool ok = size_t(calls) >= takes.size() || takes[size_t(calls)];
        ++calls;
        if (ok)
            written << message;
        else if (error)
            *error = QStringLiteral("write QELPanel.log: No space left on device");
        return ok;
    }
};

TEST(LogSinkTest, FileAndViewFollowEachWriteAndTheLostCount)
{
    const QString s = LogTimeText(kNow) + QStringLiteral(": ");
    const QString cannot =
        s + "ERROR the log file cannot be written: write QELPanel.log: No space left on device";
    struct Case
    {
        const char* name;
        std::vector<bool> takes;
        QStringList messages;
        QStringList file;
        QList<QStringList> view;
    };
    // Trace of "one lost": writes 1 to 3 are a, b, c, and b is refused, so the view shows b
    // together with the cannot-write line. After c succeeds, the sink writes a note giving the
    // lost count of 1, which is write 4. In "three lost", only the first failure adds the
    // cannot-write line to the view. The note with count 3 follows d, and e, which is write 6,
    // falls past the end of takes.
    const Case cases[] = {
        {"all written", {}, {"a", "b"}, {"a", "b"}, {{s + "a"}, {s + "b"}}},
        {"one lost, then written",
         {true, false, true, true},
         {"a", "b", "c"},
         {"a", "c", "ERROR 1 earlier log entries could not be written to the log file"},
         {{s + "a"},
          {s + "b", cannot},
          {s + "c", s + "ERROR 1 earlier log entries could not be written to the log file"}}},
        {"three lost: the view says so once",
         {false, false, false, true, true},
         {"a", "b", "c", "d", "e"},
         {"d", "ERROR 3 earlier log entries could not be written to the log file", "e"},
         {{s + "a", cannot},
          {s + "b"},
          {s + "c"},
          {s + "d", s + "ERROR 3 earlier log entries could not be written to the log file"},
          {s + "e"}}},
        {"empty message", {}, {""}, {""}, {{s}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFile file;
        file.takes = c.takes;
        // Both the file writer and the clock are passed in, so the test swaps both the disk and
        // the time.
        TLogSink sink([&file](const QString& m, QString* e) { return file.Write(m, e); },
                      [] { return kNow; });
        QList<QStringList> shown;
        // The checks below run with no event loop, so lines logged on this thread must reach this
        // lambda during Log itself.
        QObject::connect(&sink, &TLogSink::linesAdded, [&shown](const QStringList& l) { shown << l; });
        for (const QString& m : c.messages)
            sink.Log(m);
        EXPECT_EQ(file.written, c.file);
        EXPECT_EQ(shown, c.view);
    }
}

TEST(LogSinkTest, WritesTheRealLogFile)
{
    QTemporaryDir dir;
    // The default sink writes QELPanel.log in this folder. The folder text passed in ends with a
    // slash.
    SetLogFolder(dir.path() + "/");
    TLogSink sink;
    QList<QStringList> shown;
    QObject::connect(&sink, &TLogSink::linesAdded, [&shown](const QStringList& l) { shown << l; });
    sink.Log("QEL1: hello");
    // The file holds the message quoted, after a tab, and ended with CRLF; the view shows it after
    // ": " without quotes.
    EXPECT_TRUE(testsupport::ReadFile(dir.path() + "/QELPanel.log").endsWith("\t\"QEL1: hello\"\r\n"));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].value(0).endsWith(": QEL1: hello"));
}

// Lines logged on other threads reach a receiver on this thread queued, each thread's in its order.
TEST(LogSinkTest, LinesFromOtherThreadsArriveQueuedAndInOrder)
{
    FakeFile file;
    // The writer is called from three threads at once, and FakeFile has no locking of its own, so
    // its calls are serialized here.
    std::mutex mutex;
    TLogSink sink(
        [&](const QString& m, QString* e) {
            std::lock_guard lock(mutex);
            return file.Write(m, e);
        },
        [] { return kNow; });
    QObject receiver;
    QStringList seen;
    QThread* const gui = QThread::currentThread();
    bool allOnThisThread = true;
    // With a receiver object on this thread, emissions from the worker threads are queued to this
    // thread's event loop.
    QObject::connect(&sink, &TLogSink::linesAdded, &receiver, [&](const QStringList& lines) {
        allOnThisThread = allOnThisThread && QThread::currentThread() == gui;
        seen << lines;
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&sink, t] {
            for (int i = 0; i < 50; ++i)
                sink.Log(QStringLiteral("w%1 %2").arg(t).arg(i));
        });
    for (std::thread& w : workers)
        w.join();
    // No event loop has run since the workers started, so nothing may have been delivered yet.
    EXPECT_TRUE(seen.isEmpty()) << "delivered before the event loop ran";
    // 150 lines are expected: 3 threads times 50 messages each.
    EXPECT_TRUE(testsupport::WaitFor([&] { return seen.size() == 150; }, 5000));
    EXPECT_TRUE(allOnThisThread);
    // Lines from different threads may interleave. Within one thread, each index found must be the
    // previous one plus 1, ending at 49, so none is missing or out of order.
    for (int t = 0; t < 3; ++t) {
        int last = -1;
        for (const QString& line : seen) {
            const QString tag = QStringLiteral(": w%1 ").arg(t);
            if (const qsizetype at = line.indexOf(tag); at >= 0) {
                const int i = line.mid(at + tag.size()).toInt();
                EXPECT_EQ(i, last + 1);
                last = i;
            }
        }
        EXPECT_EQ(last, 49);
    }
}

} // namespace
