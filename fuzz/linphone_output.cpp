// The evaluator of linphonec's output, driven by output pieces (stdout and stderr, cut anywhere), the
// operator's buttons and answers, and steps of its clock. Output may also arrive while the incoming-call
// question is open (the question runs a nested event loop).
#include "FuzzSupport.h"
#include "sip/LinphoneEvaluator.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

class Effects : public TLinphoneEffects
{
public:
    explicit Effects(FuzzedDataProvider& in) : in_(in) {}
    TLinphoneEvaluator* evaluator = nullptr;
    int questions = 0, nested = 0;

    void SendLine(const QByteArray& line) override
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
    bool AskIncomingCall() override
    {
        ++questions;
        FUZZ_CHECK(evaluator->QuestionOpen());
        // While the operator thinks, linphonec may go on printing.
        if (nested == 0) {
            ++nested;
            for (int i = in_.ConsumeIntegralInRange(0, 2); i > 0 && in_.remaining_bytes() > 0; --i)
                evaluator->FeedStdout(QByteArray::fromStdString(in_.ConsumeRandomLengthString(200)));
            --nested;
        }
        return in_.ConsumeBool();
    }

private:
    FuzzedDataProvider& in_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    qint64 clock = 0;
    Effects fx(in);
    TLinphoneEvaluator evaluator(fx, [&clock] { return clock; });
    fx.evaluator = &evaluator;
    evaluator.TimeBeforeCall = in.ConsumeIntegralInRange(-5, 100);
    // A station address as the settings file can hold it: one line.
    evaluator.vratnikIP =
        QByteArray::fromStdString(in.ConsumeRandomLengthString(40)).replace('\n', "").replace('\r', "");
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 9)) {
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
        }
        FUZZ_CHECK(!evaluator.QuestionOpen());
        FUZZ_CHECK(evaluator.vratnikIP.size() <= 255 && evaluator.SIPaddres.size() <= 255);
    }
    return 0;
}
