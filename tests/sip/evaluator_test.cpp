// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/sip/EvaluatorFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace evaluatortest;

// Each case pairs an engine line with the id ExtractCallID must return. The multi-digit ids (10,
// 100, 123456) show that every digit after "assigned id" is taken, not only the first. A trailing
// "\n" or "\r\n" is not part of the id. A text without digits after the words, or without the
// words at all, gives an empty id.
TEST(LinphoneEvaluator, ExtractCallIdTakesTheWholeNumber)
{
    const struct
    {
        QByteArray text, id;
    } cases[] = {
        {"Receiving new incoming call from sip:a@127.0.0.1, assigned id 1", "1"},
        {"Receiving new incoming call from sip:a@127.0.0.1, assigned id 10\n", "10"},
        {"Establishing call id to sip:102@127.0.0.1:5062, assigned id 100\r\n", "100"},
        {"Receiving new incoming call from \"Door 1\" <sip:door1@127.0.0.1:5080>, assigned id 123456",
         "123456"},
        {"Establishing call id to sip:x, assigned id 1\r\n", "1"},
        {"assigned id", ""},
        {"no id here", ""},
    };
    // The text is streamed on failure so the failing case can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(TLinphoneEvaluator::ExtractCallID(c.text), c.id) << c.text.constData();
}

// The cases count "init" effects for output fed piece by piece. In the 5.1 dialect, three prompts
// still give one init. In the 3.x dialect each "Ready" line gives one, so three lines give 3. A
// "Ready" cut across two pieces still counts once, and a warning with no prompt gives none.
TEST(LinphoneEvaluator, InitialisationInBothDialects)
{
    const struct
    {
        QList<QByteArray> chunks;
        int inits;
    } cases[] = {
        // 5.1: the first prompt after start, once.
        {{"Warning: video is disabled in linphonec, use -V or -C or -D to enable.\nlinphonec> ",
          "\nlinphonec> \nlinphonec> ", "linphonec> "},
         1},
        {{"Warning: video is disabled", " in linphonec, use -V or -C or -D to enable.\nlinph", "onec> "}, 1},
        // 3.x: every piece with "Ready".
        {{"Ready\n", "Ready\n", "Ready\n"}, 3},
        {{"Re", "ady\n"}, 1},
        {{"Warning: video is disabled\n"}, 0},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case, so an init seen in one case cannot count in the next.
        Fixture f;
        for (const QByteArray& chunk : c.chunks)
            f.out(chunk);
        EXPECT_EQ(f.rec.count("init"), c.inits) << c.chunks.join("|").constData();
    }
}

// A port error on either stream yields exactly two effects: an "error:" effect carrying the raw
// line with its line end, then the fixed Error 99 log text.
TEST(LinphoneEvaluator, PortErrorOnStdoutAndStderr)
{
    const QString error99 = "log:Error 99: \"Could not start UDP transport on port 5060\" ";
    {
        Fixture f;
        f.out("Could not start UDP transport on port 5060\n");
        // ASSERT rather than EXPECT, so the index reads below never run on a shorter list.
        ASSERT_EQ(f.rec.fx.size(), 2);
        EXPECT_EQ(f.rec.fx[0], "error:Could not start UDP transport on port 5060\n");
        EXPECT_EQ(f.rec.fx[1], error99);
    }
    {
        Fixture f;
        const QByteArray line = "2026-12-12 12:35:54:787 belle-sip-error-udp bind() failed for ::0 port "
                                "5060: Address already in use";
        // The soundcard error line comes first and must produce nothing. The bind line is cut
        // after its 40th byte, so the first feed holds only part of it.
        f.ev.FeedStderr("2026-12-12 12:35:54:055 liblinphone-error-Could not find a suitable soundcard\n" +
                        line.left(40));
        // The bind line is not yet complete, so no effect may fire.
        EXPECT_TRUE(f.rec.fx.isEmpty());
        f.ev.FeedStderr(line.mid(40) + "\n");
        // Once the rest and "\n" arrive, only the bind line is reported, with its line end.
        EXPECT_EQ(f.rec.fx, QStringList({"error:" + QString::fromLatin1(line) + "\n", error99}));
    }
    {
        // A bind failure on 5062 and the plain "sip port = 5060" answer are not the SIP port
        // error, so no effect is expected.
        Fixture f;
        f.ev.FeedStderr("belle-sip-error-udp bind() failed for ::0 port 5062: Address already in use\n");
        f.out("sip port = 5060\n");
        EXPECT_TRUE(f.rec.fx.isEmpty());
    }
}

