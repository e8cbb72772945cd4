#include "sip/LinphoneEvaluator.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <deque>
#include <functional>
#include <ostream>

void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// Records every effect as one text, in order.
class Recorder : public TLinphoneEffects
{
public:
    QStringList fx;
    std::deque<bool> answers;
    std::function<void()> duringQuestion;

    QStringList sent() const
    {
        QStringList s;
        for (const QString& e : fx)
            if (e.startsWith("send:"))
                s << e.mid(5);
        return s;
    }
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& e : fx)
            n += e.startsWith(prefix);
        return n;
    }

    void SendLine(const QByteArray& line) override { fx << "send:" + QString::fromLatin1(line); }
    void AddSecret(const QByteArray& s) override { fx << "secret:" + QString::fromLatin1(s); }
    void Log(const QString& m) override { fx << "log:" + m; }
    void InitializationSuccesful() override { fx << "init"; }
    void Error(const QByteArray& s) override { fx << "error:" + QString::fromLatin1(s); }
    void IncomingCall() override { fx << "incoming"; }
    void IncomingCallAcepted(const QByteArray& s) override { fx << "accepted:" + QString::fromLatin1(s); }
    void SIPEvent(const QByteArray& s) override { fx << "sip:" + QString::fromLatin1(s); }
    void PlayWave(const QString& f, bool loop) override { fx << QString("wave:%1:%2").arg(f).arg(loop); }
    void StopWave() override { fx << "stopwave"; }
    void StartRingTimer(int ms) override { fx << QString("ringtimer:%1").arg(ms); }
    void StopRingTimer() override { fx << "stopringtimer"; }
    bool AskIncomingCall() override
    {
        fx << "ask";
        if (duringQuestion)
            duringQuestion();
        if (answers.empty())
            return false;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

struct Fixture
{
    Recorder rec;
    qint64 clock = 0;
    TLinphoneEvaluator ev{rec, [this] { return clock; }};
    void out(const QByteArray& s) { ev.FeedStdout(s); }
};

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
    for (const auto& c : cases)
        EXPECT_EQ(TLinphoneEvaluator::ExtractCallID(c.text), c.id) << c.text.constData();
}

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
        Fixture f;
        for (const QByteArray& chunk : c.chunks)
            f.out(chunk);
        EXPECT_EQ(f.rec.count("init"), c.inits) << c.chunks.join("|").constData();
    }
}

