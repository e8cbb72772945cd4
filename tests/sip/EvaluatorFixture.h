// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "sip/LinphoneEvaluator.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

#include <deque>
#include <functional>
#include <ostream>

// Lets gtest print QString values as quoted text in failure messages, where it would otherwise
// show raw bytes.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

// The evaluator with every effect recorded as text and a clock the test moves.
namespace evaluatortest {

// Records every effect as one text, in order.
class Recorder : public TLinphoneEffects
{
public:
    // Every effect, in call order, as one text whose prefix ("send:", "log:", "ask:" and so on) is
    // what sent() and count() filter on.
    QStringList fx;
    // Lines sent with quiet set; each of them also appears in fx as a "send:" entry.
    QStringList quietLines;
    std::function<void()> duringQuestion; // runs when a question opens

    // Drops the five-character "send:" prefix, so "send:answer" becomes "answer".
    QStringList sent() const
    {
        QStringList s;
        for (const QString& e : fx)
            if (e.startsWith("send:"))
                s << e.mid(5);
        return s;
    }
    // The bool from startsWith adds 0 or 1, so this counts the entries that start with prefix.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& e : fx)
            n += e.startsWith(prefix);
        return n;
    }

    void SendLine(const QByteArray& line, bool quiet) override
    {
        fx << "send:" + QString::fromLatin1(line);
        if (quiet)
            quietLines << QString::fromLatin1(line);
    }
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
    void OpenQuestion(const QByteArray& id) override
    {
        fx << "ask:" + QString::fromLatin1(id);
        // Runs after "ask:" is recorded, so a test acting here sees the question already in fx.
        if (duringQuestion)
            duringQuestion();
    }
    void CloseQuestion() override { fx << "closequestion"; }
};

struct Fixture
{
    Recorder rec;
    // The evaluator reads time only through the lambda below, so a test moves time by setting this
    // value.
    qint64 clock = 0;
    // Declared after rec and clock because members are built in declaration order and the
    // evaluator takes both at construction.
    TLinphoneEvaluator ev{rec, [this] { return clock; }};
    // The operator's answers, given as soon as a question is open after a piece of output.
    std::deque<bool> answers;
    void out(const QByteArray& s)
    {
        ev.FeedStdout(s);
        // Keeps answering while a question is still open, so answers queued for several questions
        // are used in order; once the queue is empty, an open question stays open for the test.
        while (ev.QuestionOpen() && !answers.empty()) {
            const bool yes = answers.front();
            answers.pop_front();
            ev.AnswerQuestion(ev.CallID_ringing, yes);
        }
    }
};

} // namespace evaluatortest
