// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/MjpegParser.h"
#include "MjpegReference.h"

#include <QList>
#include <gtest/gtest.h>

#include <ostream>
#include <random>

// Readable failure output: pictures by size and checksum, log lines as text.
void PrintTo(const QByteArray& event, std::ostream* os)
{
    // Pictures print their size without the one-byte tag, and the checksum covers the tag too; log
    // lines print without the tag. Defined outside the namespace so that gtest's printer uses it
    // for QByteArray events.
    if (event.startsWith('P'))
        *os << "picture(" << event.size() - 1 << " bytes, crc " << qChecksum(event) << ")";
    else
        *os << "line(" << event.mid(1).toStdString() << ")";
}

namespace {

// Fifteen bytes: CRLF, the boundary line, CRLF. The reference parser reads exactly this many bytes
// past the stated length and compares them with this text.
const QByteArray Trailer("\r\n--tojekonec\r\n");
// An HTTP reply head that ends with the first boundary line. The parser has to slide past it while
// it searches for the part header.
const QByteArray
    ReplyHead("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=tojekonec\r\n"
              "Connection: close\r\n\r\n--tojekonec\r\n");

// What a sink saw, in order: "P" + picture bytes, or "L" + log line.
struct Recorder : TMjpegParser::Sink
{
    QList<QByteArray> events;
    // -1 never stops. 0 reports a stop before the first event.
    int stopAfter = -1; // request a stop once this many events were seen

