// SPDX-License-Identifier: GPL-3.0-or-later
// The block parser of the video stream against the byte-by-byte machine, over any split of the stream into
// blocks: pictures (bytes), log lines, block results and the state after every block must agree.
//
// Input: 4 bytes that choose the split and when the sink asks to stop, then the stream.
#include "FuzzSupport.h"
#include "tests/video/MjpegReference.h"
#include "video/MjpegParser.h"

#include <QList>

#include <algorithm>
#include <array>

namespace {

struct Recorder : TMjpegParser::Sink
{
    QList<QByteArray> events; // "P" + picture or "L" + log line
    int stopAfter = -1;
    void Picture(const QByteArray& picture) override { events << "P" + picture; }
    void Log(const QString& line) override { events << "L" + line.toUtf8(); }
    bool StopRequested() override { return stopAfter >= 0 && events.size() >= stopAfter; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint32_t seed = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24;
    const char* stream = reinterpret_cast<const char*>(data + 4);
    const qsizetype length = qsizetype(size - 4);

    FuzzRng rng(seed);
    constexpr std::array<int, 6> blockSizes{1, 3, 16, 64, 700, 50001};
    const int maxBlock = blockSizes[seed % blockSizes.size()];
    Recorder fastSink, referenceSink;
    fastSink.stopAfter = referenceSink.stopAfter = (seed >> 8) % 16 == 0 ? int((seed >> 12) % 6) : -1;
    TMjpegParser fast;
    ReferenceMjpegParser reference;
    for (qsizetype at = 0; at < length;) {
        const qsizetype n = std::min<qsizetype>(rng.between(1, maxBlock), length - at);
        const auto fastResult = fast.Feed(stream + at, n, fastSink);
        const auto referenceResult = reference.Feed(stream + at, n, referenceSink);
        FUZZ_CHECK(fastResult == referenceResult);
        FUZZ_CHECK(fastSink.events == referenceSink.events);
        if (!fastSink.StopRequested() && fast.state() != reference.state())
            std::fprintf(stderr, "after %lld bytes: state %d, reference %d\n", static_cast<long long>(at + n),
                         int(fast.state()), int(reference.state()));
        if (!fastSink.StopRequested())
            FUZZ_CHECK(fast.state() == reference.state());
        at += n;
    }
    return 0;
}
