// SPDX-License-Identifier: GPL-3.0-or-later
// The station's event blocks as the panel reads them: KEY="value" searches and the settings value rule.
#include "panel/EventBlocks.h"
#include "panel/StationRequests.h"

#include <gtest/gtest.h>

namespace {

using namespace eventblocks;

// From the cases, the value starts one character past the opening quote position and ends one
// before the first CR.
TEST(SettingValue, FollowsTheFortyCharacterWindowRule)
{
    // 38 characters plus the closing quote and the CR fill 40 after the opening quote and are read
    // whole; at 39 the CR falls outside and the value is empty.
    const QByteArray name38(38, 'a');
    const QByteArray name39(39, 'b');
    struct Case
    {
        const char* what;
        QByteArray block;
        std::optional<QByteArray> value;
    };
    // Once "KEY=" is found the result always has a value, possibly empty: with no CR, with nothing
    // between the quotes, or past the window. Only a missing "KEY=" gives nullopt. Without a CR
    // the search runs across LF into later lines, and a missing opening quote costs the value its
    // first character.
    const std::vector<Case> cases = {
        {"plain value", "[setting]\r\nNET_HOSTNAME=\"Door1\"\r\n", QByteArray("Door1")},
        {"38 characters are read whole", "NET_HOSTNAME=\"" + name38 + "\"\r\n", name38},
        {"39 characters read as empty", "NET_HOSTNAME=\"" + name39 + "\"\r\n", QByteArray()},
        {"empty value", "NET_HOSTNAME=\"\"\r\n", QByteArray()},
        {"CR alone ends the line", "NET_HOSTNAME=\"Gate\"\rSIP_ACCOUNT_NAME=\"1\"\r", QByteArray("Gate")},
        {"missing CR at the end of the block", "NET_HOSTNAME=\"Gate\"\n", QByteArray()},
        {"missing CR reaches into the next line", "NET_HOSTNAME=\"Gate\"\nX=\"1\"\r\n",
         QByteArray("Gate\"\nX=\"1")},
        {"the first occurrence counts", "NET_HOSTNAME=\"One\"\r\nNET_HOSTNAME=\"Two\"\r\n",
         QByteArray("One")},
        {"no opening quote loses the first character", "NET_HOSTNAME=Gate7\"\r\n", QByteArray("ate7")},
        {"CR right after the quote", "NET_HOSTNAME=\"\r\n", QByteArray()},
        {"key missing", "[setting]\r\nSIP_ACCOUNT_NAME=\"100\"\r\n", std::nullopt},
        {"key without = is not the key", "NET_HOSTNAME \"Door\"\r\n", std::nullopt},
    };
    // Every case looks up the same key, so only the block text varies.
    for (const Case& c : cases)
        EXPECT_EQ(ReadSettingValue(c.block, "NET_HOSTNAME"), c.value) << c.what;
}

TEST(SettingsBlock, ReadsSensorsHostSipAccountAndTimeBeforeCall)
{
    // The block keeps its HTTP head in front of "[setting]", and ParseSettings still finds every
    // key.
    const QByteArray block = "HTTP/1.1 200 OK\r\nContent-Length: 150\r\n\r\n[setting]\r\n"
                             "SENSOR1_ENABLE=\"1\"\r\nSENSOR2_ENABLE=\"0\"\r\nNET_HOSTNAME=\"Gate 7\"\r\n"
                             "SIP_ACCOUNT_NAME=\"4711\"\r\nTIME_BEFORE_CALL=\"17\"\r\n";
    const SettingsBlock s = ParseSettings(block);
    EXPECT_TRUE(s.sensor1Enable);
    EXPECT_FALSE(s.sensor2Enable);
    EXPECT_EQ(s.hostName, QByteArray("Gate 7"));
    EXPECT_EQ(s.sipAccountName, QByteArray("4711"));
    EXPECT_EQ(s.timeBeforeCall, QByteArray("17"));

    // "yes" reads as not enabled, and keys absent from the block leave their optional fields
    // empty.
    const SettingsBlock none = ParseSettings("[setting]\r\nSENSOR1_ENABLE=\"yes\"\r\n");
    EXPECT_FALSE(none.sensor1Enable);
    EXPECT_FALSE(none.hostName.has_value());
    EXPECT_FALSE(none.timeBeforeCall.has_value());
}

// Signed whole numbers pass; empty text, a fraction, a word and 99999999999, which is beyond the
// 32-bit int range, give nullopt.
TEST(SettingsBlock, SecondsMustBeAWholeNumber)
{
    EXPECT_EQ(ParseSeconds("25"), 25);
    EXPECT_EQ(ParseSeconds("0"), 0);
    EXPECT_EQ(ParseSeconds("-3"), -3);
    EXPECT_EQ(ParseSeconds(""), std::nullopt);
    EXPECT_EQ(ParseSeconds("1.5"), std::nullopt);
    EXPECT_EQ(ParseSeconds("ten"), std::nullopt);
    EXPECT_EQ(ParseSeconds("99999999999"), std::nullopt);
}

TEST(SettingsBlock, TimeBeforeCallIsKeptWithinTwoMinutes)
{
    // Values are clamped into 0..120; the int extremes are included so the clamp is checked at
    // both ends of the range.
    const std::pair<int, int> cases[] = {{25, 25}, {0, 0},       {120, 120},        {121, 120},
                                         {-3, 0},  {86400, 120}, {2147483647, 120}, {-2147483647 - 1, 0}};
    for (const auto& [given, taken] : cases)
        EXPECT_EQ(ClampTimeBeforeCall(given), taken) << given;
}

TEST(EventBlock, FindsEachReportByItsExactText)
{
    struct Case
    {
        QByteArray block;
        EventBlock expected;
    };
    // Builds an expected block by running a setter on a default one.
    auto with = [](auto set) {
        EventBlock e;
        set(e);
        return e;
    };
    // Each MESSAGE value sets one door or relay flag, and a CALL value counts only after
    // EVENT="CALL", with an empty CALL meaning ended. Letter case, unknown codes and a space after
    // '=' match nothing.
    const std::vector<Case> cases = {
        {"[event]\r\nMESSAGE=\"1D1\"\r\n", with([](EventBlock& e) { e.door1Open = true; })},
        {"[event]\r\nMESSAGE=\"1D0\"\r\n", with([](EventBlock& e) { e.door1Closed = true; })},
        {"[event]\r\nMESSAGE=\"2D1\"\r\n", with([](EventBlock& e) { e.door2Open = true; })},
        {"[event]\r\nMESSAGE=\"2D0\"\r\n", with([](EventBlock& e) { e.door2Closed = true; })},
        {"[event]\r\nMESSAGE=\"1S1\"\r\n", with([](EventBlock& e) { e.relay1On = true; })},
        {"[event]\r\nMESSAGE=\"1S0\"\r\n", with([](EventBlock& e) { e.relay1Off = true; })},
        {"[event]\r\nMESSAGE=\"2S1\"\r\n", with([](EventBlock& e) { e.relay2On = true; })},
        {"[event]\r\nMESSAGE=\"2S0\"\r\n", with([](EventBlock& e) { e.relay2Off = true; })},
        {"[event]\r\nEVENT=\"CALL\"\r\nCALL=\"O\"\r\n", with([](EventBlock& e) { e.callRinging = true; })},
        {"[event]\r\nEVENT=\"CALL\"\r\nCALL=\"I\"\r\n", with([](EventBlock& e) { e.callInProgress = true; })},
        {"[event]\r\nEVENT=\"CALL\"\r\nCALL=\"\"\r\n", with([](EventBlock& e) { e.callEnded = true; })},
        // A call value without the call event, other values and other keys mean nothing.
        {"[event]\r\nCALL=\"O\"\r\n", EventBlock{}},
        {"[event]\r\nMESSAGE=\"1D2\"\r\nMESSAGE=\"1d1\"\r\nMESSAGE= \"1S1\"\r\n", EventBlock{}},
        // Several reports in one block, e.g. the station's status block.
        {"[evstat]\r\nMESSAGE=\"1D0\"\r\nMESSAGE=\"2D1\"\r\nMESSAGE=\"1S0\"\r\nMESSAGE=\"2S0\"\r\n"
         "EVENT=\"CALL\"\r\nCALL=\"\"\r\n",
         with([](EventBlock& e) {
             // A status block can carry several reports, and each sets its own flag.
             e.door1Closed = e.door2Open = e.relay1Off = e.relay2Off = e.callEnded = true;
         })},
    };
    for (const Case& c : cases) {
        const EventBlock e = ParseEvent(c.block);
        const EventBlock& x = c.expected;
        // All eleven flags are listed in a fixed order, so one vector comparison checks every
        // flag, and a failure shows the whole set next to the block text.
        const auto flags = [](const EventBlock& b) {
            return std::vector<bool>{b.door1Open,   b.door1Closed,    b.door2Open, b.door2Closed,
                                     b.relay1On,    b.relay1Off,      b.relay2On,  b.relay2Off,
                                     b.callRinging, b.callInProgress, b.callEnded};
        };
        EXPECT_EQ(flags(e), flags(x)) << c.block.constData();
    }
}

// Each request ends after its last header line; the empty line that closes it appears on the wire
// in the events thread tests.
TEST(StationRequests, AreTheExactBytesWithAndWithoutCredential)
{
    // An empty credential leaves out the Authorization line; otherwise the token follows "Basic "
    // as given.
    EXPECT_EQ(EventsRequest(QString()), QByteArray("GET /events.txt HTTP/1.1\r\n"));
    EXPECT_EQ(EventsRequest("YWRtaW46c2VjcmV0"),
              QByteArray("GET /events.txt HTTP/1.1\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n"));
    EXPECT_EQ(LockRequest(1, QString()), QByteArray("GET /cgi-bin/remctrl.sh?id=relay1 HTTP/1.1\r\n"));
    EXPECT_EQ(LockRequest(2, "dTpw"),
              QByteArray("GET /cgi-bin/remctrl.sh?id=relay2 HTTP/1.1\r\nAuthorization: Basic dTpw\r\n"));
}

} // namespace

