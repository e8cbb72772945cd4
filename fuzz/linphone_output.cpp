// SPDX-License-Identifier: GPL-3.0-or-later
// The evaluator of linphonec's output, driven by output pieces (stdout and stderr, cut anywhere), the
// operator's buttons and answers, and steps of its clock. Output goes on arriving while the incoming-call
// question is open; the answer may come at any later step, for the call asked about or another id.
#include "FuzzSupport.h"
#include "sip/LinphoneEvaluator.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

class Effects : public TLinphoneEffects
{
public:
    QByteArray question; // the call id of the open question, empty when none is shown
    int questions = 0;

    void SendLine(const QByteArray& line, bool) override
    {
        if (line.contains('\n'))
            std::fprintf(stderr, "line: %s\n", line.toPercentEncoding().constData());
        FUZZ_CHECK(!line.contains('\n'));
    }
    void AddSecret(const QByteArray&) override {}
    void Log(const QString&) override {}
    void InitializationSuccesful() override {}
    void Error(const QByteArray&) override {}
    void IncomingCall() override {}
    void IncomingCallAcepted(const QByteArray&) override {}
    void SIPEvent(const QByteArray&) override {}
    void PlayWave(const QString&, bool) override {}
    void StopWave() override {}
    void StartRingTimer(int intervalMs) override { FUZZ_CHECK(intervalMs >= 1000); }
    void StopRingTimer() override {}
    void OpenQuestion(const QByteArray& callId) override
    {
        ++questions;
        question = callId;
    }
    void CloseQuestion() override { question.clear(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    qint64 clock = 0;
    Effects fx;
    TLinphoneEvaluator evaluator(fx, [&clock] { return clock; });
    evaluator.TimeBeforeCall = in.ConsumeIntegralInRange(-5, 100);
    // A station address as the settings file can hold it: one line.
    evaluator.vratnikIP =
        QByteArray::fromStdString(in.ConsumeRandomLengthString(40)).replace('\n', "").replace('\r', "");
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 10)) {
        case 0:
        case 1:
        case 2:
        case 3:
            evaluator.FeedStdout(QByteArray::fromStdString(in.ConsumeRandomLengthString(400)));
            break;
        case 4:
            evaluator.FeedStderr(QByteArray::fromStdString(in.ConsumeRandomLengthString(200)));
            break;
        case 5:
            clock += in.ConsumeIntegralInRange<qint64>(0, 70000);
            evaluator.Tick();
            break;
        case 6:
            evaluator.CallButtonClick();
            break;
        case 7:
            evaluator.AnwerCallButtonClick();
            break;
        case 8:
            evaluator.SendCommand(
                QByteArray::fromStdString(in.ConsumeRandomLengthString(40)).replace('\n', ' '));
            break;
        case 9:
            if (in.ConsumeIntegralInRange(0, 7) == 0)
                evaluator.Restart();
            break;
        case 10: {
            // The operator's answer: mostly to the question shown, sometimes a late or foreign id.
            const QByteArray id =
                in.ConsumeBool() ? fx.question : QByteArray::number(in.ConsumeIntegralInRange(0, 9));
            evaluator.AnswerQuestion(id, in.ConsumeBool());
            break;
        }
        }
        FUZZ_CHECK(evaluator.vratnikIP.size() <= 255 && evaluator.SIPaddres.size() <= 255);
    }
    return 0;
}
