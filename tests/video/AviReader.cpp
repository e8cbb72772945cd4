// SPDX-License-Identifier: GPL-3.0-or-later
#include "AviReader.h"

#include <QFile>
#include <QProcess>

#include <cstring>

namespace videotest {

namespace {

// Reads little-endian integers and four-byte tags from a byte array, moving its read position
// forward past each value it returns.
class Cursor
{
public:
    explicit Cursor(const QByteArray& b, qint64 at = 0) : bytes_(b), at_(at) {}
    // Builds the value from the lowest byte up. For example, bytes 10 00 00 00 give 16.
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(std::uint8_t(bytes_[at_ + i])) << (8 * i);
        at_ += 4;
        return v;
    }
    std::uint16_t u16()
    {
        const std::uint16_t v =
            std::uint16_t(std::uint8_t(bytes_[at_]) | (std::uint8_t(bytes_[at_ + 1]) << 8));
        at_ += 2;
        return v;
    }
    QByteArray tag()
    {
        const QByteArray t = bytes_.mid(at_, 4);
        at_ += 4;
        return t;
    }

private:
    // A reference, not a copy: a Cursor must not outlive the array it was built on.
    const QByteArray& bytes_;
    qint64 at_;
};

// Reads a single 32-bit value at a fixed offset without keeping a cursor.
std::uint32_t U32At(const QByteArray& b, qint64 at)
{
    return Cursor(b, at).u32();
}

} // namespace

// A chunk's data starts after its 8-byte header (4-byte id, then 4-byte size), so the picture is
// the size bytes that follow. For example, a chunk at offset 100 with size 50 yields bytes 108 to
// 157.
QByteArray AviFile::frame(int position) const
{
    const Chunk& c = movi.at(position);
    return bytes.mid(c.offset + 8, c.size);
}

