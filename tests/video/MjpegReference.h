// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "video/MjpegParser.h"

#include <QByteArray>

// The video stream's state machine walked one byte per step, kept as simple as the framing is described:
// the yardstick for TMjpegParser. Same sink, same block results.
class ReferenceMjpegParser
{
public:
    using State = TMjpegParser::State;

    TMjpegParser::BlockResult Feed(const char* data, qsizetype length, TMjpegParser::Sink& sink);
    State state() const { return state_; }

private:
    void step(const char* data, qsizetype& index, TMjpegParser::Sink& sink);
    void completion(TMjpegParser::Sink& sink);
    void tooLong(TMjpegParser::Sink& sink);

    State state_ = State::WAIT_HEAD;
    QByteArray HLAVICKA_COMP;
    QByteArray Delka_obrazku;
    qint64 HTTPDelkaObrazku = 0;
    int Hledej_call = 0, Hledej_title = 0, Hledej_CR = 0;
    int titleLength = 0;
    QByteArray JPEGStream;
    qsizetype jpegPosition = 0;
};