    void Picture(const QByteArray& picture) override { events << "P" + picture; }
    void Log(const QString& line) override { events << "L" + line.toUtf8(); }
    // The parser asks this before it produces anything. Once the count reaches stopAfter, every
    // later call is true as well.
    bool StopRequested() override { return stopAfter >= 0 && events.size() >= stopAfter; }
};

// A good picture as the parser hands it over: the JPEG bytes and the trailer.
QByteArray P(const QByteArray& jpeg)
{
    // The parser reads the stated length plus the 15 trailer bytes into one buffer, so a delivered
    // picture ends with the trailer.
    return "P" + jpeg + Trailer;
}
QByteArray L(const QString& line)
{
    return "L" + line.toUtf8();
}

// A picture-like payload: starts like a JPEG (with an early zero byte), then deterministic noise.
QByteArray Picture(int seed, int size)
{
    // The explicit length of 10 keeps the zero byte at index 4, which a plain C string would cut
    // off. Server-error scanning stops at that zero byte.
    QByteArray jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
    std::mt19937 rng(seed);
    // Two bytes are held back for the end marker. Sizes below 12 add no noise, so Picture(s, 2) is
    // still 12 bytes long.
    while (jpeg.size() < size - 2)
        jpeg += char(rng() & 0xFF);
    return jpeg + "\xFF\xD9";
}

// One picture part in the station's framing. An empty length text means the real length.
QByteArray Part(const QByteArray& jpeg, const QByteArray& length = {}, const QByteArray& title = "Gate",
                const QByteArray& afterTitle = "\r\n\r\n", const QByteArray& trailer = Trailer)
{
    // After the length digits the parser skips the call-state line and "\r\nTitle: " by fixed byte
    // counts, and four bytes after the title. An afterTitle that is not four bytes long therefore
    // shifts where the picture starts.
    return "Content-Type: image/jpeg\r\nContent-Length: " +
           (length.isEmpty() ? QByteArray::number(jpeg.size()) : length) +
           "\r\nX-Call-State: 0\r\nTitle: " + title + afterTitle + jpeg + trailer;
}

// Content-Length still counts only the JPEG, so a replacement trailer of 15 bytes lands exactly in
// the checked tail.
QByteArray PartWithTrailer(const QByteArray& jpeg, const QByteArray& trailer)
{
    return Part(jpeg, {}, "Gate", "\r\n\r\n", trailer);
}

// Feeds the blocks to a parser of type Parser; the events it produced.
template <typename Parser>
QList<QByteArray> Run(const QList<QByteArray>& blocks, QList<TMjpegParser::BlockResult>* results,
                      int stopAfter)
{
    // Each run starts with a fresh parser and sink, so no state carries over between runs. The
    // block results are collected only when a list is passed in.
    Parser parser;
    Recorder sink;
    sink.stopAfter = stopAfter;
    for (const QByteArray& b : blocks) {
        const auto r = parser.Feed(b.constData(), b.size(), sink);
        if (results)
            *results << r;
    }
    return sink.events;
}

QList<QByteArray> RunFast(const QList<QByteArray>& blocks,
                          QList<TMjpegParser::BlockResult>* results = nullptr, int stopAfter = -1)
{
    return Run<TMjpegParser>(blocks, results, stopAfter);
}

QList<QByteArray> RunReference(const QList<QByteArray>& blocks,
                               QList<TMjpegParser::BlockResult>* results = nullptr, int stopAfter = -1)
{
    return Run<ReferenceMjpegParser>(blocks, results, stopAfter);
}

// One-byte blocks force every state transition to survive a block boundary.
QList<QByteArray> Bytewise(const QByteArray& stream)
{
    QList<QByteArray> blocks;
    for (char c : stream)
        blocks << QByteArray(1, c);
    return blocks;
}

// name labels the trace; expected lists the sink events in order.
struct StreamCase
{
    const char* name;
    QByteArray stream;
    QList<QByteArray> expected;
};

QList<StreamCase> StreamCases()
{
    const QByteArray p1 = Picture(1, 300), p2 = Picture(2, 180), p3 = Picture(3, 64);
    // The header text sits inside the counted picture bytes. While the parser is filling the
    // picture, it must take those bytes as data and not restart.
    const QByteArray withHeaderInside =
        Picture(4, 40) + "Content-Type: image/jpeg\r\nContent-Length: 12\r\n" + Picture(5, 40);
    const QByteArray notFF = "\x00" + Picture(6, 50).mid(1);
    // The same 15 bytes as Trailer with LF in place of the final CRLF, so the length still lines
    // up and only the comparison fails.
    const QByteArray badTrailer = "\r\n--tojekonec\n\n";
    const QString lengthError = "MJPEG: ERROR Incorrect number length of picture";
    const QString lineError = "MJPEG: ERROR Header line too long";
    // 2147483648 overflows a signed 32-bit value; 2147483647 fits that range but is above the
    // picture limit. With no digits the length counts as 0, so 15 bytes are read: the first 15 of
    // p1. Its first byte is 0xFF, so the trailer check fails on p1.left(15). Zero length reads the
    // trailer instead, whose first byte is CR. The title cases set the line budget between 1024
    // and 1025 characters. The half header proves that the sliding search recovers.
    return {
        {"reply head and parts", ReplyHead + Part(p1) + Part(p2) + Part(p3), {P(p1), P(p2), P(p3)}},
        {"bytes between parts",
         ReplyHead + Part(p1) + "garbage\r\n--tojekonec\r\n" + Part(p2),
         {P(p1), P(p2)}},
        {"length 2147483648", ReplyHead + Part(p1, "2147483648") + Part(p2), {L(lengthError), P(p2)}},
        {"length 2147483647", Part(p1, "2147483647") + Part(p2), {L(lengthError), P(p2)}},
        {"length above the limit", Part(p1, "16777217") + Part(p2), {L(lengthError), P(p2)}},
        {"length of many digits", Part(p1, QByteArray(40, '9')) + Part(p2), {L(lengthError), P(p2)}},
        {"leading zeros in the length", Part(p1, "000000" + QByteArray::number(p1.size())), {P(p1)}},
        {"first byte not 0xFF",
         Part(notFF) + Part(p2),
         {L("MJPEG: ERROR: The first char of picture not found"), P(p2)}},
        {"wrong trailer",
         PartWithTrailer(p1, badTrailer) + Part(p2),
         {L("MJPEG: ERROR Incorrect end of picture: \"" + QString::fromLocal8Bit(badTrailer) + "\""), P(p2)}},
        {"zero length",
         Part({}, "0") + Part(p2),
         {L("MJPEG: ERROR: The first char of picture not found"), P(p2)}},
        {"no digits",
         "Content-Type: image/jpeg\r\nContent-Length: \r\nX-Call-State: 0\r\nTitle: Gate\r\n\r\n" + p1 +
             Trailer + Part(p2),
         {L("MJPEG: ERROR Incorrect end of picture: \"" + QString::fromLocal8Bit(p1.left(15)) + "\""),
          P(p2)}},
        {"header inside a picture", Part(withHeaderInside) + Part(p2), {P(withHeaderInside), P(p2)}},
        {"empty title", Part(p1, {}, ""), {P(p1)}},
        {"title at the line budget", Part(p1, {}, QByteArray(1024, 'T')), {P(p1)}},
        {"title past the line budget", Part(p1, {}, QByteArray(1025, 'T')) + Part(p2), {L(lineError), P(p2)}},
        {"length digits past the line budget",
         Part(p1, QByteArray(1025, '1')) + Part(p2),
         {L(lineError), P(p2)}},
        {"title ended by LF", Part(p1, {}, "Gate 1", "\nabc"), {P(p1)}},
        {"half a header before the part", "Content-Type: image/jpeg\r\n" + Part(p1), {P(p1)}},
        {"stream cut inside a part", ReplyHead + Part(p1) + Part(p2).left(Part(p2).size() - 1), {P(p1)}},
        {"nothing but reply headers", ReplyHead, {}},
    };
}

// The reference is run on the whole stream only. The fast parser is run whole, byte by byte, and
// on every two-block split. ASSERT stops at the first bad split.
TEST(MjpegParser, StreamTableWholeBytewiseAndEverySplit)
{
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunReference({c.stream}), c.expected);
        EXPECT_EQ(RunFast({c.stream}), c.expected);
        EXPECT_EQ(RunFast(Bytewise(c.stream)), c.expected);
        // s runs from 1 to size-1, so both blocks are always non-empty.
        for (qsizetype s = 1; s < c.stream.size(); ++s) {
            const auto got = RunFast({c.stream.left(s), c.stream.mid(s)});
            ASSERT_EQ(got, c.expected) << "split at " << s;
        }
    }
}

