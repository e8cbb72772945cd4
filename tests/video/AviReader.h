// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <cstdint>

// Reads back an AVI file written by the recorder, field by field, for the tests. Walks the RIFF tree and
// checks that every chunk and list lies inside its parent and that the RIFF size matches the file.
namespace videotest {

struct AviFile
{
    QString error; // empty when the structure is sound
    QByteArray bytes;
    QList<QByteArray> topLevel;  // ids inside RIFF 'AVI ' ("LIST:hdrl", "LIST:movi", "idx1", ...)
    QList<QByteArray> strlItems; // chunk ids inside LIST 'strl'

    struct
    {
        std::uint32_t microSecPerFrame, maxBytesPerSec, paddingGranularity, flags, totalFrames, initialFrames,
            streams, suggestedBufferSize, width, height;
    } avih{};
    struct
    {
        QByteArray type, handler;
        std::uint32_t flags;
        std::uint16_t priority, language;
        std::uint32_t initialFrames, scale, rate, start, length, suggestedBufferSize, quality, sampleSize;
        std::int16_t left, top, right, bottom;
    } strh{};
    struct
    {
        std::uint32_t size;
        std::int32_t width, height;
        std::uint16_t planes, bitCount;
        std::uint32_t compression, sizeImage;
        std::int32_t xPelsPerMeter, yPelsPerMeter;
        std::uint32_t clrUsed, clrImportant;
    } strf{};
    std::uint32_t strfChunkSize = 0;
    QByteArray strn; // chunk data, terminating zero included

    struct Chunk
    {
        QByteArray id;
        qint64 offset; // of the chunk header in the file
        std::uint32_t size;
    };
    qint64 moviTag = 0; // file offset of the 'movi' tag
    QList<Chunk> movi;

    struct IndexEntry
    {
        QByteArray id;
        std::uint32_t flags, offset, size;
    };
    QList<IndexEntry> idx1;

    // Pixel data of a movi chunk.
    QByteArray frame(int position) const;
};

AviFile ReadAvi(const QString& path);

// ffprobe's view of the first video stream (codec_name, pix_fmt, width, height, r_frame_rate, nb_frames,
// nb_read_frames, ...); empty when ffprobe cannot read the file.
QMap<QString, QString> Probe(const QString& path);

} // namespace videotest
