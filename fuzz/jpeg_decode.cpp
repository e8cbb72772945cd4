// SPDX-License-Identifier: GPL-3.0-or-later
// The decode path of every picture a station sends: for the camera area (scaled), at its own size, and for
// the AVI (bottom-up BGR at the recording's size). A picture either decodes to exactly the size asked for
// or gives nothing.
//
// Input: 1 byte that chooses the sizes, then the JPEG bytes (as the stream hands them over, trailer and all).
#include "FuzzSupport.h"
#include "video/JpegDecoder.h"

#include <array>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static TJpegDecoder decoder; // one per thread, reused for every picture, as the video client does
    const QByteArray jpeg =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    constexpr std::array<QSize, 4> displaySizes{QSize(384, 288), QSize(192, 144), QSize(768, 576),
                                                QSize(7, 5)};
    const QSize display = displaySizes[data[0] % displaySizes.size()];

    const QImage shown = decoder.Decode(jpeg, display);
    FUZZ_CHECK(shown.isNull() || (shown.size() == display && shown.format() == QImage::Format_RGB32));

    if (data[0] & 0x10) {
        const QImage full = decoder.Decode(jpeg);
        FUZZ_CHECK(full.isNull() || full.format() == QImage::Format_RGB32);
    }

    constexpr std::array<QSize, 2> aviSizes{QSize(320, 240), QSize(33, 17)};
    const QSize avi = aviSizes[(data[0] >> 5) & 1];
    std::vector<uchar> frame(size_t(avi.width()) * size_t(avi.height()) * 3);
    decoder.DecodeBgrBottomUp(jpeg, avi.width(), avi.height(), frame.data());
    return 0;
}
