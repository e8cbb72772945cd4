// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/Support.h"

#include "tests/common/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(FileNamePart, KeepsNamesAndReplacesWhatCannotStandInAFileName)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Gate 7", "Gate 7"},           {" Gate ", " Gate "},
        {"../../etc/x", ".._.._etc_x"}, {"a\\b", "a_b"},
        {"line\r\nnext", "line__next"}, {"tab\tx\x7f", "tab_x_"},
        {"Čeština <b>", "Čeština <b>"}, {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(FileNamePart(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(BitRoutines, SetClearAndTestEachBit)
{
    std::uint16_t w = 0;
    w = SetBit(w, 1);
    w = SetBit(w, 3);
    EXPECT_EQ(w, 0x000A);
    EXPECT_TRUE(IsBitSet(w, 1));
    EXPECT_FALSE(IsBitSet(w, 2));
    w = ClearBit(w, 1);
    EXPECT_EQ(w, 0x0008);
    EXPECT_EQ(SetBit(0, 15), 0x8000);
    EXPECT_EQ(ClearBit(0xFFFF, 15), 0x7FFF);
    EXPECT_EQ(ClearBit(0x0004, 1), 0x0004);
}

// A copy of /bin/sleep under a mixed-case name, run as a real child process.
class ProcessRoutines : public ::testing::Test
{
protected:
    void SetUp() override
    {
        exe = dir.path() + "/QelSleepProbe";
        ASSERT_TRUE(QFile::copy("/bin/sleep", exe));
        child.start(exe, {"30"});
        ASSERT_TRUE(child.waitForStarted(5000));
    }
    void TearDown() override
    {
        child.kill();
        child.waitForFinished(5000);
    }
    QTemporaryDir dir;
    QString exe;
    QProcess child;
};

TEST_F(ProcessRoutines, FindNameAndTerminateARealChild)
{
    EXPECT_TRUE(IsProcessRunning("QelSleepProbe"));
    EXPECT_TRUE(IsProcessRunning("qelsleepprobe"));
    EXPECT_TRUE(IsProcessRunning(exe)); // the name as the process list reports it
    EXPECT_FALSE(IsProcessRunning("QelSleepProb"));
    EXPECT_EQ(ExeNameOfProcess(child.processId()), "QelSleepProbe");

    EXPECT_NE(TerminateProcessesByName("QELSLEEPPROBE"), 0);
    EXPECT_TRUE(child.waitForFinished(5000));
    EXPECT_TRUE(testsupport::WaitFor([] { return !IsProcessRunning("QelSleepProbe"); }, 3000));
    EXPECT_EQ(TerminateProcessesByName("QelSleepProbe"), 0);
}

TEST(ProcessRoutinesMisc, UnknownPidHasNoNameAndOwnNameIsKnown)
{
    EXPECT_EQ(ExeNameOfProcess(0), "");
    EXPECT_EQ(ExeNameOfProcess(999999999), "");
    EXPECT_FALSE(ExeNameOfProcess(::getpid()).isEmpty());
}

class RecordingPlayer : public WavePlayer
{
public:
    void play(const QString& path, bool loop) override
    {
        calls << QStringLiteral("play %1 %2").arg(path).arg(loop);
    }
    void stop() override { calls << "stop"; }
    QStringList calls;
};

TEST(PlayWave, FindsSkinFilesAndIsSilentForMissingOnes)
{
    auto player = std::make_shared<RecordingPlayer>();
    auto old = SetWavePlayer(player);
    QTemporaryDir dir;
    QFile f(dir.path() + "/beep.wav");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("RIFF");
    f.close();
    PlayWave(dir.path() + "/beep.wav", true);
    PlayWave(dir.path() + "/missing.wav", false);
    StopWave();
    SetWavePlayer(old);
    EXPECT_EQ(player->calls, QStringList({"play " + dir.path() + "/beep.wav 1", "stop", "stop"}));
}

} // namespace