TEST(LinphoneEvaluator, PortErrorOnStdoutAndStderr)
{
    const QString error99 = "log:Error 99: \"Could not start UDP transport on port 5060\" ";
    {
        Fixture f;
        f.out("Could not start UDP transport on port 5060\n");
        ASSERT_EQ(f.rec.fx.size(), 2);
        EXPECT_EQ(f.rec.fx[0], "error:Could not start UDP transport on port 5060\n");
        EXPECT_EQ(f.rec.fx[1], error99);
    }
    {
        Fixture f;
        const QByteArray line = "2026-12-12 12:35:54:787 belle-sip-error-udp bind() failed for ::0 port "
                                "5060: Address already in use";
        f.ev.FeedStderr("2026-12-12 12:35:54:055 liblinphone-error-Could not find a suitable soundcard\n" +
                        line.left(40));
        EXPECT_TRUE(f.rec.fx.isEmpty());
        f.ev.FeedStderr(line.mid(40) + "\n");
        EXPECT_EQ(f.rec.fx, QStringList({"error:" + QString::fromLatin1(line) + "\n", error99}));
    }
    {
        Fixture f;
        f.ev.FeedStderr("belle-sip-error-udp bind() failed for ::0 port 5062: Address already in use\n");
        f.out("sip port = 5060\n");
        EXPECT_TRUE(f.rec.fx.isEmpty());
    }
}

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
        f.ev.InCallInProcess = f.ev.OutCallInProcess = true;
        f.ev.CallID_connected = c.heldId;
        f.out(c.line);
        EXPECT_FALSE(f.ev.InCallInProcess) << c.line.constData();
        EXPECT_FALSE(f.ev.OutCallInProcess) << c.line.constData();
        EXPECT_EQ(f.ev.CallID_connected, c.heldId) << "call ids stay";
    }
    const QByteArray notEnds[] = {
        "Call 6 to sip:102@127.0.0.1:5062 ringing.\n", "Call 6 with sip:102@127.0.0.1:5062 connected.\n",
        "Media streams established with sip:102@127.0.0.1:5062 for call 6 (audio).\n",
        "Call 1 with sip:linphone@127.0.0.1 ended (No error).", // no line end yet
    };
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
    f.rec.answers = {true, false};
    f.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id 4\n");
    EXPECT_TRUE(f.ev.InCallInProcess);
    f.out("Call 4 with sip:door1@127.0.0.1 connected.\n");
    f.out("Receiving new incoming call from sip:door2@127.0.0.1, assigned id 5\n");
    f.out("Call 5 with sip:door2@127.0.0.1 ended (Call declined).\n");
    EXPECT_TRUE(f.ev.InCallInProcess);
    f.out("Call 4 with sip:door1@127.0.0.1 ended (No error).\n");
    EXPECT_FALSE(f.ev.InCallInProcess);

    // The previous call's end arrives after the next dial, before the new call's id is known.
    Fixture g;
    g.ev.vratnikIP = "127.0.0.2";
    g.ev.CallButtonClick();
    g.out("Establishing call id to sip:QELPanel@127.0.0.2, assigned id 8\n");
    g.out("Call 8 with sip:QELPanel@127.0.0.2 ended (No error).\n");
    EXPECT_FALSE(g.ev.OutCallInProcess);
    g.ev.CallButtonClick();
    g.out("Call 8 with sip:QELPanel@127.0.0.2 ended (No error).\n"); // late repeat of the old call
    EXPECT_TRUE(g.ev.OutCallInProcess);
    g.out("Call 9 with sip:QELPanel@127.0.0.2 error.\n"); // the new call fails before its id was seen
    EXPECT_FALSE(g.ev.OutCallInProcess);
}

