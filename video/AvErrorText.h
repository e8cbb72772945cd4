// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

extern "C" {
#include <libavutil/error.h>
}

// FFmpeg's own text for one of its error codes, for log lines.
inline QString AvErrorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return QString::fromLocal8Bit(text);
}
