// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFile>

#include <cstdint>

class QImage;

// For measurements only (off unless QELPANEL_PAINT_PROBE names a file): the time each new live picture is
// painted, with the number a benchmark camera stamps into the picture, so a benchmark can tell how old a
// picture was when the operator saw it.
//
// One line per painted picture: "paint <ms> <stamp>", <ms> the system's monotonic clock (the one
// CLOCK_MONOTONIC and Python's time.monotonic() read), <stamp> 0..255 read from the picture's top band:
// eight cells side by side across the top twelfth, a light cell a 1 bit, the lowest bit at the left.
// GUI thread only.
class TPaintProbe
{
public:
    // The probe the environment asks for, or nullptr.
    static TPaintProbe* Instance();

    void Painted(const QImage& picture);

    static int StampOf(const QImage& picture);

private:
    explicit TPaintProbe(const QString& path);
    QFile file_;
};
