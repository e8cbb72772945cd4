// SPDX-License-Identifier: GPL-3.0-or-later
// The built program, started as a new user would: its own data folder, loopback stations.
#include "tests/common/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

namespace {

// Takes the text after the tab and its opening quote, up to before the closing quote and the CR.
// For `T\t"abc"\r` (8 bytes, tab at 1) it gives mid(3, 3) = `abc`. Lines are assumed to end in
// CRLF.
QStringList logMessages(const QString& path)
{
    QStringList out;
    for (const QByteArray& l : testsupport::ReadFile(path).split('\n')) {
        const qsizetype tab = l.indexOf('\t');
        if (tab >= 0)
            out << QString::fromLocal8Bit(l.mid(tab + 2, l.size() - tab - 4));
    }
    return out;
}

TEST(Program, HelpAndVersionAnswerOnTheConsole)
{
    QProcess p;
    // Runs the built binary from BinDir. Each waitForFinished allows 20 s.
    p.start(testsupport::BinDir() + "/qelpanel", {"--version"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_TRUE(p.readAllStandardOutput().contains("QELPanel " QEL_VERSION));
    p.start(testsupport::BinDir() + "/qelpanel", {"--help"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    const QByteArray help = p.readAllStandardOutput();
    // The help text must name the data-folder environment variable.
    EXPECT_TRUE(help.contains("QELPANEL_DATA_DIR"));
}

// A wrong command line and a missing display end the program at once with a status and a line that say
// so, before anything is written into the data folder.
TEST(Program, WrongCommandLineAndMissingDisplayEndWithTheirStatus)
{
    struct Case
    {
        const char* what;
        QStringList args;
        QList<QPair<QString, QString>> env; // an empty value: unset
        int status;
        QByteArray said;
        bool usage;
    };
    // An empty value means "remove", so all three display variables are taken out of the child's
    // environment.
    const QList<QPair<QString, QString>> noDisplay = {
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    // Command-line errors end with status 2 plus usage text, and are reported even without a
    // display. A missing display ends with status 1 and one line. DISPLAY :4999 is expected to
    // have no server.
    const Case cases[] = {
        {"unknown option",
         {"--bogus"},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         2,
         "Unknown option 'bogus'",
         true},
        {"stray argument",
         {"stray"},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         2,
         "Unexpected argument 'stray'",
         true},
        {"stray after an option",
         {"--hidden", "x"},
         {{"QT_QPA_PLATFORM", "offscreen"}},
         2,
         "Unexpected argument 'x'",
         true},
        {"unknown option without a display", {"--bogus"}, noDisplay, 2, "Unknown option 'bogus'", true},
        {"no display at all", {}, noDisplay, 1, "qelpanel: no display", false},
        {"a display nobody serves",
         {},
         {{"DISPLAY", ":4999"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}},
         1,
         "qelpanel: no display",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        // Each case starts from the test's own environment and gives the child private data and
        // documents folders, then applies the case's overrides.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QELPANEL_DATA_DIR", root.path() + "/data");
        env.insert("QELPANEL_DOCUMENTS_DIR", root.path() + "/docs");
        for (const auto& [name, value] : c.env)
            value.isEmpty() ? env.remove(name) : env.insert(name, value);
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(testsupport::BinDir() + "/qelpanel", c.args);
        ASSERT_TRUE(p.waitForFinished(20000));
        // NormalExit means the program returned a status itself rather than crashing or being
        // killed.
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), c.status);
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains(c.said)) << err.constData();
        EXPECT_EQ(err.contains("Usage:"), c.usage) << err.constData();
        // Without usage text, stderr must be exactly one line.
        if (!c.usage) {
            EXPECT_EQ(err.count('\n'), 1) << err.constData();
        }
        // The log file must not exist, proving that nothing was written before the program gave
        // up.
        EXPECT_FALSE(QFile::exists(root.path() + "/data/QELPanel.log"));
    }
}

TEST(Program, StartsWithBannerLaysOutFourWindowsAndStopsCleanlyOnSigterm)
{
    // The same start and stop runs once for SIGTERM and once for SIGINT, each in a fresh temporary
    // root.
    for (int sig : {SIGTERM, SIGINT}) {
        QTemporaryDir root;
        QDir(root.path()).mkpath("data");
        QDir(root.path()).mkpath("docs");
        // The settings file uses CRLF lines and a [global] section. The test expects the CheckBox2
        // and CheckBox3 keys to lead to the four-window layout.
        QFile ini(root.path() + "/data/QELPanel.ini");
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        // Nothing listens on port 9 of loopback: no station answers, nothing leaves the machine.
        ini.write(
            "[global]\r\nRemoteDoorPhoneIP1=127.0.0.1\r\nRemoteDoorPhoneIP2=127.0.0.1\r\n"
            "RemoteDoorPhoneIP3=127.0.0.1\r\nRemoteDoorPhoneIP4=127.0.0.1\r\nRemoteDoorVideoPort1=9\r\n"
            "RemoteDoorVideoPort2=9\r\nRemoteDoorVideoPort3=9\r\nRemoteDoorVideoPort4=9\r\nCheckBox2=1\r\n"
            "CheckBox3=1\r\nSipServerAdress=127.0.0.1\r\nSipProxyAdress=127.0.0.1\r\n");
        ini.close();
        // The program's linphonec stays on loopback even outside a network namespace.
        QFile factory(root.path() + "/data/linphonec-factory.rc");
        ASSERT_TRUE(factory.open(QIODevice::WriteOnly));
        factory.write("[sip]\nguess_hostname=0\ncontact=sip:linphone@127.0.0.1\nbind_address=127.0.0.1\n"
                      "[rtp]\nbind_address=127.0.0.1\n");
        factory.close();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QELPANEL_DATA_DIR", root.path() + "/data");
        env.insert("QELPANEL_DOCUMENTS_DIR", root.path() + "/docs");
        // The offscreen platform lets the window start without a display.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(env);
        p.start(testsupport::BinDir() + "/qelpanel", {});
        ASSERT_TRUE(p.waitForStarted(10000));
        const QString log = root.path() + "/data/QELPanel.log";
        // The four-window line appears only after the first layout pass, so the test waits up to
        // 15 s for it.
        ASSERT_TRUE(
            testsupport::WaitFor([&] { return logMessages(log).contains("DESIGN: set 4 windows"); }, 15000));
        const QStringList m = logMessages(log);
        EXPECT_EQ(m.value(1), "---------- START NEW INSTANCE ----------");
        // As in the in-process test, the first layout line sits at index 12, before the
        // four-window one.
        EXPECT_EQ(m.value(12), "DESIGN: set 1 window");
        EXPECT_LT(m.indexOf("DESIGN: set 1 window"), m.indexOf("DESIGN: set 4 windows"));
        ::kill(pid_t(p.processId()), sig);
        ASSERT_TRUE(p.waitForFinished(15000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const QStringList after = logMessages(log);
        EXPECT_EQ(after.mid(after.size() - 3),
                  QStringList({"", "*************  STOP  *******************", ""}));
    }
}

} // namespace