// States must match after the first block as well, not only at the end, so a cut cannot hide a
// divergent intermediate state.
TEST(MjpegParser, StateAfterEveryCutIsTheBytewiseMachines)
{
    // Includes a cut right behind the part header, where the byte-by-byte machine is still in HEAD.
    const QByteArray stream = ReplyHead + Part(Picture(13, 90)) + Part(Picture(14, 60), "99999999999");
    for (qsizetype s = 1; s < stream.size(); ++s) {
        TMjpegParser fast;
        ReferenceMjpegParser reference;
        Recorder a, b;
        fast.Feed(stream.constData(), s, a);
        reference.Feed(stream.constData(), s, b);
        ASSERT_EQ(fast.state(), reference.state()) << "cut at " << s;
        fast.Feed(stream.constData() + s, stream.size() - s, a);
        reference.Feed(stream.constData() + s, stream.size() - s, b);
        ASSERT_EQ(fast.state(), reference.state()) << "cut at " << s;
        ASSERT_EQ(a.events, b.events) << "cut at " << s;
    }
}

TEST(MjpegParser, EverySplitOfHeaderLengthAndTrailerInThreeBlocks)
{
    // Two cuts: one anywhere in the part header and length, one anywhere in the picture's end and trailer.
    const QByteArray p1 = Picture(7, 120);
    const QByteArray stream = Part(p1) + Part(p1);
    // The header text is 42 bytes, the length of 120 has 3 digits, and 1 more byte is the first
    // non-digit. So the first cut covers every place up to and including the end of the length.
    const qsizetype headerEnd = 42 + 3 + 1;
    const QList<QByteArray> expected{P(p1), P(p1)};
    for (qsizetype a = 1; a <= headerEnd; ++a) {
        // b spans the last 20 bytes of the first part (5 picture bytes and the 15-byte trailer)
        // and the first 4 bytes of the second part.
        for (qsizetype b = Part(p1).size() - 20; b < Part(p1).size() + 4; ++b) {
            const auto got = RunFast({stream.left(a), stream.mid(a, b - a), stream.mid(b)});
            ASSERT_EQ(got, expected) << "cuts at " << a << " and " << b;
        }
    }
}