// Reads the whole file, then walks it. The first structural problem sets error and returns what
// was parsed up to that point.
AviFile ReadAvi(const QString& path)
{
    AviFile avi;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        avi.error = "cannot open";
        return avi;
    }
    avi.bytes = f.readAll();
    const QByteArray& b = avi.bytes;
    if (b.size() < 12 || b.left(4) != "RIFF" || b.mid(8, 4) != "AVI ") {
        avi.error = "no RIFF AVI header";
        return avi;
    }
    // The RIFF size counts everything after its own 8-byte header, so a 1000-byte file must
    // declare 992.
    if (U32At(b, 4) != std::uint32_t(b.size() - 8)) {
        avi.error = "RIFF size differs from the file size";
        return avi;
    }
    // Top level.
    for (qint64 at = 12; at < b.size();) {
        if (at + 8 > b.size()) {
            avi.error = "chunk header cut off";
            return avi;
        }
        const QByteArray id = b.mid(at, 4);
        const std::uint32_t size = U32At(b, at + 4);
        // Chunk data is padded to an even length, so a chunk of size 5 ends 14 bytes after its
        // header start rather than 13.
        const qint64 end = at + 8 + size + (size & 1);
        if (end > b.size()) {
            avi.error = "chunk " + id + " runs past the end";
            return avi;
        }
        if (id == "LIST") {
            const QByteArray kind = b.mid(at + 8, 4);
            avi.topLevel << "LIST:" + kind;
            if (kind == "hdrl") {
                // List items start after the 4-byte list kind at at + 8 and run to the end of the
                // list's declared size, not its padded end.
                for (qint64 in = at + 12; in < at + 8 + size;) {
                    const QByteArray cid = b.mid(in, 4);
                    const std::uint32_t csize = U32At(b, in + 4);
                    if (in + 8 + csize > at + 8 + size) {
                        avi.error = "hdrl item runs past its list";
                        return avi;
                    }
                    if (cid == "avih") {
                        Cursor c(b, in + 8);
                        // A braced list is evaluated left to right, so the ten u32 reads fill the
                        // fields in file order.
                        avi.avih = {c.u32(), c.u32(), c.u32(), c.u32(), c.u32(),
                                    c.u32(), c.u32(), c.u32(), c.u32(), c.u32()};
                    } else if (cid == "LIST" && b.mid(in + 8, 4) == "strl") {
                        // Each strl list writes into the same strh, strf and strn fields, so with
                        // several streams the values of the last one remain.
                        for (qint64 s = in + 12; s < in + 8 + csize;) {
                            const QByteArray sid = b.mid(s, 4);
                            const std::uint32_t ssize = U32At(b, s + 4);
                            avi.strlItems << sid;
                            Cursor c(b, s + 8);
                            if (sid == "strh") {
                                auto& h = avi.strh;
                                h.type = c.tag();
                                h.handler = c.tag();
                                h.flags = c.u32();
                                h.priority = c.u16();
                                h.language = c.u16();
                                h.initialFrames = c.u32();
                                h.scale = c.u32();
                                h.rate = c.u32();
                                h.start = c.u32();
                                h.length = c.u32();
                                h.suggestedBufferSize = c.u32();
                                h.quality = c.u32();
                                h.sampleSize = c.u32();
                                // The frame rectangle is stored as unsigned 16-bit words and
                                // reinterpreted as signed.
                                h.left = std::int16_t(c.u16());
                                h.top = std::int16_t(c.u16());
                                h.right = std::int16_t(c.u16());
                                h.bottom = std::int16_t(c.u16());
                            } else if (sid == "strf") {
                                avi.strfChunkSize = ssize;
                                auto& h = avi.strf;
                                h.size = c.u32();
                                h.width = std::int32_t(c.u32());
                                h.height = std::int32_t(c.u32());
                                h.planes = c.u16();
                                h.bitCount = c.u16();
                                h.compression = c.u32();
                                h.sizeImage = c.u32();
                                h.xPelsPerMeter = std::int32_t(c.u32());
                                h.yPelsPerMeter = std::int32_t(c.u32());
                                h.clrUsed = c.u32();
                                h.clrImportant = c.u32();
                            } else if (sid == "strn") {
                                // Taken raw, so any terminating zero stays in the data.
                                avi.strn = b.mid(s + 8, ssize);
                            }
                            s += 8 + ssize + (ssize & 1);
                        }
                    }
                    in += 8 + csize + (csize & 1);
                }
            } else if (kind == "movi") {
                // Records where the 'movi' kind tag lies, which is 8 bytes into the list, not the
                // list's own header.
                avi.moviTag = at + 8;
                for (qint64 in = at + 12; in < at + 8 + size;) {
                    const std::uint32_t csize = U32At(b, in + 4);
                    if (in + 8 + csize > at + 8 + size) {
                        avi.error = "movi chunk runs past its list";
                        return avi;
                    }
                    // Keeps the header offset, not the data offset; frame() adds the 8 bytes back.
                    avi.movi << AviFile::Chunk{b.mid(in, 4), in, csize};
                    in += 8 + csize + (csize & 1);
                }
            }
        } else {
            avi.topLevel << id;
            if (id == "idx1") {
                Cursor c(b, at + 8);
                // Each index entry is 16 bytes (id, flags, offset, size). Any trailing bytes fewer
                // than 16 are ignored, and the braced list again reads the fields in order.
                for (std::uint32_t n = 0; n < size / 16; ++n)
                    avi.idx1 << AviFile::IndexEntry{c.tag(), c.u32(), c.u32(), c.u32()};
            }
        }
        // Continues from the padded end computed above, so odd-sized chunks do not shift the walk.
        at = end;
    }
    return avi;
}

QMap<QString, QString> Probe(const QString& path)
{
    // Asks ffprobe to decode the first video stream fully (-count_frames), so nb_read_frames
    // reports how many frames actually decode, not what the headers claim.
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=codec_name,codec_tag_string,pix_fmt,width,height,r_frame_rate,avg_frame_rate,"
                        "nb_frames,nb_read_frames,duration",
                        "-of", "default=noprint_wrappers=1", path});
    QMap<QString, QString> result;
    // A timeout after 60 s, a crash or a nonzero exit all give an empty map.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return result;
    // Output is one key=value per line. Lines without a key before '=' are skipped, and values are
    // trimmed of surrounding whitespace.
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            result.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)).trimmed());
    }
    return result;
}

} // namespace videotest
