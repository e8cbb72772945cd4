// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>

// Cuts the JPEG pictures out of the station's video reply, one received block at a time. Needs no socket:
// whatever the split of the stream into blocks, the pictures and log lines are the same as those of a
// machine that walks the stream byte by byte through the states below. Bytes are not walked one by one:
// the part header is found with a substring search and pictures are copied in bulk.
//
// Framing of one picture part (the counts are all the parser relies on):
//   "Content-Type: image/jpeg\r\nContent-Length: " (42 bytes), the decimal length N, 16 bytes, the call
//   position (1 byte), 9 bytes, a title up to the first CR or LF, 4 bytes starting with that CR or LF,
//   N bytes of JPEG, and the trailer "\r\n--tojekonec\r\n" (15 bytes).
class TMjpegParser
{
public:
    // THTTPOdpovedStatus, in order of value.
    enum class State
    {
        WAIT_HEAD,
        HEAD,
        DELKA,
        SKIP_CALL,
        CALL,
        SKIP_TITLE,
        TITLE,
        SKIP_CR,
        JPGF
    };

    // A length above this is refused like one that does not fit 32 bits, so a broken or hostile stream
    // cannot make the client reserve gigabytes.
    static constexpr std::int64_t MaxPictureLength = 16 * 1024 * 1024;
    // The length digits and the title each end within this many bytes; a longer one (a station that sends a
    // header line without its end) is logged once and the search for the next part header starts again.
    static constexpr int MaxHeaderLineLength = 1024;
    static constexpr int TrailerLength = 15;
    static constexpr char Header[] = "Content-Type: image/jpeg\r\nContent-Length: ";
    static constexpr int HeaderLength = 42;
    static constexpr char Trailer[] = "\r\n--tojekonec\r\n";

    class Sink
    {
    public:
        virtual ~Sink() = default;
        // A picture that starts with 0xFF and ends with the trailer: N + 15 bytes, trailer included.
        virtual void Picture(const QByteArray& pictureWithTrailer) = 0;
        virtual void Log(const QString& line) = 0;
        // Checked before every picture and log line; once true, the rest of the block is left alone.
        virtual bool StopRequested() { return false; }
    };

    enum class BlockResult
    {
        Parsed,
        ServerError
    };

    // One received block: the "Server Error" test first (the whole block is then dropped and the state
    // kept), otherwise the block is parsed from where the previous block left off.
    BlockResult Feed(const char* data, qsizetype length, Sink& sink);

    // Parses without the server-error test.
    void Parse(const char* data, qsizetype length, Sink& sink);

    // Back to searching for a part header with an empty comparison window (after every connect).
    void Reset();

    State state() const;

    // The text of a block up to its first zero byte; true when it holds "Server Error" in any letter case.
    static bool IsServerError(const char* data, qsizetype length, QByteArray* serverText);

private:
    enum class Phase
    {
        Search,
        Length,
        SkipToTitle,
        Title,
        SkipCr,
        Copy
    };

    void search(const char*& p, const char* end);
    void keepTail(const char* p, const char* end);
    bool completePicture(Sink& sink);
    // A header line past MaxHeaderLineLength: back to the search; false when the sink asks to stop.
    bool refuseLongLine(Sink& sink);
    void resetSearch();

    Phase phase_ = Phase::Search;
    // Last bytes since the search began (at most 41 are needed to find a header split across blocks).
    std::array<char, HeaderLength> window_{};
    int windowLength_ = 0;
    bool windowFull_ = false; // 42 or more bytes searched since the search began
    std::int64_t length_ = 0;
    bool lengthTooBig_ = false;
    bool lengthStarted_ = false; // a byte behind the part header has been looked at
    int lineLength_ = 0;         // digits of the length, or characters of the title, so far
    int skip_ = 0;
    QByteArray picture_;
    qsizetype filled_ = 0;
};
