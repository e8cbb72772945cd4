// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/sip/EvaluatorFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace evaluatortest;

TEST(LinphoneEvaluator, RegistrationByPolling)
{
    Fixture f;
    f.out("linphonec> ");
    f.ev.SendCommand("register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret");
    EXPECT_EQ(f.rec.fx.mid(1),
              QStringList({"secret:secret", "send: register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret"}))
        << "the password is a secret before the line goes out; the blank keeps it out of the history";

    // An answer to a poll sent before the register command is stale.
    f.out("status register\nregistered=0\nlinphonec> ");
    EXPECT_EQ(f.rec.count("sip:"), 0);

    f.clock = 900;
    f.ev.Tick();
    EXPECT_EQ(f.rec.count("send:status register"), 0) << "the first poll waits for the 401 round trip";
    f.out(" register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret\nlinphonec> \nlinphonec> ");
    f.clock = 1000;
    f.ev.Tick();
    EXPECT_EQ(f.rec.count("send:status register"), 1);
    f.out("status register\nregistered=-1\nlinphonec> ");
    EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
    f.clock = 2000;
    f.ev.Tick();
    f.out("status register\nregistered, identity=sip:101@127.0.0.1:5070 duration=3600\nlinphonec> ");
    EXPECT_TRUE(f.ev.SIPSucessfulyregistered);
    EXPECT_EQ(f.rec.count("sip:Registration on sip:101@127.0.0.1:5070 successful."), 1);

    // Registered: a slow poll; an answer that stays the same raises nothing more.
    f.clock = 30000;
    f.ev.Tick();
    EXPECT_EQ(f.rec.count("send:status register"), 2);
    f.clock = 62000;
    f.ev.Tick();
    EXPECT_EQ(f.rec.count("send:status register"), 3);
    f.out("status register\nregistered, identity=sip:101@127.0.0.1:5070 duration=3600\n");
    EXPECT_EQ(f.rec.count("sip:"), 1);

    // A refresh shows -1 for a moment: no event.
    f.out("registered=-1\n");
    f.clock = 63000;
    f.ev.Tick();
    f.out("registered, identity=sip:101@127.0.0.1:5070 duration=3600\n");
    EXPECT_TRUE(f.ev.SIPSucessfulyregistered);
    EXPECT_EQ(f.rec.count("sip:"), 1);

    // A lasting -1: the registration is lost.
    f.out("registered=-1\n");
    f.clock = 63000 + 34000;
    f.ev.Tick();
    EXPECT_TRUE(f.ev.SIPSucessfulyregistered);
    f.clock = 63000 + 35000;
    f.ev.Tick();
    EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
    EXPECT_EQ(f.rec.count("sip:Registration on sip:101@127.0.0.1:5070 failed"), 1);

    // Polling goes on slowly and notices a later success.
    f.out("registered, identity=sip:101@127.0.0.1:5070 duration=3600\n");
    EXPECT_TRUE(f.ev.SIPSucessfulyregistered);
    EXPECT_EQ(f.rec.count("sip:Registration on sip:101@127.0.0.1:5070 successful."), 2);

    // "unregister": polled until registered=0, then no more polls.
    f.ev.SendCommand("unregister");
    f.out("unregister\nlinphonec> ");
    f.clock += 1000;
    f.ev.Tick();
    f.out("status register\nregistered=0\nlinphonec> ");
    EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
    const int polls = f.rec.count("send:status register");
    f.clock += 120000;
    f.ev.Tick();
    EXPECT_EQ(f.rec.count("send:status register"), polls);
}

TEST(LinphoneEvaluator, RegistrationWithoutAnAnswerFailsAfterItsTime)
{
    Fixture f;
    f.ev.SendCommand("register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret");
    for (f.clock = 0; f.clock < 35000; f.clock += 250)
        f.ev.Tick();
    EXPECT_EQ(f.rec.count("sip:"), 0);
    f.clock = 35000;
    f.ev.Tick();
    EXPECT_EQ(f.rec.count("sip:Registration on sip:101@127.0.0.1:5070 failed"), 1);
    EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
}

