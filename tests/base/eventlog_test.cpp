// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/EventLog.h"

#include "tests/common/TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Each test gets a fresh temporary folder for the log; the folder is passed with a trailing slash
// because the file name is appended to it.
class EventLogTest : public ::testing::Test
{
protected:
    void SetUp() override { SetLogFolder(dir.path() + "/"); }
    QByteArray logBytes() const { return testsupport::ReadFile(dir.path() + "/QELPanel.log"); }
    QTemporaryDir dir;
};

TEST_F(EventLogTest, EntryIsTimeTabQuotedMessageCrLf)
{
    struct Case
    {
        QString message;
        QByteArray tail;
    };
    // The message is written between quotes exactly as given: its quotes and tabs are not escaped.
    const Case cases[] = {
        {"PING: ping state to IP127.0.0.1 changed to :1",
         "\t\"PING: ping state to IP127.0.0.1 changed to :1\"\r\n"},
        {"", "\t\"\"\r\n"},
        {"say \"hi\"\tthere", "\t\"say \"hi\"\tthere\"\r\n"},
    };
    for (const Case& c : cases) {
        // Removing the file first leaves only this case's entry in the bytes read back.
        QFile::remove(dir.path() + "/QELPanel.log");
        ASSERT_TRUE(LogToFile(c.message));
        const QByteArray bytes = logBytes();
        EXPECT_TRUE(bytes.endsWith(c.tail)) << bytes.constData();
        const QByteArray stamp = bytes.left(bytes.indexOf('\t'));
        // The stamp must match the current time text cut to the stamp's own length, and the
        // pattern then requires it to end in h:mm:ss or hh:mm:ss.
        EXPECT_EQ(stamp, LogTimeText(QDateTime::currentDateTime()).toLocal8Bit().left(stamp.size()));
        EXPECT_TRUE(
            QRegularExpression("\\d{1,2}:\\d\\d:\\d\\d$").match(QString::fromLatin1(stamp)).hasMatch())
            << stamp.constData();
    }
}

TEST_F(EventLogTest, DeletedFileIsCreatedAgainAndOldEntriesStayAppended)
{
    ASSERT_TRUE(LogToFile("one"));
    ASSERT_TRUE(LogToFile("two"));
    EXPECT_EQ(logBytes().count("\r\n"), 2);
    QFile::remove(dir.path() + "/QELPanel.log");
    ASSERT_TRUE(LogToFile("three"));
    // After the file is removed, the next entry starts a new file that holds only that entry.
    EXPECT_EQ(logBytes().count("\r\n"), 1);
    EXPECT_TRUE(logBytes().contains("\"three\""));
}

TEST_F(EventLogTest, UnwritableFolderLosesTheEntryOnly)
{
    // A folder that does not exist is not created; the entry is reported as not written and is not
    // kept for a later write.
    SetLogFolder(dir.path() + "/missing/folder/");
    EXPECT_FALSE(LogToFile("lost"));
    SetLogFolder(dir.path() + "/");
    EXPECT_TRUE(LogToFile("kept"));
    EXPECT_FALSE(logBytes().contains("lost"));
}

TEST_F(EventLogTest, EntryThatDoesNotFitLeavesNoPartAndTheNextOneIsWritten)
{
    ASSERT_TRUE(LogToFile("first"));
    const QByteArray before = logBytes();
    // A file size limit just past the first entry: the next entry is cut short, as on a disk that fills up
    // in the middle of it (EFBIG instead of the signal).
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    // Ten bytes past the current size lets the longer second entry be written only in part.
    limited.rlim_cur = rlim_t(before.size() + 10);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    QString error;
    const bool written = LogToFile("a second entry that does not fit", &error);
    // The old limit and handler are put back before any check, so a failing check cannot leave the
    // process limited.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(written);
    EXPECT_TRUE(error.contains("QELPanel.log")) << error.toStdString();
    // Identical bytes mean the part that did fit was removed again.
    EXPECT_EQ(logBytes(), before);
    ASSERT_TRUE(LogToFile("third"));
    EXPECT_TRUE(logBytes().startsWith(before));
    EXPECT_TRUE(logBytes().endsWith("\t\"third\"\r\n"));
    EXPECT_EQ(logBytes().count("\r\n"), 2);
}

TEST_F(EventLogTest, AppendsFromManyThreadsNeverInterleave)
{
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    // Eight threads each write 200 entries of more than 100 bytes at the same time.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                LogToFile(QStringLiteral("T%1 line %2 ").arg(t).arg(i) + QString(100, QChar('x')));
        });
    for (auto& th : threads)
        th.join();
    const QList<QByteArray> lines = logBytes().split('\n');
    int count = 0;
    // Each line must be one whole entry: a stamp, a tab and the quoted message, with the CR left
    // over from CR LF after splitting on LF.
    const QRegularExpression shape("^[^\\t]+\\t\"T\\d line \\d+ x{100}\"\\r$");
    for (const QByteArray& l : lines) {
        // Splitting leaves one empty piece after the last LF.
        if (l.isEmpty())
            continue;
        ++count;
        EXPECT_TRUE(shape.match(QString::fromLatin1(l)).hasMatch()) << l.constData();
    }
    EXPECT_EQ(count, kThreads * kLines);
}

} // namespace
