// SPDX-License-Identifier: GPL-3.0-or-later
#include "panel/PaintProbe.h"

#include "base/LagProbe.h"

#include <QImage>

TPaintProbe* TPaintProbe::Instance()
{
    // A function-local static is built only on the first call, so the environment is read once;
    // unset or empty leaves the probe off for the whole run.
    static TPaintProbe* probe = [] {
        const QString path = qEnvironmentVariable("QELPANEL_PAINT_PROBE");
        return path.isEmpty() ? nullptr : new TPaintProbe(path); // lives as long as the program
    }();
    return probe;
}

TPaintProbe::TPaintProbe(const QString& path) : file_(path)
{
    // Unbuffered append writes each line straight to the file; if opening fails, Painted writes
    // nothing.
    file_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
}

int TPaintProbe::StampOf(const QImage& picture)
{
    // Pictures too small for eight cells and the band give -1.
    if (picture.width() < 8 || picture.height() < 12)
        return -1;
    const int y = picture.height() / 24;
    int stamp = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // Cell centres: for width 160, x is 5, 15, ..., 155; y = height/24 is the middle of the
        // top twelfth.
        const int x = (2 * bit + 1) * picture.width() / 16;
        if (qGray(picture.pixel(x, y)) > 128)
            stamp |= 1 << bit;
    }
    return stamp;
}

void TPaintProbe::Painted(const QImage& picture)
{
    if (!file_.isOpen())
        return;
    file_.write("paint " + QByteArray::number(qint64(TLagProbe::MonotonicMs())) + ' ' +
                QByteArray::number(StampOf(picture)) + '\n');
}
