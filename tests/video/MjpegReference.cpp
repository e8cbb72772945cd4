// SPDX-License-Identifier: GPL-3.0-or-later
#include "MjpegReference.h"

namespace {

// The 42-byte header that the sliding window has to match exactly.
const QByteArray HLAVICKA("Content-Type: image/jpeg\r\nContent-Length: ");
// 15 bytes; completion compares the picture buffer's tail with this.
const QByteArray TRAILER("\r\n--tojekonec\r\n");

// Decimal text to a number that must fit a signed 32-bit value and stay within the picture limit.
bool ConvertLength(const QByteArray& digits, qint64* value)
{
    qint64 v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > 2147483647)
            return false;
    }
    *value = v;
    return v <= TMjpegParser::MaxPictureLength;
}

bool ContainsServerErrorAnyCase(const QByteArray& text)
{
    // Lowercasing the whole text makes any letter case match. The words still need a single space
    // between them.
    return text.toLower().contains("server error");
}

} // namespace

TMjpegParser::BlockResult ReferenceMjpegParser::Feed(const char* data, qsizetype length,
                                                     TMjpegParser::Sink& sink)
{
    // The scan covers the block up to its first zero byte or its end, whichever comes first.
    QByteArray ServerText;
    for (qsizetype i = 0; i < length && data[i] != '\0'; ++i)
        ServerText += data[i];
    if (ContainsServerErrorAnyCase(ServerText)) {
        // ServerError is returned even when a stop suppresses the log line. The machine's state is
        // untouched, so a picture in progress continues with the next block.
        if (!sink.StopRequested())
            sink.Log("MJPEG: ERROR HTTP: " + QString::fromLocal8Bit(ServerText));
        return TMjpegParser::BlockResult::ServerError;
    }
    qsizetype index = 0;
    // The stop is checked before each byte, so a requested stop ends the block before the next
    // event.
    while (index < length && !sink.StopRequested())
        step(data, index, sink);
    return TMjpegParser::BlockResult::Parsed;
}

void ReferenceMjpegParser::step(const char* data, qsizetype& index, TMjpegParser::Sink& sink)
{
    const char byte = data[index];
    switch (state_) {
    case State::WAIT_HEAD:
        HLAVICKA_COMP += byte;
        ++index;
        // Once the window holds as many bytes as the header, matching moves to HEAD.
        if (HLAVICKA_COMP.size() == HLAVICKA.size())
            state_ = State::HEAD;
        break;
    case State::HEAD:
        // HEAD compares first and consumes nothing on a match, so the byte after the header is
        // processed again in DELKA. On a mismatch the window slides one byte.
        if (HLAVICKA_COMP == HLAVICKA) {
            Delka_obrazku = "0";
            state_ = State::DELKA;
        } else {
            HLAVICKA_COMP += byte;
            HLAVICKA_COMP.remove(0, 1);
            ++index;
        }
        break;
    case State::DELKA:
        // The budget is checked before the digit is appended; size()-1 counts digits because of
        // the leading "0". The refused digit is not consumed and is searched again from WAIT_HEAD.
        if (byte >= '0' && byte <= '9' && Delka_obrazku.size() - 1 == TMjpegParser::MaxHeaderLineLength) {
            tooLong(sink);
            break;
        }
        if (byte >= '0' && byte <= '9') {
            Delka_obrazku += byte;
            ++index;
            break;
        }
        // The first non-digit is not consumed here; it becomes the first of the 16 skipped bytes.
        if (qint64 n = 0; ConvertLength(Delka_obrazku, &n)) {
            // The trailer is read with the picture: a length of 120 means 135 bytes.
            HTTPDelkaObrazku = n + 15;
            // 16 bytes here plus the one consumed in CALL skip "\r\nX-Call-State: 0". The 9 set in
            // CALL skip "\r\nTitle: ".
            Hledej_call = 16;
            state_ = State::SKIP_CALL;
        } else {
            sink.Log("MJPEG: ERROR Incorrect number length of picture");
            HLAVICKA_COMP.clear();
            state_ = State::WAIT_HEAD;
        }
        break;
    case State::SKIP_CALL:
        ++index;
        if (--Hledej_call == 0)
            state_ = State::CALL;
        break;
    case State::CALL:
        ++index;
        Hledej_title = 9;
        state_ = State::SKIP_TITLE;
        break;
    case State::SKIP_TITLE:
        ++index;
        if (--Hledej_title == 0) {
            state_ = State::TITLE;
            titleLength = 0;
        }
        break;
    case State::TITLE:
        // The CR or LF that ends the title is not consumed; it is the first of the four bytes
        // skipped before the picture.
        if (byte == '\r' || byte == '\n') {
            Hledej_CR = 4;
            state_ = State::SKIP_CR;
        } else if (titleLength == TMjpegParser::MaxHeaderLineLength) {
            tooLong(sink);
        } else {
            ++titleLength;
            ++index;
        }
        break;
    case State::SKIP_CR:
        ++index;
        if (--Hledej_CR == 0) {
            if (HTTPDelkaObrazku < 1) {
                HLAVICKA_COMP.clear();
                state_ = State::WAIT_HEAD;
            } else {
                // The buffer holds the stated length plus the trailer.
                JPEGStream = QByteArray(HTTPDelkaObrazku, '\0');
                jpegPosition = 0;
                state_ = State::JPGF;
            }
        }
        break;
    case State::JPGF:
        JPEGStream[jpegPosition++] = byte;
        ++index;
        if (--HTTPDelkaObrazku == 0)
            completion(sink);
        break;
    }
}

void ReferenceMjpegParser::tooLong(TMjpegParser::Sink& sink)
{
    sink.Log("MJPEG: ERROR Header line too long");
    HLAVICKA_COMP.clear();
    state_ = State::WAIT_HEAD;
}

void ReferenceMjpegParser::completion(TMjpegParser::Sink& sink)
{
    // The first byte is checked before the trailer, so a part failing both reports only the
    // first-char error.
    const QByteArray znacka = JPEGStream.right(15);
    if (static_cast<unsigned char>(JPEGStream.at(0)) != 0xFF)
        sink.Log("MJPEG: ERROR: The first char of picture not found");
    else if (znacka != TRAILER)
        sink.Log("MJPEG: ERROR Incorrect end of picture: \"" + QString::fromLocal8Bit(znacka) + "\"");
    else
        sink.Picture(JPEGStream);
    // Clearing the window makes the search for the next header start empty, whatever the part
    // ended with.
    HLAVICKA_COMP.clear();
    state_ = State::WAIT_HEAD;
}
