// SPDX-License-Identifier: GPL-3.0-or-later
// The program's reading of the stations' HTTP answers: the event channel's cutting of received bytes into
// blocks (answers in order, answers put together again, a budget for a line without its end) and the video
// client's "Server Error" test, over any split of the bytes into receives.
//
// Input: 2 bytes that choose the split, then the bytes the station sends.
#include "FuzzSupport.h"
#include "panel/EventBlocks.h"
#include "video/MjpegParser.h"

#include <array>
#include <cstring>

namespace {

QByteArray WithoutLineEnds(QByteArray s)
{
    s.replace('\r', QByteArray()).replace('\n', QByteArray());
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2));
    FuzzRng rng(data[0] | data[1] << 8);
    constexpr std::array<int, 5> receiveSizes{2, 9, 100, 4000, 50001};
    const int maxReceive = receiveSizes[data[0] % receiveSizes.size()];
    constexpr qsizetype budget = eventblocks::BlockReader::MaxBlockBytes;

    eventblocks::BlockReader reader;
    QByteArray expected, got;
    bool zeroSeen = false, tooLongSeen = false;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype n = std::min<qsizetype>(rng.between(1, maxReceive), bytes.size() - at);
        const char* receive = bytes.constData() + at;
        at += n;

        QByteArray serverText;
        const bool serverError = TMjpegParser::IsServerError(receive, n, &serverText);
        const qsizetype zeroAt = QByteArray(receive, n).indexOf('\0');
        const QByteArray text(receive, zeroAt < 0 ? n : zeroAt);
        FUZZ_CHECK(serverError == text.toLower().contains("server error"));
        FUZZ_CHECK(!serverError || serverText == text);

        const bool continuesLine = reader.HasPending();
        bool tooLong = false;
        const QList<QByteArray> blocks = reader.Receive(receive, n, &tooLong);
        tooLongSeen = tooLongSeen || tooLong;
        const bool zero = std::memchr(receive, 0, size_t(n)) != nullptr;
        zeroSeen = zeroSeen || zero;
        if (n > 1 || continuesLine)
            expected += text;
        for (const QByteArray& b : blocks) {
            FUZZ_CHECK(b.size() > 1 && b.size() <= 2 * budget);
            FUZZ_CHECK(!b.contains('\0'));
            // An answer's status line starts a block of its own.
            FUZZ_CHECK(!b.contains("\nHTTP/"));
            // Answers are not torn: the last one of a receive is handed over unfinished only when a zero
            // byte ended the receive.
            FUZZ_CHECK(zero || reader.HasPending() || &b != &blocks.last() ||
                       !eventblocks::BlockReader::Unfinished(b));
            got += b;
        }
    }
    got += reader.Flush();
    FUZZ_CHECK(!reader.HasPending());
    // Nothing is lost or made up, apart from line ends that stood alone.
    if (!zeroSeen && !tooLongSeen) {
        if (WithoutLineEnds(got) != WithoutLineEnds(expected))
            std::fprintf(stderr, "got %s\nexpected %s\n", got.toPercentEncoding().constData(),
                         expected.toPercentEncoding().constData());
        FUZZ_CHECK(WithoutLineEnds(got) == WithoutLineEnds(expected));
    }
    return 0;
}