namespace {

// Content-Length is the body size, e.g. 24 for "[event]\r\nMESSAGE=\"1D1\"\r\n", and the head
// comes to 89 bytes in all.
QByteArray Answer(const QByteArray& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" + body;
}

// Feeds the receives; the blocks handed over, then (after "|") what Flush gives at the end.
QList<QByteArray> ReadAll(const QList<QByteArray>& receives, bool* tooLong = nullptr)
{
    // One reader across all receives, so a cut answer joins up with its next part.
    BlockReader reader;
    QList<QByteArray> out;
    for (const QByteArray& r : receives) {
        bool t = false;
        out << reader.Receive(r.constData(), r.size(), &t);
        // tooLong is OR-ed over all receives, so one overlong receive is enough to flag it, and a
        // caller's true is never reset.
        if (tooLong)
            *tooLong = *tooLong || t;
    }
    // The "|" prefix marks what Flush returns, so the expected lists tell flushed bytes from
    // blocks handed over during receives.
    if (reader.HasPending())
        out << "|" + reader.Flush();
    return out;
}

TEST(BlockReader, EachAnswerWholeAndInOrderWhateverTheReceives)
{
    const QByteArray a1 = Answer("[event]\r\nMESSAGE=\"1D1\"\r\n"),
                     a2 = Answer("[event]\r\nMESSAGE=\"1D0\"\r\n");
    const QByteArray raw = "[event]\r\nMESSAGE=\"2S1\"\r\n";
    const QByteArray both = a1 + a2;
    struct Case
    {
        const char* name;
        QList<QByteArray> receives;
        QList<QByteArray> blocks;
    };
    // With the 89-byte head, 60 bytes into the second answer falls inside its Content-Length line.
    // A receive of one byte on its own is dropped, but one byte that finishes an answer is not.
    const QList<Case> cases{
        {"one answer", {a1}, {a1}},
        {"two answers in one receive", {both}, {a1, a2}},
        {"cut inside a value line", {both.left(a1.size() + 60), both.mid(a1.size() + 60)}, {a1, a2}},
        {"cut inside the head", {a1.left(20), a1.mid(20)}, {a1}},
        {"cut between head and body", {a1.left(a1.indexOf("[event]")), a1.mid(a1.indexOf("[event]"))}, {a1}},
        {"one byte that continues an answer", {a1.left(a1.size() - 1), a1.right(1)}, {a1}},
        {"a lone byte is nothing", {"X", raw}, {raw}},
        {"blocks without a head end at their line end", {raw.left(12), raw.mid(12)}, {raw}},
        {"a zero byte ends the block as it stands",
         {QByteArray("[event]\r\nMESS\0AGE", 17)},
         {"[event]\r\nMESS"}},
        {"an answer that never ends is left for Flush",
         {a1, a2.left(a2.size() - 3)},
         {a1, "|" + a2.left(a2.size() - 3)}},
        {"a line break before a status line",
         {"\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
         {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadAll(c.receives), c.blocks);
    }
    // Every cut of three answers into two receives gives the three answers.
    const QByteArray three = both + Answer("[event]\r\nEVENT=\"CALL\"\r\nCALL=\"\"\r\n");
    // Starting at 2 keeps the first receive from being a lone byte, which the reader drops, and
    // the upper bound leaves at least two bytes for the second receive.
    for (qsizetype s = 2; s < three.size() - 1; ++s)
        ASSERT_EQ(ReadAll({three.left(s), three.mid(s)}).size(), 3) << "cut at " << s;
}

TEST(BlockReader, AnUnfinishedAnswerPastTheBudgetIsDropped)
{
    const QByteArray a1 = Answer("[event]\r\nMESSAGE=\"1D1\"\r\n");
    // A Content-Length far above what ever arrives, so this answer never completes.
    const QByteArray endless =
        "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\n" + QByteArray(40000, 'x');
    bool tooLong = false;
    // 40000 unfinished bytes stay pending without tooLong and come back whole from Flush.
    EXPECT_EQ(ReadAll({a1 + endless.left(30000), endless.mid(30000)}, &tooLong),
              (QList<QByteArray>{a1, "|" + endless}));
    EXPECT_FALSE(tooLong) << "40 kB are within the budget";
    tooLong = false;
    // MaxBlockBytes more bytes push the pending answer past the budget: it is dropped, nothing is
    // left to flush, and tooLong is set.
    const QByteArray more(BlockReader::MaxBlockBytes, 'y');
    EXPECT_EQ(ReadAll({a1 + endless, more}, &tooLong), QList<QByteArray>{a1});
    EXPECT_TRUE(tooLong);
}

} // namespace
