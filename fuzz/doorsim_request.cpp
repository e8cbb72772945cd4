// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated station's request reader: the requests cut out of a connection's bytes do not depend on
// how the bytes arrived, each holds exactly the bytes it was cut from, and no request head grows past the
// reader's limit.
//
// Input: 2 bytes that choose the split, then the connection's bytes.
#include "FuzzSupport.h"
#include "tools/doorsim/Http.h"

#include <QList>

#include <algorithm>
#include <array>

using doorsim::HttpRequest;
using doorsim::HttpRequestReader;

namespace {

// Every request the reader gives, and how it ended ("malformed" or "need more").
QList<QByteArray> Read(const QList<QByteArray>& pieces)
{
    HttpRequestReader reader;
    QList<QByteArray> out;
    for (const QByteArray& piece : pieces) {
        reader.append(piece);
        for (;;) {
            HttpRequest r;
            const auto status = reader.next(r);
            if (status == HttpRequestReader::Status::NeedMore)
                break;
            if (status == HttpRequestReader::Status::Malformed) {
                out << "malformed";
                return out; // the station answers 400 and closes
            }
            FUZZ_CHECK(r.raw.size() <= HttpRequestReader::kMaxHeadBytes);
            FUZZ_CHECK(r.raw.endsWith("\n\n") || r.raw.endsWith("\r\n\r\n"));
            FUZZ_CHECK(r.target.startsWith('/') && r.version.startsWith("HTTP/") && !r.method.isEmpty());
            FUZZ_CHECK(r.raw.startsWith(r.method + ' ' + r.target + ' ' + r.version));
            for (const auto& h : r.headers) {
                FUZZ_CHECK(!h.first.isEmpty() && !h.first.contains(':') && !h.first.contains('\n'));
                FUZZ_CHECK(r.hasHeader(h.first));
            }
            out << r.raw;
        }
    }
    out << "need more";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    FuzzRng rng(data[0] | data[1] << 8);
    constexpr std::array<int, 4> blockSizes{1, 5, 64, 20000};
    const int maxBlock = blockSizes[data[0] % blockSizes.size()];
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype n = std::min<qsizetype>(rng.between(1, maxBlock), bytes.size() - at);
        pieces << bytes.mid(at, n);
        at += n;
    }
    FUZZ_CHECK(Read({bytes}) == Read(pieces));
    return 0;
}