// Each case holds an end line in one of the two dialects, together with the id that is current
// when it arrives. The 3.x "Call terminated" carries no id, so the held "7" is arbitrary.
// Whichever end line arrives must clear both flags and leave CallID_connected untouched.
TEST(LinphoneEvaluator, CallEndInBothDialectsClearsTheFlags)
{
    const struct
    {
        QByteArray line, heldId;
    } cases[] = {
        {"Call terminated\n", "7"},
        {"linphonec> Call 1 with sip:linphone@127.0.0.1 ended (No error).\n", "1"},
        {"Call 4 with sip:linphone@127.0.0.1 ended (Not answered).\n", "4"},
        {"Call 12 with \"Door 1\" <sip:door1@127.0.0.1:5080> ended (Call declined).\n", "12"},
        {"Call 3 with sip:999@127.0.0.1:5070 error.\n", "3"},
    };
    for (const auto& c : cases) {
        Fixture f;
        // Both flags are set so that one end line is shown to clear both of them.
        f.ev.InCallInProcess = f.ev.OutCallInProcess = true;
        f.ev.CallID_connected = c.heldId;
        f.out(c.line);
        EXPECT_FALSE(f.ev.InCallInProcess) << c.line.constData();
        EXPECT_FALSE(f.ev.OutCallInProcess) << c.line.constData();
        EXPECT_EQ(f.ev.CallID_connected, c.heldId) << "call ids stay";
    }
    // Ringing, connected and media lines are not ends. The last line is an end but has no line end
    // yet, so it must not be evaluated.
    const QByteArray notEnds[] = {
        "Call 6 to sip:102@127.0.0.1:5062 ringing.\n", "Call 6 with sip:102@127.0.0.1:5062 connected.\n",
        "Media streams established with sip:102@127.0.0.1:5062 for call 6 (audio).\n",
        "Call 1 with sip:linphone@127.0.0.1 ended (No error).", // no line end yet
    };
    // Only OutCallInProcess is set here: it would be the one cleared if any of these lines were
    // taken as an end.
    for (const QByteArray& c : notEnds) {
        Fixture f;
        f.ev.OutCallInProcess = true;
        f.out(c);
        EXPECT_TRUE(f.ev.OutCallInProcess) << c.constData();
    }
}

TEST(LinphoneEvaluator, EndOfAnotherCallLeavesOurCallRunning)
{
    // A second station declined while the first call goes on.
    Fixture f;
    // Two answers are prepared: Yes for the first question (call 4) and No for the second (call
    // 5).
    f.answers = {true, false};
    f.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id 4\n");
    EXPECT_TRUE(f.ev.InCallInProcess);
    f.out("Call 4 with sip:door1@127.0.0.1 connected.\n");
    f.out("Receiving new incoming call from sip:door2@127.0.0.1, assigned id 5\n");
    f.out("Call 5 with sip:door2@127.0.0.1 ended (Call declined).\n");
    // Call 5 was declined and is not the current call, so its end keeps call 4 running.
    EXPECT_TRUE(f.ev.InCallInProcess);
    f.out("Call 4 with sip:door1@127.0.0.1 ended (No error).\n");
    EXPECT_FALSE(f.ev.InCallInProcess);

    // The previous call's end arrives after the next dial, before the new call's id is known.
    Fixture g;
    // Second part: an outgoing call while not registered, so CallButtonClick dials the station by
    // address.
    g.ev.vratnikIP = "127.0.0.2";
    g.ev.CallButtonClick();
    g.out("Establishing call id to sip:QELPanel@127.0.0.2, assigned id 8\n");
    g.out("Call 8 with sip:QELPanel@127.0.0.2 ended (No error).\n");
    EXPECT_FALSE(g.ev.OutCallInProcess);
    // A second dial goes out before the engine has printed the new call's id.
    g.ev.CallButtonClick();
    g.out("Call 8 with sip:QELPanel@127.0.0.2 ended (No error).\n"); // late repeat of the old call
    // The late end still names 8, the previous call's id, so the new dial keeps its flag.
    EXPECT_TRUE(g.ev.OutCallInProcess);
    g.out("Call 9 with sip:QELPanel@127.0.0.2 error.\n"); // the new call fails before its id was seen
    EXPECT_FALSE(g.ev.OutCallInProcess);
}