TEST(LinphoneEvaluator, PasswordPromptIsAnsweredFirstAndFailsTheRegistration)
{
    const QList<QList<QByteArray>> cases = {
        {"linphonec> \nPassword for 101 on 127.0.0.1: "},
        {"linphonec> \nPassword for 101 on 12", "7.0.0.1: "},
        // An incoming call in the same piece: the password still goes out first.
        {"Receiving new incoming call from sip:a@127.0.0.1, assigned id 3\nPassword for 101 on 127.0.0.1: "},
    };
    for (const auto& chunks : cases) {
        Fixture f;
        f.answers = {true};
        f.ev.SIPSucessfulyregistered = true;
        f.ev.SendCommand("register sip:101@127.0.0.1:5070 127.0.0.1:5070 wrong");
        f.rec.fx.clear();
        for (const QByteArray& c : chunks)
            f.out(c);
        ASSERT_FALSE(f.rec.sent().isEmpty());
        EXPECT_EQ(f.rec.sent().first(), "-") << "a placeholder ends the prompt";
        EXPECT_EQ(f.rec.count("sip:Registration on sip:101@127.0.0.1:5070 failed"), 1);
        EXPECT_EQ(f.rec.count("log:Registration on sip:101@127.0.0.1:5070 failed"), 1);
        EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
        // The prompt line completed by the answer is not a second prompt; a prompt of a later attempt gets
        // the placeholder again, and the refusal is not logged twice.
        f.out("-\n\nlinphonec> ");
        f.out("Password for 101 on 127.0.0.1: ");
        EXPECT_EQ(f.rec.count("send:wrong"), 0) << "the refused password is never sent again";
        EXPECT_EQ(f.rec.sent().count("-"), 2);
        EXPECT_EQ(f.rec.count("sip:"), 1);
        EXPECT_EQ(f.rec.count("log:Registration"), 1);
    }
    {
        // One of our lines was taken as the password before we saw the prompt.
        Fixture f;
        f.ev.SendCommand("register sip:101@127.0.0.1:5070 127.0.0.1:5070 wrong");
        f.ev.SendCommand("status register");
        f.out("Password for 101 on 127.0.0.1: status register\n\nlinphonec> ");
        EXPECT_EQ(f.rec.count("sip:Registration on sip:101@127.0.0.1:5070 failed"), 1);
        EXPECT_EQ(f.rec.count("send:wrong"), 0);
    }
}

TEST(LinphoneEvaluator, ThreeXRegistrationTexts)
{
    Fixture f;
    f.out("Registration on sip:127.0.0.1 failed: Unauthorized\n");
    EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
    f.out("Registration on sip:127.0.0.1:5070\n and then successful.\n");
    EXPECT_TRUE(f.ev.SIPSucessfulyregistered) << "\"successful\" counts anywhere in the text";
    f.out("Registration on sip:127.0.0.1 failed: timeout\n");
    EXPECT_TRUE(f.ev.SIPSucessfulyregistered) << "a failure text leaves the flag";
    EXPECT_EQ(f.rec.count("sip:Registration on"), 3);
    f.out("unregistered\n");
    EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
}

TEST(LinphoneEvaluator, RingInterval)
{
    // TIME_BEFORE_CALL counts within 0 .. 120 s: no station keeps the question open longer than 130 s.
    const std::pair<int, int> cases[] = {
        {25, 35000},     {0, 10000},           {120, 130000},           {-20, 10000},
        {86400, 130000}, {2147483647, 130000}, {-2147483647 - 1, 10000}};
    for (const auto& [seconds, ms] : cases)
        EXPECT_EQ(TLinphoneEvaluator::RingIntervalMs(seconds), ms) << seconds;
}

} // namespace