// 16777216 is exactly 16 × 1048576. An accepted length leaves the parser filling the picture,
// because the part supplies only about 100 bytes. A refused one logs and leaves that state.
TEST(MjpegParser, LengthLimitIsSixteenMebibytes)
{
    struct Case
    {
        QByteArray length;
        bool refused;
    };
    // 2147483648 is one past the signed 32-bit maximum.
    for (const Case& c : {Case{"16777216", false}, Case{"16777217", true}, Case{"2147483648", true}}) {
        SCOPED_TRACE(c.length.constData());
        TMjpegParser parser;
        Recorder sink;
        const QByteArray part = Part(Picture(8, 100), c.length);
        parser.Feed(part.constData(), part.size(), sink);
        if (c.refused) {
            EXPECT_EQ(sink.events, QList<QByteArray>{L("MJPEG: ERROR Incorrect number length of picture")});
            EXPECT_NE(parser.state(), TMjpegParser::State::JPGF);
        } else {
            EXPECT_TRUE(sink.events.isEmpty());
            EXPECT_EQ(parser.state(), TMjpegParser::State::JPGF);
        }
    }
}

TEST(MjpegParser, ServerErrorInAnyLetterCaseDropsItsBlockOnly)
{
    using R = TMjpegParser::BlockResult;
    const QByteArray p1 = Picture(9, 200), p2 = Picture(10, 90);
    const QByteArray part1 = Part(p1);
    for (const char* words : {"Server Error", "server error", "SERVER ERROR", "sErVeR eRrOr"}) {
        SCOPED_TRACE(words);
        // The error block holds no zero byte, so its whole text is scanned and also appears in the
        // log line.
        const QByteArray errorBlock = "HTTP/1.1 500 Internal " + QByteArray(words) + "\r\n\r\n";
        const QString errorLine = "MJPEG: ERROR HTTP: " + QString::fromLocal8Bit(errorBlock);

        // Between parts.
        QList<R> results;
        EXPECT_EQ(RunFast({ReplyHead + part1, errorBlock, Part(p2)}, &results),
                  (QList<QByteArray>{P(p1), L(errorLine), P(p2)}));
        // A block that matches the error text returns ServerError and is not parsed. The blocks
        // around it are parsed normally.
        EXPECT_EQ(results, (QList<R>{R::Parsed, R::ServerError, R::Parsed}));

        // In the middle of a picture: the parser keeps its state, the picture is completed by the next block.
        EXPECT_EQ(RunFast({part1.left(150), errorBlock, part1.mid(150)}),
                  (QList<QByteArray>{L(errorLine), P(p1)}));

        // A part in the same block as the error text is lost with it; the text ends at the first zero byte.
        const QByteArray mixed = errorBlock + part1;
        // Neither the error text nor the part header holds a zero byte. The logged text therefore
        // runs through the header and the first four picture bytes, up to the zero in the JFIF
        // header.
        const QString mixedLine =
            "MJPEG: ERROR HTTP: " + QString::fromLocal8Bit(mixed.left(mixed.indexOf('\0')));
        EXPECT_EQ(RunFast({mixed, Part(p2)}), (QList<QByteArray>{L(mixedLine), P(p2)}));

        // Behind a zero byte the text is not looked at.
        const QByteArray hidden = part1 + errorBlock;
        // The error text comes after the picture's zero byte, so the block is parsed. The text
        // then trails the part as bytes skipped while the parser searches for the next header.
        EXPECT_EQ(RunFast({hidden, Part(p2)}), (QList<QByteArray>{P(p1), P(p2)}));
    }
}

TEST(MjpegParser, StopRequestEndsTheBlockBeforeTheNextResult)
{
    const QByteArray p1 = Picture(11, 50), p2 = Picture(12, 60);
    // Three results: picture p1, a log for the refused length, picture p2.
    const QByteArray stream = Part(p1) + Part(p2, "99999999999") + Part(p2);
    for (int stopAfter = 0; stopAfter <= 3; ++stopAfter) {
        const auto fast = RunFast({stream}, nullptr, stopAfter);
        // The stop check comes before every step, so exactly stopAfter events appear, capped by
        // the three the stream holds.
        EXPECT_EQ(fast.size(), std::min(stopAfter, 3));
        EXPECT_EQ(fast, RunReference({stream}, nullptr, stopAfter));
    }
}

