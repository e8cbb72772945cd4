// SPDX-License-Identifier: GPL-3.0-or-later
#include "sip/LinphoneSetup.h"
#include "sip/SipPortConflict.h"
#include "sip/UdpPortOwner.h"

#include "SipPeers.h"
#include "base/Support.h"
#include "tests/common/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUdpSocket>

using testsupport::WaitFor;

namespace {

// Only the local_address column should select a row, so inode 3333 must not match 5060 even though
// its remote_address carries the same port as inode 1111.
TEST(UdpPortOwner, ReadsOnlyTheLocalPortFromTheSocketTables)
{
    const QByteArray udp = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   "
                           "uid  timeout inode ref "
                           "pointer drops\n"
                           "  100: 0100007F:13C4 00000000:0000 07 00000000:00000000 00:00000000 00000000     "
                           "0        0 1111 2 0 0\n"
                           "  101: 0100007F:C5A8 00000000:0000 07 00000000:00000000 00:00000000 00000000     "
                           "0        0 2222 2 0 0\n"
                           "  102: 0100007F:9C40 0100007F:13C4 01 00000000:00000000 00:00000000 00000000     "
                           "0        0 3333 2 0 0\n";
    // The IPv6 table writes addresses as 32 hex digits, so the parser must find the port after the
    // colon whatever the address width.
    const QByteArray udp6 = "  sl  local_address                         remote_address                      "
                            "  st tx_queue rx_queue tr "
                            "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
                            "  5: 00000000000000000000000000000000:13C4 "
                            "00000000000000000000000000000000:0000 07 00000000:00000000 "
                            "00:00000000 00000000     0        0 4444 2 0 0\n";
    // Each expectation yields exactly one inode, so the third row's remote port is ignored and
    // 5060 does not pick up the 50600 socket.
    EXPECT_EQ(UdpSocketInodesForPort(udp, 5060), QList<quint64>({1111}));
    EXPECT_EQ(UdpSocketInodesForPort(udp, 50600), QList<quint64>({2222}));
    EXPECT_EQ(UdpSocketInodesForPort(udp6, 5060), QList<quint64>({4444}));
    // Text without a usable table gives an empty list rather than failing.
    EXPECT_TRUE(UdpSocketInodesForPort("garbage\nno table\n", 5060).isEmpty());
    // UdpSocketsForPort maps each inode to its local address exactly as the table spells it, which
    // UdpAddressesOverlap then compares.
    EXPECT_EQ(UdpSocketsForPort(udp, 5060).value(1111), "0100007F");
    EXPECT_EQ(UdpSocketsForPort(udp6, 5060).value(4444), "00000000000000000000000000000000");
}

// Overlap has to be symmetric, so every pair is checked in both orders below.
TEST(UdpPortOwner, AddressesThatContendForAPort)
{
    const struct
    {
        QByteArray a, b;
        bool overlap;
    } cases[] = {
        {"0100007F", "0100007F", true},                          // 127.0.0.1 twice
        {"0100007F", "0200007F", false},                         // 127.0.0.1 and 127.0.0.2
        {"00000000", "0200007F", true},                          // 0.0.0.0 takes every address
        {"0100007F", "00000000000000000000000000000000", true},  // so does ::
        {"0100007F", "00000000000000000000000001000000", false}, // ::1
    };
    for (const auto& c : cases) {
        // The streamed addresses name the failing pair in the test output.
        EXPECT_EQ(UdpAddressesOverlap(c.a, c.b), c.overlap) << c.a.constData() << " " << c.b.constData();
        EXPECT_EQ(UdpAddressesOverlap(c.b, c.a), c.overlap) << c.b.constData() << " " << c.a.constData();
    }
}

TEST(UdpPortOwner, ProcAddressOfAConfiguredAddress)
{
    // Surrounding spaces are trimmed, while an empty string, a host name or an out-of-range octet
    // all give an empty result.
    const std::pair<const char*, QByteArray> cases[] = {
        {"127.0.0.11", "0B00007F"},
        {" 127.0.0.1 ", "0100007F"},
        {"0.0.0.0", "00000000"},
        {"::1", "00000000000000000000000001000000"},
        {"", ""},
        {"localhost", ""}, // names are not looked up
        {"127.0.0.300", ""},
    };
    for (const auto& [address, hex] : cases)
        EXPECT_EQ(UdpProcAddress(address), hex) << address;
}

// The configuration linphonec gets for SipLocalAddress and SipLocalPort.
TEST(LinphoneSetup, ConfigurationForTheListeningPlace)
{
    // Each case lists fragments the generated text must contain and fragments it must not.
    const struct
    {
        // An empty address means no bind_address, no contact line and no [rtp] section; a port of
        // 0 or 70000 falls back to sip_port=5060.
        LinphoneListen listen;
        QList<QByteArray> has, hasNot;
    } cases[] = {
        {{"", 5060},
         {"sip_port=5060\n", "sip_tcp_port=0\n", "auto_net_state_mon=0\n"},
         {"bind_address", "contact", "[rtp]"}},
        {{"", 5072}, {"sip_port=5072\n"}, {"bind_address", "sip_port=5060"}},
        {{"127.0.0.11", 5060},
         {"sip_port=5060\n", "bind_address=127.0.0.11\n", "contact=sip:qelpanel@127.0.0.11:5060\n",
          "[rtp]\nbind_address=127.0.0.11\naudio_rtp_port=7078-8077\n"},
         {}},
        {{" ::1 ", 5070}, {"bind_address=::1\n", "contact=sip:qelpanel@[::1]:5070\n"}, {}},
        {{"", 0}, {"sip_port=5060\n"}, {}},
        {{"", 70000}, {"sip_port=5060\n"}, {}},
    };
    for (const auto& c : cases) {
        // An IPv6 address is trimmed and put in brackets in the contact URI, as the " ::1 " case
        // shows.
        const QByteArray text = LinphoneConfigText(c.listen);
        // Every configuration must open with the [sip] section.
        EXPECT_TRUE(text.startsWith("[sip]\n")) << text.constData();
        for (const QByteArray& h : c.has)
            EXPECT_TRUE(text.contains(h)) << h.constData() << " in\n" << text.constData();
        for (const QByteArray& h : c.hasNot)
            EXPECT_FALSE(text.contains(h)) << h.constData() << " in\n" << text.constData();
    }
}

// Only a holder of the configured port on an address that contends with the configured one is a conflict
// (our own linphonec holds nothing here, as when it could not bind).
TEST(SipPortConflict, LooksAtTheConfiguredAddressAndPort)
{
    // Each case starts a real holder process on holderAddress:holderPort and asks whether the
    // configured address and port would collide with it.
    const struct
    {
        const char* holderAddress;
        int holderPort;
        const char* localAddress;
        int port;
        bool conflict;
    } cases[] = {
        {"127.0.0.12", 5070, "127.0.0.12", 5070, true},
        {"127.0.0.12", 5070, "127.0.0.11", 5070, false}, // another workstation on its own address
        {"127.0.0.12", 5070, "", 5070, true},            // we would listen on every address
        {"127.0.0.12", 5070, "127.0.0.12", 5060, false}, // another port
        {"0.0.0.0", 5070, "127.0.0.11", 5070, true},     // the holder takes every address
    };
    for (const auto& c : cases) {
        // The holder runs as a separate process whose executable name begins with python3, as the
        // name check below expects.
        sippeers::PortHolder holder(c.holderPort, c.holderAddress);
        ASSERT_TRUE(holder.Start()) << c.holderAddress;
        TSipPortConflict conflict;
        // A pid of 0 matches no process, so no holder can be mistaken for our own linphonec.
        conflict.OwnPid = [] { return qint64(0); };
        conflict.LocalAddress = c.localAddress;
        conflict.Port = c.port;
        // own starts true, so the EXPECT_FALSE below proves FindPortOwner cleared it.
        bool own = true;
        const QString name = conflict.FindPortOwner(&own);
        EXPECT_FALSE(own);
        // A conflict is reported by returning a non-empty process name.
        EXPECT_EQ(!name.isEmpty(), c.conflict) << c.holderAddress << " " << c.localAddress << ":" << c.port;
        if (c.conflict) {
            EXPECT_TRUE(name.startsWith("python3")) << name.toStdString();
        }
    }
}

// Check collects what TSipPortConflict logs and shows and counts CheckFinished signals, so tests
// can wait for the asynchronous check and inspect its output.
struct Check
{
    TSipPortConflict conflict;
    QStringList fileLines, messages;
    int finished = 0;
    Check()
    {
        conflict.LogFile = [this](const QString& s) { fileLines << s; };
        conflict.ShowMessage = [this](const QString& s) { messages << s; };
        // A 100 ms retry interval keeps the timer-driven repeats short enough for a test.
        conflict.RetryIntervalMs = 100;
        QObject::connect(&conflict, &TSipPortConflict::CheckFinished, [this] { ++finished; });
    }
};

// The report must carry the configured port, not 5060 from the translated text.
TEST(SipPortConflict, TheReportNamesTheConfiguredPort)
{
    sippeers::PortHolder holder(5071, "127.0.0.11");
    ASSERT_TRUE(holder.Start());
    Check c;
    // Lexicon(2) says "port 5060: ", yet the shown message begins "port 5071: python3", so the
    // code puts the configured port in place of 5060 in that text.
    c.conflict.Lexicon = [](int i) { return i == 2 ? QString("port 5060: ") : QString("."); };
    c.conflict.LocalAddress = "127.0.0.11";
    c.conflict.Port = 5071;
    c.conflict.CheckSIPPortCollision(true);
    ASSERT_TRUE(WaitFor([&] { return c.finished == 1; }, 5000));
    ASSERT_EQ(c.fileLines.size(), 1);
    EXPECT_TRUE(c.fileLines[0].startsWith("LINPHONE: Error 99: \"Could not start UDP transport on "
                                          "port 5071\", Blocking program is: python3"))
        << c.fileLines[0].toStdString();
    ASSERT_EQ(c.messages.size(), 1);
    EXPECT_TRUE(c.messages[0].startsWith("port 5071: python3")) << c.messages[0].toStdString();
    // With an explicit port, an error line counts only when it names that same port.
    EXPECT_TRUE(IsSipPortErrorText(
        "belle-sip-error-udp bind() failed for 127.0.0.11 port 5071: Address already in use", 5071));
    EXPECT_FALSE(IsSipPortErrorText(
        "belle-sip-error-udp bind() failed for 127.0.0.11 port 5060: Address already in use", 5071));
}

// One holder on 5060 must give exactly one log line and one message, and later checks must not
// repeat them.
TEST(SipPortConflict, NamesTheRealHolderOnce)
{
    sippeers::PortHolder holder(5060);
    ASSERT_TRUE(holder.Start());
    // FindUdpPortHolders returns pids, and ExeNameOfProcess gives the name the report should
    // contain.
    ASSERT_TRUE(FindUdpPortHolders(5060).contains(holder.Pid()));
    const QString name = ExeNameOfProcess(holder.Pid());
    ASSERT_TRUE(name.startsWith("python3")) << name.toStdString();

    Check c;
    // Wrapping each index in angle brackets shows how the message is built: text 2, then the
    // holder's name, then text 3.
    c.conflict.Lexicon = [](int i) { return QString("<%1>").arg(i); };
    c.conflict.CheckSIPPortCollision(true);
    ASSERT_TRUE(WaitFor([&] { return c.finished == 1; }, 5000));
    EXPECT_TRUE(c.conflict.PortCollisionReported());
    EXPECT_EQ(
        c.fileLines,
        QStringList(
            {"LINPHONE: Error 99: \"Could not start UDP transport on port 5060\", Blocking program is: " +
             name}));
    EXPECT_EQ(c.messages, QStringList({"<2>" + name + "<3>"}));

    // Once a collision has been reported, further checks in either mode add neither a message nor
    // a log line.
    c.conflict.CheckSIPPortCollision(false);
    c.conflict.CheckSIPPortCollision(true);
    EXPECT_EQ(c.messages.size(), 1);
    EXPECT_EQ(c.fileLines.size(), 1);
}

// With no holder, a check started with true finishes silently and leaves PortCollisionReported
// false.
TEST(SipPortConflict, NobodyOnThePort)
{
    Check quiet;
    quiet.conflict.CheckSIPPortCollision(true);
    ASSERT_TRUE(WaitFor([&] { return quiet.finished == 1; }, 5000));
    EXPECT_FALSE(quiet.conflict.PortCollisionReported()) << "a later port error can still report";
    EXPECT_TRUE(quiet.messages.isEmpty());

    // After a port error: the search is repeated on timers, the caller is not held up, and a second
    // request while it runs starts nothing.
    Check c;
    QElapsedTimer took;
    took.start();
    // With false the call returns at once, within 100 ms, while the search continues on timers.
    c.conflict.CheckSIPPortCollision(false);
    EXPECT_LT(took.elapsed(), 100);
    EXPECT_TRUE(c.conflict.Searching());
    // A second request while Searching() is true starts nothing, which the single CheckFinished
    // below confirms.
    c.conflict.CheckSIPPortCollision(false);
    ASSERT_TRUE(WaitFor([&] { return c.finished > 0; }, 5000));
    // The search gives up only after at least three retry intervals, here 300 ms.
    EXPECT_GE(took.elapsed(), 3 * c.conflict.RetryIntervalMs);
    EXPECT_EQ(c.finished, 1);
    // With no Lexicon set and no holder found, the message comes out in this English form with
    // "Unknown" as the program name.
    EXPECT_EQ(c.messages,
              QStringList({"Could not start UDP transport on port 5060 (Voice). Blocking program is: "
                           "Unknown Please stop this program."}));
}

// A holder whose pid equals OwnPid() is our own linphonec, so no log line or message appears.
TEST(SipPortConflict, OwnLinphonecIsNoConflict)
{
    // This test process stands in for the program's own linphonec.
    QUdpSocket socket;
    ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 5060));
    Check c;
    c.conflict.OwnPid = [] { return QCoreApplication::applicationPid(); };
    c.conflict.CheckSIPPortCollision(false);
    ASSERT_TRUE(WaitFor([&] { return c.finished == 1; }, 5000));
    EXPECT_FALSE(c.conflict.PortCollisionReported());
    EXPECT_TRUE(c.messages.isEmpty());
    EXPECT_TRUE(c.fileLines.isEmpty());

    // Without the pid, the holder is judged by its name only, and this test program is not linphonec.
    Check byName;
    byName.conflict.CheckSIPPortCollision(true);
    ASSERT_TRUE(WaitFor([&] { return byName.finished == 1; }, 5000));
    // By name alone, this test program counts as a foreign holder, so the collision is reported.
    EXPECT_TRUE(byName.conflict.PortCollisionReported());
}

// Without a port argument, error texts are matched against 5060.
TEST(SipPortConflict, PortErrorTexts)
{
    EXPECT_TRUE(IsSipPortErrorText("Could not start UDP transport on port 5060"));
    // A timestamp prefix and a trailing newline do not stop a match.
    EXPECT_TRUE(IsSipPortErrorText("2026-12-12 12:35:54:787 belle-sip-error-udp bind() failed for ::0 port "
                                   "5060: Address already in use\n"));
    // Port 50600 is not taken for 5060, so the port must be matched as a whole number.
    EXPECT_FALSE(
        IsSipPortErrorText("belle-sip-error-udp bind() failed for ::0 port 50600: Address already in use"));
    // A line that only mentions the port without a bind or transport error is not a port error.
    EXPECT_FALSE(IsSipPortErrorText("sip port = 5060"));
}

} // namespace