TEST(LinphoneEvaluator, IncomingCallAnsweredYesOrNo)
{
    const QByteArray line =
        "Receiving new incoming call from \"Door 1\" <sip:door1@127.0.0.1:5080>, assigned id 100";
    {
        Fixture f;
        f.out("linphonec> ");
        f.rec.fx.clear();
        f.rec.answers = {true};
        f.out("linphonec> " + line + "\n");
        EXPECT_EQ(f.rec.fx,
                  QStringList({"incoming", "wave:ring.wav:1", "ringtimer:35000", "ask", "stopringtimer",
                               "accepted:" + QString::fromLatin1(line), "stopwave", "send:answer"}));
        EXPECT_TRUE(f.ev.InCallInProcess);
        EXPECT_EQ(f.ev.CallID_connected, "100");
        EXPECT_TRUE(f.ev.CallID_ringing.isEmpty());
    }
    {
        Fixture f;
        f.ev.TimeBeforeCall = 5;
        f.ev.OutCallInProcess = true;
        f.rec.answers = {false};
        f.out(line + "\n");
        EXPECT_EQ(f.rec.fx, QStringList({"incoming", "wave:ring.wav:1", "ringtimer:15000", "ask",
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
        f.rec.answers = {true};
        f.out("Receiving new incoming call from sip:a@127.0.0.1, assigned id 10\n");
        EXPECT_EQ(f.rec.sent(), QStringList({"terminate 9", "answer"}));
        EXPECT_EQ(f.ev.CallID_connected, "10");
        EXPECT_TRUE(f.ev.InCallInProcess);
    }
}

TEST(LinphoneEvaluator, SplitLinesWaitForTheirEnd)
{
    Fixture f;
    f.rec.answers = {true};
    f.out("linphonec> Receiving new inc");
    f.out("oming call from sip:linphone@127.0.0.1, assign");
    EXPECT_EQ(f.rec.count("ask"), 0);
    f.out("ed id 1");
    EXPECT_EQ(f.rec.count("ask"), 0) << "the id could still grow";
    f.out("2\nlinphonec> ");
    EXPECT_EQ(f.rec.count("ask"), 1);
    EXPECT_EQ(f.ev.CallID_connected, "12");
}

TEST(LinphoneEvaluator, SeveralTextsInOneChunkTakeEffectInTheFixedOrder)
{
    // The call end is handled before the question opens, though it comes later in the text; the outgoing
    // call id is taken after the question.
    Fixture f;
    f.ev.InCallInProcess = true;
    bool flagsAtQuestion = true;
    f.rec.duringQuestion = [&] { flagsAtQuestion = f.ev.InCallInProcess || f.ev.OutCallInProcess; };
    f.rec.answers = {false};
    f.out("Establishing call id to sip:102@127.0.0.1:5062, assigned id 6\n"
          "Receiving new incoming call from sip:a@127.0.0.1, assigned id 7\n"
          "Call 5 with sip:b@127.0.0.1 ended (No error).\n"
          "Ready\n");
    EXPECT_FALSE(flagsAtQuestion);
    EXPECT_EQ(f.rec.fx.first(), "init");
    EXPECT_EQ(f.rec.sent(), QStringList({"terminate 7"}));
    EXPECT_EQ(f.ev.CallID_connected, "6");
}

TEST(LinphoneEvaluator, OutputDuringTheQuestionWaitsUntilItCloses)
{
    Fixture f;
    f.rec.answers = {true};
    f.rec.duringQuestion = [&] {
        f.out("Call 1 with sip:a@127.0.0.1 ended (Not answered).\n");
        f.rec.fx << "question-end";
    };
    f.out("Receiving new incoming call from sip:a@127.0.0.1, assigned id 1\n");
    // The end of the call was evaluated after the answer, so it cleared the flag the answer had set.
    EXPECT_LT(f.rec.fx.indexOf("question-end"), f.rec.fx.indexOf("send:answer"));
    EXPECT_FALSE(f.ev.InCallInProcess);
}

TEST(LinphoneEvaluator, TwoStationsRingingAtOnce)
{
    Fixture f;
    f.rec.answers = {true, false};
    f.out("Receiving new incoming call from sip:door1@127.0.0.1, assigned id 1\n");
    // The answer met two ringing calls; the second one is declined, the first is then answered by its id.
    f.out(
        "linphonec> Receiving new incoming call from sip:door2@127.0.0.1, assigned id 2\n"
        "Multiple calls in progress, please specify call id.\nSyntax error.\n"
        "'answer' : Answer the current incoming call\n'answer <call id>' : Answer the call with given id\n\n"
        "linphonec> ");
    EXPECT_EQ(f.rec.sent(), QStringList({"answer", "terminate 2", "answer 1"}));
}

TEST(LinphoneEvaluator, OwnEchoesAreNotEvaluated)
{
    Fixture f;
    f.out("linphonec> ");
    f.ev.vratnikIP = "Ready";
    f.ev.CallButtonClick();
    f.out("call sip:QELPanel@Ready\nlinphonec> ");
    EXPECT_EQ(f.rec.count("init"), 1);
}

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
        EXPECT_EQ(f.ev.OutCallInProcess, !c.inCall && !c.outCall);
        EXPECT_FALSE(f.ev.InCallInProcess);
    }
}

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
        f.rec.answers = {true};
        f.ev.SIPSucessfulyregistered = true;
        f.ev.SendCommand("register sip:101@127.0.0.1:5070 127.0.0.1:5070 wrong");
        f.rec.fx.clear();
        for (const QByteArray& c : chunks)
            f.out(c);
        ASSERT_FALSE(f.rec.sent().isEmpty());
        EXPECT_EQ(f.rec.sent().first(), "wrong");
        EXPECT_EQ(f.rec.count("sip:Registration on sip:101@127.0.0.1:5070 failed"), 1);
        EXPECT_FALSE(f.ev.SIPSucessfulyregistered);
        // The echo of the answer completes the prompt line; it is not a second prompt.
        f.out("wrong\n\nlinphonec> ");
        EXPECT_EQ(f.rec.count("send:wrong"), 1);
        EXPECT_EQ(f.rec.count("sip:"), 1);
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
    EXPECT_EQ(TLinphoneEvaluator::RingIntervalMs(25), 35000);
    EXPECT_EQ(TLinphoneEvaluator::RingIntervalMs(0), 10000);
    EXPECT_EQ(TLinphoneEvaluator::RingIntervalMs(-20), 1000);
}

} // namespace