// Random streams from the pieces a station (or a broken one) sends, randomly mutated and cut into blocks;
// the block parser must give exactly what the byte-by-byte machine gives.
TEST(MjpegParser, RandomStreamsAndSplitsMatchTheBytewiseMachine)
{
    // A fixed seed makes every failing iteration reproducible.
    std::mt19937 rng(20150307);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Lengths past the 32-bit range, past the picture limit, or zero. An empty text makes Part use
    // the real length.
    const QList<QByteArray> badLengths{"2147483648",           "16777217", "4294967296",
                                       "99999999999999999999", "0",        ""};
    // The first two match the lowercase search. "Server Err" is too short and "server  error" has
    // two spaces, so neither matches.
    const QList<QByteArray> serverTexts{"Server Error", "sERVER eRROR", "Server Err", "server  error"};

    int pictures = 0, logs = 0;
    for (int iteration = 0; iteration < 3000; ++iteration) {
        QByteArray stream = uniform(0, 1) ? ReplyHead : QByteArray();
        const int segments = uniform(1, 8);
        for (int s = 0; s < segments; ++s) {
            const QByteArray jpeg = Picture(uniform(0, 1 << 20), uniform(2, 400));
            // 0–2 give good parts with titles of 0–12 characters; 3 gives a wrong first byte; 4 a
            // damaged trailer; 5 a bad length; 6 a length off by up to 20; 7 junk; 8 a header cut
            // short; 9 server text one time in four, otherwise a boundary line.
            switch (uniform(0, 9)) {
            case 0:
            case 1:
            case 2:
                stream += Part(jpeg, {}, QByteArray(uniform(0, 12), 'T'));
                break;
            case 3:
                stream += Part("\x01" + jpeg.mid(1));
                break;
            case 4: {
                const int k = uniform(0, 14);
                // k from 0 to 14 replaces one of the 15 trailer bytes with 'x', keeping the
                // length.
                stream += PartWithTrailer(jpeg, Trailer.left(k) + "x" + Trailer.mid(k + 1));
            } break;
            case 5:
                stream += Part(jpeg, badLengths[uniform(0, int(badLengths.size()) - 1)]);
                break;
            case 6:
                stream += Part(jpeg, QByteArray::number(jpeg.size() + uniform(-20, 20)));
                break;
            case 7: {
                QByteArray junk;
                for (int i = uniform(0, 80); i > 0; --i)
                    junk += "\r\n09 \0Ct"[uniform(0, 8)];
                stream += junk;
                break;
            }
            case 8:
                // A prefix of 1 to 41 bytes, so the sliding search meets partial matches.
                stream += QByteArray(TMjpegParser::Header).left(uniform(1, 41));
                break;
            case 9:
                stream += uniform(0, 3) == 0 ? serverTexts[uniform(0, 3)] : QByteArray("\r\n--tojekonec\r\n");
                break;
            }
        }
        // One stream in four gets 1 to 4 bytes overwritten with random values.
        for (int m = uniform(0, 3) == 0 ? uniform(1, 4) : 0; m > 0 && !stream.isEmpty(); --m)
            stream[uniform(0, int(stream.size()) - 1)] = char(uniform(0, 255));

        QList<QByteArray> blocks;
        // The cap is one of four sizes, from bytewise up to blocks that hold whole streams.
        const int maxBlock = std::array{1, 7, 64, 5000}[uniform(0, 3)];
        for (qsizetype at = 0; at < stream.size();) {
            const qsizetype n = std::min<qsizetype>(uniform(1, maxBlock), stream.size() - at);
            blocks << stream.mid(at, n);
            at += n;
        }
        // One run in five requests a stop after 0 to 4 events.
        const int stopAfter = uniform(0, 4) == 0 ? uniform(0, 4) : -1;

        QList<TMjpegParser::BlockResult> fastResults, referenceResults;
        const auto fast = RunFast(blocks, &fastResults, stopAfter);
        const auto reference = RunReference(blocks, &referenceResults, stopAfter);
        ASSERT_EQ(fast, reference) << "iteration " << iteration;
        ASSERT_EQ(fastResults, referenceResults) << "iteration " << iteration;
        for (const QByteArray& e : fast)
            (e.startsWith('P') ? pictures : logs)++;
    }
    // The generator must exercise both kinds of result.
    EXPECT_GT(pictures, 1000);
    // Both thresholds stop a generator change from quietly testing only one path.
    EXPECT_GT(logs, 1000);
}

} // namespace
