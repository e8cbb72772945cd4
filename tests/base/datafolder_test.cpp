// SPDX-License-Identifier: GPL-3.0-or-later
// The data folder: private modes, and the lock that keeps one program per folder.
#include "base/DataFolders.h"
#include "base/InstanceLock.h"

#include "tests/common/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

unsigned ModeOf(const QString& path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Creates an empty file and then sets its mode with chmod, so the umask cannot lower the bits
// asked for; a failed assertion returns from this helper only, not from the calling test.
void MakeFile(const QString& path, unsigned mode)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

// Under umask 022 a new folder would still be readable by group and others, so 0700 shows the mode
// is set explicitly rather than left to the umask.
TEST(DataFolder, MadeForItsOwnerOnlyWhateverTheUmask)
{
    QTemporaryDir root;
    const QString folder = root.path() + "/a/b/data";
    // The variable points ProgramDataFolder at the nested path, which must be created along with
    // its missing parents; it is unset right after so it cannot affect later tests.
    qputenv("QELPANEL_DATA_DIR", folder.toLocal8Bit());
    const mode_t old = ::umask(022);
    const QString made = ProgramDataFolder();
    ::umask(old);
    qunsetenv("QELPANEL_DATA_DIR");
    EXPECT_EQ(made, folder);
    EXPECT_EQ(ModeOf(folder), 0700u);
    // Its parents are ordinary folders.
    EXPECT_EQ(ModeOf(root.path() + "/a"), 0755u);
}

TEST(DataFolder, LooserModesAreTightenedAndNamed)
{
    struct Case
    {
        const char* name;
        unsigned before;
        unsigned after;
        bool named;
    };
    // Judging by these cases, group and other bits are removed, an owner-only file keeps its mode
    // even when it is narrower than 0600, and only a file whose mode changed is listed.
    const Case cases[] = {
        {"QELPanel.ini", 0644, 0600, true},
        {"QELPanel.log", 0666, 0600, true},
        {"QELPanelHistory.sqlite-wal", 0640, 0600, true},
        {"QELPanelHistory.sqlite", 0600, 0600, false},
        {"owner-only.rc", 0400, 0400, false},
        {"tool", 0755, 0700, true},
    };
    QTemporaryDir root;
    const QString folder = root.path() + "/data";
    ASSERT_TRUE(QDir().mkpath(folder + "/linphone"));
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder + "/linphone").constData(), 0755), 0);
    for (const Case& c : cases)
        MakeFile(folder + "/" + c.name, c.before);
    // The returned list holds one "path (was 0mode)" entry for each item whose mode was changed.
    const QStringList tightened = TightenDataFolder(folder);
    EXPECT_EQ(ModeOf(folder), 0700u);
    EXPECT_TRUE(tightened.contains(folder + " (was 0755)")) << tightened.join("; ").toStdString();
    // Starts at 1 to count the entry for the folder itself, which is checked above.
    int named = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModeOf(folder + "/" + c.name), c.after);
        EXPECT_EQ(
            tightened.contains(QStringLiteral("%1/%2 (was 0%3)").arg(folder, c.name).arg(c.before, 0, 8)),
            c.named);
        named += c.named ? 1 : 0;
    }
    // A sub-folder is closed by its parent; it is left as it is.
    EXPECT_EQ(ModeOf(folder + "/linphone"), 0755u);
    // Equal counts mean nothing beyond the folder and the listed files was reported, the linphone
    // sub-folder included.
    EXPECT_EQ(tightened.size(), named);
    // Nothing is left to tighten the next time.
    EXPECT_EQ(TightenDataFolder(folder), QStringList());
}

TEST(DataFolder, PrivateFileIsMadeOnceWithOwnerModes)
{
    QTemporaryDir root;
    const QString path = root.path() + "/QELPanelHistory.sqlite";
    const mode_t old = ::umask(022);
    CreatePrivateFile(path);
    ::umask(old);
    EXPECT_EQ(ModeOf(path), 0600u);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("kept");
    f.close();
    // The second call leaves the written text in place, so the file is neither truncated nor made
    // again.
    CreatePrivateFile(path);
    EXPECT_EQ(testsupport::ReadFile(path), "kept");
}

TEST(InstanceLock, OneHolderPerFolderAndAStaleLockIsTakenOver)
{
    QTemporaryDir root;
    const QString folder = root.path();
    // A lock left by a process that has ended.
    const pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);
    {
        QFile lock(TInstanceLock::LockFilePath(folder));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        // The lock is written as process id, program name and host name, one per line; with this
        // host and a dead process it must count as stale.
        lock.write(QByteArray::number(gone) + "\nqelpanel\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    }
    EXPECT_FALSE(TInstanceLock::HeldByAnotherProcess(folder));
    TInstanceLock first(folder);
    ASSERT_TRUE(first.TryTake());
    EXPECT_EQ(ModeOf(TInstanceLock::LockFilePath(folder)), 0600u);
    // Held by this very process: not "another".
    EXPECT_FALSE(TInstanceLock::HeldByAnotherProcess(folder));
    TInstanceLock second(folder);
    QString error;
    // A second lock object fails even inside the same process, while HeldByAnotherProcess above
    // still reports false for this process's own id.
    EXPECT_FALSE(second.TryTake(&error));
    EXPECT_TRUE(error.contains("in use by another running program")) << error.toStdString();
}

TEST(InstanceLock, ALaterStartIsAnsweredAndReported)
{
    QTemporaryDir root;
    TInstanceLock holder(root.path());
    ASSERT_TRUE(holder.TryTake());
    // Nobody listens yet: the ask gives up within its bound.
    QString why;
    // Before Listen, the ask gives up after 300 ms and fills why with the reason.
    EXPECT_FALSE(TInstanceLock::AskHolderToShow(root.path(), 300, &why));
    EXPECT_FALSE(why.isEmpty());
    ASSERT_TRUE(holder.Listen());
    int shown = 0;
    QObject::connect(&holder, &TInstanceLock::showRequested, [&shown] { ++shown; });
    // AskHolderToShow blocks until it is answered, so it runs on its own thread while this one
    // waits for the signal count to reach the round number; the second round shows the holder
    // keeps answering after the first.
    for (int round = 1; round <= 2; ++round) {
        bool answered = false;
        std::thread later([&] { answered = TInstanceLock::AskHolderToShow(root.path(), 5000); });
        ASSERT_TRUE(testsupport::WaitFor([&] { return shown == round; }, 8000));
        later.join();
        EXPECT_TRUE(answered);
    }
}

TEST(InstanceLock, ALongFolderNameUsesAShortSocketName)
{
    const QString shortFolder = "/tmp/qel";
    // With a short folder the socket is a file inside that folder.
    EXPECT_EQ(TInstanceLock::SocketName(shortFolder), "/tmp/qel/QELPanel.socket");
    const QString longFolder = "/tmp/" + QString(120, 'x');
    // A long folder would make a socket path too long for a Unix socket address, so a bare name is
    // used instead, and a trailing slash on the folder yields the same name.
    const QString name = TInstanceLock::SocketName(longFolder);
    EXPECT_FALSE(name.contains('/'));
    EXPECT_TRUE(name.startsWith("qelpanel-"));
    EXPECT_EQ(name, TInstanceLock::SocketName(longFolder + "/"));
}

} // namespace