// The first block checks the full effect order for a Yes. The ring timer stops before "accepted".
// The accepted text is the line without the "linphonec> " prefix and without its line end. The
// wave stops before the answer with the call's id is sent.
TEST(LinphoneEvaluator, IncomingCallAnsweredYesOrNo)
{
    const QByteArray line =
        "Receiving new incoming call from \"Door 1\" <sip:door1@127.0.0.1:5080>, assigned id 100";
    {
        Fixture f;
        // The first prompt gives the init effect, which is then cleared so that only the call's
        // effects are compared.
        f.out("linphonec> ");
        f.rec.fx.clear();
        f.answers = {true};
        f.out("linphonec> " + line + "\n");
        EXPECT_EQ(f.rec.fx,
                  QStringList({"incoming", "wave:ring.wav:1", "ringtimer:35000", "ask:100", "stopringtimer",
                               "accepted:" + QString::fromLatin1(line), "stopwave", "send:answer 100"}));
        EXPECT_TRUE(f.ev.InCallInProcess);
        EXPECT_EQ(f.ev.CallID_connected, "100");
        // Once the call is answered, the ringing id is empty and the id lives in CallID_connected.
        EXPECT_TRUE(f.ev.CallID_ringing.isEmpty());
    }
    {
        Fixture f;
        // With TimeBeforeCall 5 the ring timer is 15000 ms, against 35000 with the fixture's
        // default.
        f.ev.TimeBeforeCall = 5;
        f.ev.OutCallInProcess = true;
        f.answers = {false};
        f.out(line + "\n");
        // A No gives no "accepted" effect, and the decline is sent as "terminate" with the ringing
        // call's id.
        EXPECT_EQ(f.rec.fx, QStringList({"incoming", "wave:ring.wav:1", "ringtimer:15000", "ask:100",
                                         "stopringtimer", "stopwave", "send:terminate 100"}));
        EXPECT_FALSE(f.ev.InCallInProcess);
        EXPECT_TRUE(f.ev.OutCallInProcess) << "an outgoing call keeps its flag";
        EXPECT_TRUE(f.ev.CallID_ringing.isEmpty());
    }
    {
        // Taking a call while another runs ends the current one first.
        Fixture f;
        f.ev.InCallInProcess = true;
        f.ev.CallID_connected = "9";
        f.answers = {true};
        f.out("Receiving new incoming call from sip:a@127.0.0.1, assigned id 10\n");
        // The running call 9 is terminated by its id before call 10 is answered, in that order.
        EXPECT_EQ(f.rec.sent(), QStringList({"terminate 9", "answer 10"}));
        EXPECT_EQ(f.ev.CallID_connected, "10");
        EXPECT_TRUE(f.ev.InCallInProcess);
    }
}

// Output arrives in three pieces that cut the announcement mid-word and mid-id.
TEST(LinphoneEvaluator, SplitLinesWaitForTheirEnd)
{
    Fixture f;
    f.answers = {true};
    f.out("linphonec> Receiving new inc");
    f.out("oming call from sip:linphone@127.0.0.1, assign");
    // With no line end yet, no question may be asked.
    EXPECT_EQ(f.rec.count("ask:"), 0);
    f.out("ed id 1");
    EXPECT_EQ(f.rec.count("ask:"), 0) << "the id could still grow";
    f.out("2\nlinphonec> ");
    EXPECT_EQ(f.rec.count("ask:12"), 1);
    // The answered id is the full "12", not the "1" that was seen first.
    EXPECT_EQ(f.ev.CallID_connected, "12");
}

