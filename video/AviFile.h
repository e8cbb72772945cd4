// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/SafeFile.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// Writes a RIFF AVI file with one video stream of key frames, uncompressed or compressed:
//   RIFF 'AVI '
//     LIST 'hdrl'  avih, LIST 'strl' (strh, strf = BITMAPINFOHEADER, strn = stream name)
//     LIST 'movi'  one '00db' chunk (uncompressed) or '00dc' chunk (compressed) per stream position
//     idx1         one entry per position, offsets from the 'movi' tag
// A position without a picture is an empty chunk without the key-frame flag; players hold the previous
// picture for its time. An odd-sized chunk is followed by one pad byte. The frame count and sizes are
// filled in by Finish.
class TAviFileWriter
{
public:
    struct Format
    {
        int width = 320;
        int height = 240;
        std::uint32_t rate = 6;
        std::uint32_t scale = 1;
        std::uint32_t quality = 10000;
        QByteArray streamName = "Guard";
        // Compressed pictures: the codec's four characters (fccHandler and biCompression, e.g. "MJPG"),
        // written with WriteCompressed. Empty: uncompressed bottom-up BGR pictures, written with WriteFrame.
        QByteArray codec;
        // Compressed pictures: the size of the largest picture, for the headers' buffer size and data rate.
        std::uint32_t largestFrame = 0;
        int frameBytes() const { return width * 3 * height; } // rows of 3-byte pixels, 4-byte aligned
        bool compressed() const { return !codec.isEmpty(); }
    };

    // Result codes, as 32-bit values whose signed reading goes into log lines.
    static constexpr std::uint32_t ErrMemory = 0x80044003;    // AVIERR_MEMORY
    static constexpr std::uint32_t ErrFileWrite = 0x80044067; // AVIERR_FILEWRITE
    static constexpr std::uint32_t ErrFileOpen = 0x80044068;  // AVIERR_FILEOPEN

    TAviFileWriter();
    explicit TAviFileWriter(Format format);
    // A file written under its own name from Create on, for a recording written as its pictures arrive:
    // created exclusively as path, or the first free "<stem>_<n>.AVI" when that is taken (FinalPath says
    // which). Checkpoint makes the file as it is playable at any moment (after a crash it plays up to the
    // last checkpoint, or further); Finish adds the index, syncs the file and hashes it; Abandon closes it
    // and leaves it as the last checkpoint made it.
    struct InPlace
    {
    };
    TAviFileWriter(Format format, InPlace);
    ~TAviFileWriter();
    TAviFileWriter(const TAviFileWriter&) = delete;
    TAviFileWriter& operator=(const TAviFileWriter&) = delete;

    // Starts the file and writes the headers. Until Finish the file exists only under a temporary name
    // beside path (see TSafeFile); an older file named path stays as it is. 0 or an error code.
    std::uint32_t Create(const QString& path);
    // The next stream position: a bottom-up BGR picture of format.frameBytes() bytes.
    std::uint32_t WriteFrame(const uchar* pixels);
    // The next stream position: one compressed picture of the format's codec, stored as it is.
    std::uint32_t WriteCompressed(const char* data, std::uint32_t size);
    // The next stream position left without a picture.
    std::uint32_t WriteEmpty();
    // Writes the index and the counts, syncs the file to the disk and gives it its final name: path, or when
    // a file of that name exists, the first free "<stem>_<n>.AVI" (an existing file is never replaced;
    // FinalPath says which). 0 or an error code; on an error no file was made or changed and nothing is left
    // behind.
    std::uint32_t Finish();
    // In place: the format's rate and largest picture become rate, scale and largestFrame, and they, the
    // frame counts and the RIFF and 'movi' sizes are written into the headers, so that the file as it is
    // now (without its index) plays the pictures written so far. 0 or an error code.
    std::uint32_t Checkpoint(std::uint32_t rate, std::uint32_t scale, std::uint32_t largestFrame);
    // Closes and deletes an unfinished file (in place: closes it and leaves it as it is).
    void Abandon();
    // What failed, after an error of Finish; empty when nothing did.
    QString ErrorText() const { return inPlace_ ? error_ : file_.ErrorText(); }
    // The bytes written so far.
    qint64 Size() const { return end_; }

    int Frames() const { return int(index_.size()); }
    // The file's name: the path given to Create, after Finish the name it was given.
    QString FinalPath() const { return inPlace_ ? path_ : file_.FinalPath(); }
    // The committed file's SHA-256 (lower-case hex): the header is patched at the end, so TSafeFile reads
    // the finished temporary file back once before the rename (in place: Finish reads the file back).
    QString Sha256() const { return inPlace_ ? sha256_ : file_.Sha256(); }

private:
    struct IndexEntry
    {
        std::uint32_t offset; // of the chunk header, from the 'movi' tag
        std::uint32_t size;
        bool key;
    };
    std::uint32_t writeChunk(const uchar* data, std::uint32_t size, bool key);
    const char* chunkId() const { return format_.compressed() ? "00dc" : "00db"; }
    // The 'idx1' chunk of the chunks written so far.
    QByteArray indexChunk() const;
    bool patch(qint64 at, std::uint32_t value);
    bool patchSizes(std::uint32_t riffSize);
    bool patchRate();
    std::uint32_t createInPlace(const QString& path);
    std::uint32_t finishInPlace();

    Format format_;
    TSafeFile file_{TSafeFile::Options{.durable = true, .keepExisting = true}};
    int fd_ = -1; // file_'s descriptor while the file is open
    qint64 end_ = 0;
    qint64 moviTag_ = 0;
    std::vector<IndexEntry> index_;
    // Positions of the fields that Finish fills in.
    qint64 riffSizeAt_ = 0, totalFramesAt_ = 0, lengthAt_ = 0, moviSizeAt_ = 0;
    // Positions of the fields that depend on the rate and the largest picture (in place).
    qint64 microSecPerFrameAt_ = 0, maxBytesPerSecAt_ = 0, avihBufferAt_ = 0, strhScaleAt_ = 0,
           strhBufferAt_ = 0;
    // In place: the file's own descriptor (fd_ too while open), name, hash and error.
    bool inPlace_ = false;
    QString path_;
    QString sha256_;
    QString error_;
};
