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
    const QByteArray udp6 = "  sl  local_address                         remote_address                      "
                            "  st tx_queue rx_queue tr "
                            "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
                            "  5: 00000000000000000000000000000000:13C4 "
                            "00000000000000000000000000000000:0000 07 00000000:00000000 "
                            "00:00000000 00000000     0        0 4444 2 0 0\n";
    EXPECT_EQ(UdpSocketInodesForPort(udp, 5060), QList<quint64>({1111}));
    EXPECT_EQ(UdpSocketInodesForPort(udp, 50600), QList<quint64>({2222}));
    EXPECT_EQ(UdpSocketInodesForPort(udp6, 5060), QList<quint64>({4444}));
    EXPECT_TRUE(UdpSocketInodesForPort("garbage\nno table\n", 5060).isEmpty());
    EXPECT_EQ(UdpSocketsForPort(udp, 5060).value(1111), "0100007F");
    EXPECT_EQ(UdpSocketsForPort(udp6, 5060).value(4444), "00000000000000000000000000000000");
}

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
        EXPECT_EQ(UdpAddressesOverlap(c.a, c.b), c.overlap) << c.a.constData() << " " << c.b.constData();
        EXPECT_EQ(UdpAddressesOverlap(c.b, c.a), c.overlap) << c.b.constData() << " " << c.a.constData();
    }
}

struct Check
{
    TSipPortConflict conflict;
    QStringList fileLines, messages;
    int finished = 0;
    Check()
    {
        conflict.LogFile = [this](const QString& s) { fileLines << s; };
        conflict.ShowMessage = [this](const QString& s) { messages << s; };
        conflict.RetryIntervalMs = 100;
        QObject::connect(&conflict, &TSipPortConflict::CheckFinished, [this] { ++finished; });
    }
};

TEST(SipPortConflict, NamesTheRealHolderOnce)
{
    sippeers::PortHolder holder(5060);
    ASSERT_TRUE(holder.Start());
    ASSERT_TRUE(FindUdpPortHolders(5060).contains(holder.Pid()));
    const QString name = ExeNameOfProcess(holder.Pid());
    ASSERT_TRUE(name.startsWith("python3")) << name.toStdString();

    Check c;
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

    c.conflict.CheckSIPPortCollision(false);
    c.conflict.CheckSIPPortCollision(true);
    EXPECT_EQ(c.messages.size(), 1);
    EXPECT_EQ(c.fileLines.size(), 1);
}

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
    c.conflict.CheckSIPPortCollision(false);
    EXPECT_LT(took.elapsed(), 100);
    EXPECT_TRUE(c.conflict.Searching());
    c.conflict.CheckSIPPortCollision(false);
    ASSERT_TRUE(WaitFor([&] { return c.finished > 0; }, 5000));
    EXPECT_GE(took.elapsed(), 3 * c.conflict.RetryIntervalMs);
    EXPECT_EQ(c.finished, 1);
    EXPECT_EQ(c.messages,
              QStringList({"Could not start UDP transport on port 5060 (Voice). Blocking program is: "
                           "Unknown Please stop this program."}));
}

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
    EXPECT_TRUE(byName.conflict.PortCollisionReported());
}

TEST(SipPortConflict, PortErrorTexts)
{
    EXPECT_TRUE(IsSipPortErrorText("Could not start UDP transport on port 5060"));
    EXPECT_TRUE(IsSipPortErrorText("2026-12-12 12:35:54:787 belle-sip-error-udp bind() failed for ::0 port "
                                   "5060: Address already in use\n"));
    EXPECT_FALSE(
        IsSipPortErrorText("belle-sip-error-udp bind() failed for ::0 port 50600: Address already in use"));
    EXPECT_FALSE(IsSipPortErrorText("sip port = 5060"));
}

} // namespace