// Both cases feed the same two lines in one piece and differ only in their order. Each line must
// take effect before the next one is read.
TEST(LinphoneEvaluator, LinesOfOnePieceTakeEffectInTheirOrder)
{
    const QByteArray previousEnd = "Call 2 with sip:b@127.0.0.1 ended (No error).\n";
    const QByteArray announced = "Receiving new incoming call from sip:a@127.0.0.1, assigned id 3\n";
    const struct
    {
        QByteArray piece;
        bool callRunsWhenAsked;
        QStringList sent;
    } cases[] = {
        // The previous call ends, then the next one rings: nothing to end when it is taken.
        {previousEnd + announced, false, {"answer 3"}},
        // The next call rings while the previous one still runs: taking it ends that one first; the end line
        // that follows is the previous call's and leaves the new call alone.
        {announced + previousEnd, true, {"terminate 2", "answer 3"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.ev.InCallInProcess = true;
        f.ev.CallID_connected = "2";
        bool callRuns = false;
        // The hook samples InCallInProcess at the moment the question is asked. This shows whether
        // the previous call's end had already been evaluated by then.
        f.rec.duringQuestion = [&] { callRuns = f.ev.InCallInProcess; };
        f.answers = {true};
        f.out(c.piece);
        EXPECT_EQ(callRuns, c.callRunsWhenAsked) << c.piece.constData();
        EXPECT_EQ(f.rec.sent(), c.sent) << c.piece.constData();
        // In both orders the new call 3 ends up running and holds the connected id.
        EXPECT_TRUE(f.ev.InCallInProcess) << c.piece.constData();
        EXPECT_EQ(f.ev.CallID_connected, "3");
    }
    {
        // A call dialled and failing at once: its id is known before its end is read.
        Fixture f;
        f.ev.InCallInProcess = true;
        f.ev.CallID_connected = "4";
        // InCallInProcess is set, so this click hangs up call 4 instead of dialling.
        f.ev.CallButtonClick(); // hangs up call 4
        f.ev.vratnikIP = "127.0.0.2";
        // Now idle, so this click dials 127.0.0.2.
        f.ev.CallButtonClick();
        f.out("Call 4 with sip:a@127.0.0.1 ended (No error).\n"
              "Establishing call id to sip:QELPanel@127.0.0.2, assigned id 5\n"
              "Call 5 with sip:QELPanel@127.0.0.2 error.\n");
        // The end of 4 is the previous call's, the id 5 is then recorded, and only the error line
        // for 5 clears the outgoing flag.
        EXPECT_FALSE(f.ev.OutCallInProcess);
        // The id of the failed call stays recorded after its end.
        EXPECT_EQ(f.ev.CallID_connected, "5");
    }
}

// Each case closes a ringing call's open question by an end line. The media line for call 0 comes
// first in the same piece to show that the end still acts at once. Only the three effects that
// stop the ring and close the question may follow.
TEST(LinphoneEvaluator, TheEndOfTheRingingCallClosesItsQuestionAtOnce)
{
    const QByteArray announced = "Receiving new incoming call from sip:door1@127.0.0.1, assigned id 1\n";
    const QByteArray ends[] = {
        "Call 1 with sip:door1@127.0.0.1 ended (Not answered).\n", // the caller gave up
        "linphonec> Call 1 with sip:door1@127.0.0.1 error.\n",     // linphonec's own time-out
        "Call terminated\n",                                       // linphonec 3.x
    };
    for (const QByteArray& end : ends) {
        Fixture f;
        f.out(announced);
        ASSERT_TRUE(f.ev.QuestionOpen());
        f.rec.fx.clear();
        f.out("Media streams established with sip:x@127.0.0.1 for call 0 (audio).\n" + end);
        EXPECT_FALSE(f.ev.QuestionOpen()) << end.constData();
        // The regex keeps only stop, close, send and accepted effects, so other effects do not
        // affect the comparison.
        EXPECT_EQ(f.rec.fx.filter(QRegularExpression("^(stop|close|send|accepted)")),
                  QStringList({"stopringtimer", "stopwave", "closequestion"}))
            << end.constData();
        EXPECT_TRUE(f.rec.sent().isEmpty()) << "nothing is answered or declined for it";
        EXPECT_TRUE(f.ev.CallID_ringing.isEmpty());
        // An answer that comes late (the box was clicked as it closed) changes nothing.
        f.ev.AnswerQuestion("1", true);
        f.ev.AnswerQuestion("1", false);
        f.ev.AnwerCallButtonClick();
        // AnwerCallButtonClick still sends the bare "answer" command.
        EXPECT_EQ(f.rec.sent(), QStringList({"answer"})) << "only the plain command, no call id";
        EXPECT_EQ(f.rec.count("accepted:"), 0);
        EXPECT_FALSE(f.ev.InCallInProcess);
    }
    {
        // The end of another call waits like all other output; it is evaluated once the question is answered.
        Fixture f;
        f.ev.OutCallInProcess = true;
        f.out(announced);
        // The end of call 9 and the connected line for call 1 are both held while the question for
        // call 1 is open.
        f.out("Call 9 with sip:x@127.0.0.1 ended (No error).\nCall 1 with sip:door1@127.0.0.1 connected.\n");
        EXPECT_TRUE(f.ev.QuestionOpen());
        EXPECT_TRUE(f.ev.OutCallInProcess) << "held while the question is open";
        f.ev.AnswerQuestion("1", false);
        // The No releases the held lines: call 9's end then clears the outgoing flag, and only
        // "terminate 1" is sent.
        EXPECT_FALSE(f.ev.OutCallInProcess);
        EXPECT_EQ(f.rec.sent(), QStringList({"terminate 1"}));
    }
}

TEST(LinphoneEvaluator, TwoStationsRingingAtOnce)
{
    Fixture f;
    f.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id 1\n");
    f.out("linphonec> Receiving new incoming call from sip:door2@127.0.0.1, assigned id 2\n");
    // Only one question is open at a time; door2's call waits in the queue.
    EXPECT_EQ(f.rec.count("ask:"), 1);
    EXPECT_EQ(f.ev.QueuedCalls(), 1);
    // Yes for door1 answers it by its id at once; door2's question follows and answers its own call.
    f.ev.AnswerQuestion("1", true);
    EXPECT_EQ(f.rec.sent(), QStringList({"answer 1"}));
    // Answering call 1 opens call 2's question.
    EXPECT_EQ(f.rec.count("ask:2"), 1);
    EXPECT_EQ(f.ev.CallID_connected, "1");
    f.ev.AnswerQuestion("2", false);
    // A No for call 2 terminates it by its id while call 1 stays connected.
    EXPECT_EQ(f.rec.sent(), QStringList({"answer 1", "terminate 2"}));
    EXPECT_TRUE(f.ev.InCallInProcess);
    f.out("Call 2 with sip:door2@127.0.0.1 ended (Call declined).\n");
    // Call 2 was declined, so its end leaves call 1 running.
    EXPECT_TRUE(f.ev.InCallInProcess);

    // Both ring; the second gives up before its question is shown: it is never asked about.
    Fixture g;
    g.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id 1\n"
          "Receiving new incoming call from sip:door2@127.0.0.1, assigned id 2\n");
    // The queued call ends before its question is shown, which removes it from the queue.
    g.out("Call 2 with sip:door2@127.0.0.1 ended (Not answered).\n");
    EXPECT_EQ(g.ev.QueuedCalls(), 0);
    g.ev.AnswerQuestion("1", true);
    // Only door1 was ever asked, and no question is left open after its answer.
    EXPECT_EQ(g.rec.count("ask:"), 1);
    EXPECT_FALSE(g.ev.QuestionOpen());
    EXPECT_EQ(g.rec.sent(), QStringList({"answer 1"}));
    EXPECT_TRUE(g.ev.InCallInProcess);
}

// Display names that contain "assigned id 9", a fake end line or a bare number must not supply the
// id. Only the engine's trailing "assigned id" counts.
TEST(LinphoneEvaluator, CallIdsComeFromTheEnginesWordsNotFromTheCaller)
{
    const struct
    {
        QByteArray line, id;
    } cases[] = {
        {"Receiving new incoming call from \"assigned id 9\" <sip:door1@127.0.0.1>, assigned id 3", "3"},
        {"Receiving new incoming call from \"Call 7 with x ended (No error).\" <sip:d@127.0.0.1>, assigned "
         "id 4",
         "4"},
        {"linphonec> Receiving new incoming call from \"42\" <sip:42@127.0.0.1>, assigned id 12", "12"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.ev.OutCallInProcess = true;
        f.answers = {true};
        f.out(c.line + "\n");
        EXPECT_EQ(f.rec.count("ask:" + QString::fromLatin1(c.id)), 1) << c.line.constData();
        // Only the last command sent is checked: it must answer the engine's id.
        EXPECT_EQ(f.rec.sent().last(), "answer " + QString::fromLatin1(c.id)) << c.line.constData();
    }
    {
        // Texts of the engine inside a caller's name are not taken as the engine's.
        Fixture f;
        // The registered flag is preset so that a misread "unregistered" in the caller's name
        // would show up as a cleared flag.
        f.ev.SIPSucessfulyregistered = true;
        f.answers = {true};
        f.out("Receiving new incoming call from \"unregistered Ready Call terminated\" <sip:x@127.0.0.1>, "
              "assigned id 5\n");
        f.out("Call 5 with \"unregistered Ready Call terminated\" <sip:x@127.0.0.1> connected.\n");
        EXPECT_TRUE(f.ev.SIPSucessfulyregistered);
        EXPECT_TRUE(f.ev.InCallInProcess);
        // Neither "Ready" in the name nor "Call terminated" may be taken as the engine's init or
        // end.
        EXPECT_EQ(f.rec.count("init"), 0);
    }
}

TEST(LinphoneEvaluator, OutputWithoutALineEndHasABudget)
{
    Fixture f;
    // Ten pieces of 16 KiB, 160 KiB in all, with no line end.
    const QByteArray chunk(16 * 1024, 'x');
    for (int i = 0; i < 10; ++i)
        f.out(chunk);
    // However long the line grows, the drop is logged once.
    EXPECT_EQ(f.rec.count("log:linphonec output without a line end"), 1);
    // The "\n" closes the dropped line, and the announcement after it is evaluated normally.
    f.out(chunk + "\nReceiving new incoming call from sip:a@127.0.0.1, assigned id 1\n");
    EXPECT_EQ(f.rec.count("ask:1"), 1) << "evaluation goes on after the dropped line";
    EXPECT_EQ(f.rec.count("log:linphonec output without a line end"), 1);
}

TEST(LinphoneEvaluator, EngineEndedAndStartedAgain)
{
    Fixture f;
    f.out("linphonec> ");
    // The register command goes out once the first prompt has been read.
    f.ev.SendCommand("register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret");
    f.out(" register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret\nlinphonec> ");
    // The status output below is fed after the fixture clock is set to 1000 and the evaluator has
    // ticked.
    f.clock = 1000;
    f.ev.Tick();
    f.out("status register\nregistered, identity=sip:101@127.0.0.1:5070 duration=3600\nlinphonec> ");
    ASSERT_TRUE(f.ev.SIPSucessfulyregistered);
    f.out("Receiving new incoming call from sip:a@127.0.0.1, assigned id 1\n");
    ASSERT_TRUE(f.ev.QuestionOpen());
    f.rec.fx.clear();

    // The question closes without any answer being sent, and the registration is gone with the
    // process.
    f.ev.EngineEnded();
    EXPECT_FALSE(f.ev.QuestionOpen());
    EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
    EXPECT_TRUE(f.rec.fx.contains("closequestion"));
    EXPECT_TRUE(f.rec.sent().isEmpty());
    f.ev.Restart();
    f.out("Warning: video is disabled in linphonec, use -V or -C or -D to enable.\nlinphonec> ");
    EXPECT_EQ(f.rec.count("init"), 1);
    // The first prompt of the new process gives one init. The remembered registration is then sent
    // again, with a leading space.
    EXPECT_EQ(f.rec.sent(), QStringList({" register sip:101@127.0.0.1:5070 127.0.0.1:5070 secret"}));

    // After "unregister" a new process registers nothing.
    f.ev.SendCommand("unregister");
    f.ev.EngineEnded();
    f.ev.Restart();
    f.rec.fx.clear();
    f.out("linphonec> ");
    EXPECT_TRUE(f.rec.sent().isEmpty());
}

TEST(LinphoneEvaluator, OwnEchoesAreNotEvaluated)
{
    Fixture f;
    f.out("linphonec> ");
    // vratnikIP is set to "Ready", the 3.x init word, so the echoed dial command contains it.
    f.ev.vratnikIP = "Ready";
    f.ev.CallButtonClick();
    f.out("call sip:QELPanel@Ready\nlinphonec> ");
    // The echo is recognised as the program's own command: only the earlier prompt counted as
    // init.
    EXPECT_EQ(f.rec.count("init"), 1);
}

// Each case fixes the flags and settings before one click. When registered, the command is "call "
// + CallPrefix + SIPaddres. When not registered, it is "call sip:QELPanel@" + vratnikIP, even when
// empty. In any running call it is a bare "terminate". The wave is stopped first in every case.
TEST(LinphoneEvaluator, CallButtonForms)
{
    const struct
    {
        bool registered, inCall, outCall;
        QString prefix;
        QByteArray number, address, command;
    } cases[] = {
        {true, false, false, "0", "101", "x", "call 0101"},
        {true, false, false, "", "101", "x", "call 101"},
        {false, false, false, "0", "101", "127.0.0.1", "call sip:QELPanel@127.0.0.1"},
        {false, false, false, "", "", "", "call sip:QELPanel@"},
        {false, true, false, "", "", "127.0.0.1", "terminate"},
        {true, false, true, "", "101", "", "terminate"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.ev.SIPSucessfulyregistered = c.registered;
        f.ev.InCallInProcess = c.inCall;
        f.ev.OutCallInProcess = c.outCall;
        f.ev.CallPrefix = c.prefix;
        f.ev.SIPaddres = c.number;
        f.ev.vratnikIP = c.address;
        f.ev.CallButtonClick();
        EXPECT_EQ(f.rec.fx, QStringList({"stopwave", "send:" + QString::fromLatin1(c.command)}));
        // OutCallInProcess is set only when the click dialled, that is, when no call was running.
        EXPECT_EQ(f.ev.OutCallInProcess, !c.inCall && !c.outCall);
        EXPECT_FALSE(f.ev.InCallInProcess);
    }
}

// While the question is open, what linphonec prints waits behind it, within a line and a byte budget: past
// it, lines are dropped with one log line; after the answer the held lines are evaluated and the budget
// counts afresh.
TEST(LinphoneEvaluator, OutputHeldBehindTheQuestionHasABudget)
{
    // In each case, lines gives how many lines are fed, lineBytes their size including "\n", and
    // held how many of them must be kept.
    struct Case
    {
        const char* what;
        int lines;
        int lineBytes;
        int held;
    };
    const int maxLines = TLinphoneEvaluator::kBacklogMaxLines;
    const int longLine = 4000; // 65 such lines fit whether a line is counted with its line end or without
    // byBytes is how many 4000-byte lines fit into the byte budget, so that case hits the byte
    // limit before the line limit.
    const int byBytes = int(TLinphoneEvaluator::kBacklogMaxBytes / longLine);
    const Case cases[] = {
        {"few", 10, 20, 10},
        {"many short lines", maxLines + 500, 20, maxLines},
        {"few long lines", byBytes + 20, longLine, byBytes},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id 1\n");
        ASSERT_TRUE(f.ev.QuestionOpen());
        QByteArray piece;
        for (int i = 0; i < c.lines; ++i)
            piece += QByteArray(c.lineBytes - 1, 'x') + '\n';
        f.out(piece);
        EXPECT_EQ(f.ev.BacklogLines(), c.held) << c.what;
        EXPECT_LE(f.ev.BacklogBytes(), TLinphoneEvaluator::kBacklogMaxBytes) << c.what;
        // The drop message is expected only when some lines were dropped.
        EXPECT_EQ(f.rec.fx.filter("later lines are dropped").size(), c.held < c.lines ? 1 : 0) << c.what;
        f.out(piece); // more while still full: no second log line
        EXPECT_EQ(f.rec.fx.filter("later lines are dropped").size(), c.held < c.lines ? 1 : 0) << c.what;
        // The No evaluates the held lines, after which both counters are back at zero.
        f.ev.AnswerQuestion("1", false);
        EXPECT_EQ(f.ev.BacklogLines(), 0) << c.what;
        EXPECT_EQ(f.ev.BacklogBytes(), 0) << c.what;
    }
}

// Calls that were not ours are remembered only as far back as they can still matter.
TEST(LinphoneEvaluator, CallsThatWereNotOursArePruned)
{
    Fixture f;
    // Each call is announced, declined and ended, so every call is remembered as not ours. The
    // loop goes 50 past the limit.
    for (int id = 1; id <= TLinphoneEvaluator::kNotOurCallsKept + 50; ++id) {
        f.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id " + QByteArray::number(id) +
              "\n");
        ASSERT_TRUE(f.ev.QuestionOpen()) << id;
        f.ev.AnswerQuestion(QByteArray::number(id), false);
        f.out("Call " + QByteArray::number(id) + " with sip:door1@127.0.0.1 ended (Call declined).\n");
    }
    // The count stays at the limit: the 50 oldest calls are no longer kept.
    EXPECT_EQ(f.ev.NotOurCalls(), TLinphoneEvaluator::kNotOurCallsKept);
}

// Ring group: the SIP server rings every workstation registered for the account. linphonec 5.1 (measured
// with kamailio's parallel forking) ends the call that rang here with "ended (No error)." when the server
// cancels it because another workstation answered, with "ended (Not answered)." when the caller gave up.
// When two workstations answer at once, both connect and the caller ends one of them about 0.1 s later.
TEST(LinphoneEvaluator, RingGroupCallAnsweredAtAnotherWorkstation)
{
    // The outcome comes from whether Yes was pressed, the wait and the lines that follow. Without
    // Yes, "No error" means answered elsewhere and "Not answered" means the caller gave up. With
    // Yes, a connected line followed by "No error" counts as answered elsewhere at both 100 and
    // 3000 ms. A bare end after Yes, even "Call declined", counts as our own answered call.
    const QByteArray ring = "Receiving new incoming call from sip:door@127.0.0.1, assigned id 1\n";
    const struct
    {
        const char* name;
        bool yes;            // this operator pressed Yes too
        qint64 waitMs;       // from the question (or the answer) to the end line
        QByteArray output;   // after the wait
        const char* logLine; // expected, empty: none about the ring group
        CallRecord::Outcome outcome;
    } cases[] = {
        {"cancelled: answered elsewhere", false, 3000, "Call 1 with sip:door@127.0.0.1 ended (No error).\n",
         "incoming call 1 was answered at another workstation", CallRecord::Outcome::AnsweredElsewhere},
        {"the caller gave up", false, 3000, "Call 1 with sip:door@127.0.0.1 ended (Not answered).\n",
         "incoming call 1 ended before it was answered", CallRecord::Outcome::GaveUp},
        {"both answered, the caller kept the other", true, 100,
         "Call 1 with sip:door@127.0.0.1 connected.\n"
         "Media streams established with sip:door@127.0.0.1 for call 1 (audio).\n"
         "Call 1 with sip:door@127.0.0.1 ended (No error).\n",
         "incoming call 1 was answered at another workstation at the same moment",
         CallRecord::Outcome::AnsweredElsewhere},
        {"both answered, ours connected late (the server held the answers) and was ended", true, 3000,
         "Call 1 with sip:door@127.0.0.1 connected.\n"
         "Call 1 with sip:door@127.0.0.1 ended (No error).\n",
         "incoming call 1 was answered at another workstation at the same moment",
         CallRecord::Outcome::AnsweredElsewhere},
        {"answered, the visitor hung up after 3 s", true, 3000,
         "Call 1 with sip:door@127.0.0.1 ended (No error).\n", "", CallRecord::Outcome::Answered},
        {"both answered, the caller kept ours (it ends later)", true, 12000,
         "Call 1 with sip:door@127.0.0.1 ended (No error).\n", "", CallRecord::Outcome::Answered},
        {"answered, the station ended it at once with an error", true, 300,
         "Call 1 with sip:door@127.0.0.1 ended (Call declined).\n", "", CallRecord::Outcome::Answered},
    };
    for (const auto& c : cases) {
        Fixture f;
        QList<CallRecord> finished;
        // Every finished record is collected, so each case can require exactly one.
        f.ev.Journal.Finished = [&](const CallRecord& r) { finished << r; };
        // Yes is prepared only when the operator pressed it too; otherwise the question stays open
        // until the end line arrives.
        if (c.yes)
            f.answers.push_back(true);
        f.out(ring);
        ASSERT_EQ(f.rec.count("ask:1"), 1) << c.name;
        EXPECT_EQ(f.ev.QuestionOpen(), !c.yes) << c.name;
        // The wait advances the fixture clock, so the talk time is measured from it.
        f.clock += c.waitMs;
        f.rec.fx.clear();
        f.out(c.output);
        EXPECT_FALSE(f.ev.QuestionOpen()) << c.name;
        EXPECT_FALSE(f.ev.InCallInProcess) << c.name;
        if (!c.yes) {
            // The question and the ring go with the end line itself; nothing is sent for the call.
            EXPECT_EQ(f.rec.fx.filter(QRegularExpression("^(stop|close|send|accepted)")),
                      QStringList({"stopringtimer", "stopwave", "closequestion"}))
                << c.name;
        }
        const QStringList logs = f.rec.fx.filter(QRegularExpression("^log:incoming call"));
        EXPECT_EQ(logs,
                  QString(c.logLine).isEmpty() ? QStringList() : QStringList({QString("log:") + c.logLine}))
            << c.name;
        ASSERT_EQ(finished.size(), 1) << c.name;
        EXPECT_EQ(int(finished[0].outcome), int(c.outcome)) << c.name;
        // For an answered call talkSeconds is waitMs / 1000, truncated: 3000 gives 3, 12000 gives
        // 12, 300 gives 0. It is 0 for every other outcome.
        EXPECT_EQ(finished[0].talkSeconds,
                  c.outcome == CallRecord::Outcome::Answered ? int(c.waitMs / 1000) : 0)
            << c.name;
    }
}

// A call that waits behind another question and is answered elsewhere is never asked about.
TEST(LinphoneEvaluator, RingGroupQueuedCallAnsweredElsewhere)
{
    Fixture f;
    QList<CallRecord> finished;
    f.ev.Journal.Finished = [&](const CallRecord& r) { finished << r; };
    f.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id 1\n"
          "Receiving new incoming call from sip:door2@127.0.0.1, assigned id 2\n");
    // The queued call 2 ends with "No error" before it was ever asked.
    f.out("Call 2 with sip:door2@127.0.0.1 ended (No error).\n");
    EXPECT_EQ(f.ev.QueuedCalls(), 0);
    // It is logged and journaled as answered elsewhere, with one record for call 2.
    EXPECT_EQ(f.rec.count("log:incoming call 2 was answered at another workstation"), 1);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished[0].callId, "2");
    EXPECT_EQ(int(finished[0].outcome), int(CallRecord::Outcome::AnsweredElsewhere));
    f.ev.AnswerQuestion("1", true);
    // The only question ever asked is the one for call 1.
    EXPECT_EQ(f.rec.count("ask:"), 1);
    EXPECT_EQ(f.rec.sent(), QStringList({"answer 1"}));
}

} // namespace
