// SPDX-License-Identifier: GPL-3.0-or-later
// Video path costs: cutting pictures out of the station's stream (against a plain copy of the same bytes),
// decoding one 640 x 480 picture, and writing the AVI file of a full 100-picture recording in both formats.
#include "video/AVICreator.h"
#include "video/JpegDecoder.h"
#include "video/MjpegParser.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <turbojpeg.h>
#include <vector>

namespace {

// A camera-like 640 x 480 picture: soft gradients, a few edges and sensor noise, quality 80.
QByteArray CameraJpeg(int seed, int width = 640, int height = 480)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 6.0);
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
            const bool door = x > width / 3 && x < width / 2 && y > height / 4;
            const double base[3] = {door ? 90.0 : 40.0 + 150.0 * x / width, 60.0 + 120.0 * y / height,
                                    door ? 60.0 : 120.0 + seed * 7 % 60};
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<unsigned char>(std::clamp(base[c] + noise(rng), 0.0, 255.0));
        }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0);
    QByteArray jpeg(reinterpret_cast<const char*>(out), qsizetype(size));
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

QByteArray StationPart(const QByteArray& jpeg, int frame)
{
    return "Content-Type: image/jpeg\r\nContent-Length: " + QByteArray::number(jpeg.size()) +
           "\r\nX-Call-State: 0\r\nTitle: Gate " + QByteArray::number(frame) + "\r\n\r\n" + jpeg +
           "\r\n--tojekonec\r\n";
}

// 64 MiB of the station's reply: headers, then parts of eight different 640 x 480 pictures.
const QByteArray& Stream()
{
    static const QByteArray stream = [] {
        QList<QByteArray> pictures;
        for (int i = 0; i < 8; ++i)
            pictures << CameraJpeg(i);
        QByteArray s =
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=tojekonec\r\n\r\n"
            "--tojekonec\r\n";
        s.reserve(64 << 20);
        for (int frame = 0; s.size() < (64 << 20); ++frame)
            s += StationPart(pictures[frame % 8], frame);
        return s.left(64 << 20);
    }();
    return stream;
}

class CountingSink : public TMjpegParser::Sink
{
public:
    void Picture(const QByteArray& picture) override
    {
        ++pictures;
        bytes += picture.size();
    }
    void Log(const QString&) override { ++logs; }
    qint64 pictures = 0, bytes = 0, logs = 0;
};

void BM_ParseStream(benchmark::State& state)
{
    const QByteArray& stream = Stream();
    constexpr qsizetype block = 50001; // one read of the video client
    CountingSink sink;
    for (auto _ : state) {
        TMjpegParser parser;
        for (qsizetype at = 0; at < stream.size(); at += block)
            parser.Feed(stream.constData() + at, std::min(block, stream.size() - at), sink);
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
    state.counters["pictures"] = double(sink.pictures) / double(state.iterations());
    state.counters["logs"] = double(sink.logs);
}
BENCHMARK(BM_ParseStream)->Unit(benchmark::kMillisecond);

void BM_MemcpyStream(benchmark::State& state)
{
    const QByteArray& stream = Stream();
    std::vector<char> copy(size_t(stream.size()));
    for (auto _ : state) {
        std::memcpy(copy.data(), stream.constData(), copy.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_MemcpyStream)->Unit(benchmark::kMillisecond);

// Decoding one 640 x 480 picture: full size, for the panel's 384 x 288 camera area, and as an AVI frame.
void BM_Decode640x480(benchmark::State& state)
{
    const QByteArray jpeg = CameraJpeg(1);
    TJpegDecoder decoder;
    for (auto _ : state) {
        QImage image = decoder.Decode(jpeg);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.counters["jpeg_bytes"] = double(jpeg.size());
}
BENCHMARK(BM_Decode640x480)->Unit(benchmark::kMicrosecond);

void BM_Decode640x480ForDisplay(benchmark::State& state)
{
    const QByteArray jpeg = CameraJpeg(1);
    TJpegDecoder decoder;
    for (auto _ : state) {
        QImage image = decoder.Decode(jpeg, QSize(384, 288));
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_Decode640x480ForDisplay)->Unit(benchmark::kMicrosecond);

void BM_Decode640x480AsAviFrame(benchmark::State& state)
{
    const QByteArray jpeg = CameraJpeg(1);
    TJpegDecoder decoder;
    std::vector<uchar> frame(320 * 240 * 3);
    for (auto _ : state) {
        decoder.DecodeBgrBottomUp(jpeg, 320, 240, frame.data());
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_Decode640x480AsAviFrame)->Unit(benchmark::kMicrosecond);

// A full recording (100 pictures, 10 a second) written as an AVI file on the calling thread, in the
// classic format (every picture decoded and scaled to 320 x 240 BGR) and in the station-picture format
// (the JPEG bytes stored as they are). Args: picture width, RecordFormat. "per_picture" is the writer's
// CPU time per picture.
void BM_WriteAvi100(benchmark::State& state)
{
    const int width = int(state.range(0));
    const int format = int(state.range(1));
    TAVICollection collection;
    for (int k = 0; k < TAVICollection::Capacity; ++k)
        collection.Append(CameraJpeg(k % 8, width, width * 3 / 4) + "\r\n--tojekonec\r\n", 100000ll * k);
    QTemporaryDir dir;
    qint64 fileBytes = 0;
    for (auto _ : state) {
        auto writer = TAVICreator::Create();
        writer->AVICollection = collection;
        writer->AVIDirectory = dir.path();
        writer->GuardName = "Bench";
        writer->RecordFormat = format;
        writer->Execute();
        state.PauseTiming();
        fileBytes = QFileInfo(writer->FileName()).size();
        QFile::remove(writer->FileName());
        state.ResumeTiming();
    }
    state.SetLabel(format == TAVICreator::StationPicturesFormat ? "station pictures" : "classic");
    state.counters["per_picture"] =
        benchmark::Counter(TAVICollection::Capacity,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["file_MB"] = double(fileBytes) / 1e6;
}
BENCHMARK(BM_WriteAvi100)
    ->ArgsProduct({{640, 320}, {TAVICreator::ClassicFormat, TAVICreator::StationPicturesFormat}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
