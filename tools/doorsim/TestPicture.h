// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

namespace doorsim {

// The station's live test picture: colour bars drawn once, then per frame only the changing texts
// (station name, frame counter, clock, call state), encoded as JPEG.
class TestPicture
{
public:
    TestPicture(QSize size, const QString& stationName, int jpegQuality = 80);

    QByteArray renderJpeg(quint64 frameNumber, const QDateTime& now, char callLetter);
    QSize size() const { return background_.size(); }

private:
    QImage background_;
    QImage frame_;
    QString name_;
    QFont bigFont_;
    QFont smallFont_;
    int quality_;
};

} // namespace doorsim
