// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/AVICreator.h"

#include "base/SafeFile.h"
#include "base/Support.h"
#include "base/WorkerThreads.h"
#include "video/AviFile.h"
#include "video/JpegDecoder.h"
#include "video/MjpegParser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSize>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::mutex& NamesMutex()
{
    // A function-local static is built on first use, and its initialisation is thread-safe.
    static std::mutex m;
    return m;
}

// Names of the files that running writers of this process are writing (a name may be wanted by several
// writers at once: each file gets its own name when it is complete, see TSafeFile::Options::keepExisting).
QHash<QString, int>& NamesInUse()
{
    // Each name maps to the number of running writers that claimed it. An entry is present only
    // while that count is above 0.
    static QHash<QString, int> names;
    return names;
}

std::mutex& FileNameMutex()
{
    static std::mutex m;
    return m;
}

// Every writer thread is started, joined and counted under this group name.
constexpr std::string_view kWorkerGroup = "avi";

// Log lines of writers started up to silencedUpTo are dropped: FinishAll gave up on them, and the log
// sink they were given may be gone. Log lines go out under the mutex, so none is under way once FinishAll
// has returned.
struct LogGate
{
    std::mutex mutex;
    // started numbers the writers from 1 upward. silencedUpTo is the highest number whose log
    // lines are dropped; at 0, none are dropped.
    quint64 started = 0;
    quint64 silencedUpTo = 0;
};

LogGate& Gate()
{
    // Never destroyed: a writer left behind may still log while the process exits.
    static auto* g = new LogGate;
    return *g;
}

QString OpenErrorText(std::uint32_t code)
{
    switch (code) {
    case TAviFileWriter::ErrMemory:
        return QStringLiteral("AVIERR_MEMORY");
    case TAviFileWriter::ErrFileOpen:
        return QStringLiteral("AVIERR_FILEOPEN");
    default:
        // Other codes are shown as their signed 32-bit value.
        return QString::number(qint32(code));
    }
}

} // namespace

void TAVICreator::ClaimFileName(const QString& name)
{
    std::lock_guard lock(NamesMutex());
    // operator[] inserts 0 for a new name, so the first claim makes the count 1. Each claim needs
    // exactly one ReleaseFileName.
    ++NamesInUse()[name];
}

void TAVICreator::ReleaseFileName(const QString& name)
{
    std::lock_guard lock(NamesMutex());
    // Once the count reaches 0 the entry is removed, and IsFileNameClaimed no longer finds the
    // name.
    if (--NamesInUse()[name] <= 0)
        NamesInUse().remove(name);
}

quint64 TAVICreator::EnterLogGate()
{
    LogGate& g = Gate();
    std::lock_guard lock(g.mutex);
    // Tickets start at 1. Ticket 0 is never handed out, and ThroughLogGate treats it as never
    // silenced.
    return ++g.started;
}

void TAVICreator::ThroughLogGate(quint64 ticket, const std::function<void()>& action)
{
    LogGate& g = Gate();
    std::lock_guard lock(g.mutex);
    // The action runs under the gate mutex, so it cannot overlap FinishAll's silencing. Example:
    // with silencedUpTo at 5, ticket 5 is dropped and ticket 6 still runs.
    if (ticket == 0 || ticket > g.silencedUpTo)
        action();
}

std::optional<QSize> TAVICreator::JpegPictureSize(QByteArrayView jpeg)
{
    const auto at = [&](qsizetype i) { return uchar(jpeg[i]); };
    // A picture must begin with the start-of-image marker FF D8; anything shorter than 4 bytes is
    // refused.
    if (jpeg.size() < 4 || at(0) != 0xFF || at(1) != 0xD8)
        return std::nullopt;
    qsizetype i = 2;
    // The bound i + 4 keeps the marker and its two length bytes inside the data.
    while (i + 4 <= jpeg.size()) {
        if (at(i) != 0xFF)
            return std::nullopt;
        const uchar marker = at(i + 1);
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        // These markers (start of image, TEM, restart 0 to 7) have no length field, so only their
        // two bytes are skipped.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) // end of picture or start of scan before a frame header
            return std::nullopt;
        // The big-endian length counts itself but not the marker. Example: FF E0 00 10 gives
        // length 16, so the next marker starts at i + 18.
        const qsizetype length = (qsizetype(at(i + 2)) << 8) | at(i + 3);
        if (length < 2 || i + 2 + length > jpeg.size())
            return std::nullopt;
        // Frame headers are C0 to CF, leaving out C4, C8 and CC, which are not frame headers.
        const bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            if (length < 8)
                return std::nullopt;
            // After the length comes one precision byte, then height and width. A length of at
            // least 8 keeps i + 8 inside the segment.
            const int height = (at(i + 5) << 8) | at(i + 6);
            const int width = (at(i + 7) << 8) | at(i + 8);
            if (width <= 0 || height <= 0)
                return std::nullopt;
            return QSize(width, height);
        }
        i += 2 + length;
    }
    return std::nullopt;
}

std::shared_ptr<TAVICreator> TAVICreator::Create()
{
    // The object is owned by a shared_ptr from the start, as Start needs for shared_from_this.
    return std::shared_ptr<TAVICreator>(new TAVICreator);
}

void TAVICreator::Start()
{
    {
        LogGate& g = Gate();
        std::lock_guard lock(g.mutex);
        // The ticket is drawn under the gate mutex, so log and report can compare it with
        // silencedUpTo.
        sequence_ = ++g.started;
    }
    // The thread holds the creator through self, so it lives until Execute returns. The stop
    // callable captures abandon_ rather than the creator, and writeFrames polls that flag before
    // each frame.
    StartWorkerThread([self = shared_from_this()] { self->Execute(); },
                      [abandon = abandon_] { abandon->store(true); }, kWorkerGroup);
}

void TAVICreator::FinishAll(int waitMs)
{
    // The workers first get waitMs to end on their own. StopAndJoinWorkers is tried next, and
    // writers are silenced only when both fail.
    if (JoinWorkers(kWorkerGroup, waitMs))
        return;
    if (StopAndJoinWorkers(kWorkerGroup))
        return;
    LogGate& g = Gate();
    std::lock_guard lock(g.mutex);
    // Every writer started so far is silenced; writers started after this still log.
    g.silencedUpTo = g.started;
}

int TAVICreator::Running()
{
    return RunningWorkerCount(kWorkerGroup);
}

QString TAVICreator::FileNameFor(const QString& directory, const QString& guardName, const QDateTime& when)
{
    QString name = FileNamePart(guardName.trimmed());
    // The name has one-second resolution, so two recordings in the same second get the same path,
    // which is why claims are counted.
    if (name.isEmpty())
        name = QStringLiteral("Guard");
    return directory + QLatin1Char('/') + name + QLatin1Char('_') +
           when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QStringLiteral(".AVI");
}

bool TAVICreator::IsFileNameClaimed(const QString& path)
{
    // Both sides are made absolute and cleaned, so a path containing "./" matches its plain form.
    // The comparison stays case-sensitive.
    const auto normal = [](const QString& p) { return QDir::cleanPath(QFileInfo(p).absoluteFilePath()); };
    const QString wanted = normal(path);
    std::lock_guard lock(NamesMutex());
    for (const QString& name : NamesInUse().keys()) {
        if (normal(name) == wanted)
            return true;
    }
    return false;
}

QString TAVICreator::FileName() const
{
    // The worker writes fTempFileName while other threads read it, so both sides take this mutex.
    std::lock_guard lock(FileNameMutex());
    return fTempFileName;
}

void TAVICreator::log(const QString& line) const
{
    LogGate& g = Gate();
    std::lock_guard lock(g.mutex);
    // A sequence_ of 0 means no ticket was drawn; such a creator is never silenced.
    if (LogEvent && (sequence_ == 0 || sequence_ > g.silencedUpTo))
        LogEvent(line);
}

void TAVICreator::report(bool saved, const QString& text, const QString& sha256) const
{
    LogGate& g = Gate();
    std::lock_guard lock(g.mutex);
    if (Result && (sequence_ == 0 || sequence_ > g.silencedUpTo))
        Result(saved,
               saved || !text.isEmpty() ? text
                                        : QStringLiteral("the file could not be written to ") + AVIDirectory,
               sha256);
}

void TAVICreator::Execute()
{
    log(QStringLiteral("AVICompressor: start thread"));
    const QString path = FileNameFor(AVIDirectory, GuardName, QDateTime::currentDateTime());
    // The claim is made before anything is written, so IsFileNameClaimed sees the path while the
    // file is under way. It is released after every outcome.
    ClaimFileName(path);
    {
        std::lock_guard lock(FileNameMutex());
        fTempFileName = path;
    }
    // A file of the same name (an earlier recording of the same second, of this program or another) is
    // kept: the new one takes the next free name when it is complete.
    TAviFileWriter file(fileFormat());
    std::uint32_t rc = 0;
    // Under the free-room floor the recording is refused, so the disk keeps room for what matters more.
    if (const QString shortage = FreeRoomShortage(AVIDirectory); !shortage.isEmpty()) {
        log(QStringLiteral("AVICompressor: ERROR unable to write the AVI file to \"") + AVIDirectory +
            QStringLiteral("\": ") + shortage);
        report(false, AVIDirectory + QStringLiteral(": ") + shortage);
    } else if (rc = file.Create(path); rc != 0) {
        log(QStringLiteral("AVICompressor: ERROR unable to create Temp AVI file. Location= \"") + path +
            QStringLiteral("\" Error= ") + OpenErrorText(rc));
        report(false, file.ErrorText());
    } else if (writeFrames(file)) {
        const QString saved = file.FinalPath();
        {
            std::lock_guard lock(FileNameMutex());
            // From here on FileName reports the saved file rather than the path being written.
            fTempFileName = saved;
        }
        log(QStringLiteral("Save AVI to ") + saved);
        report(true, saved, file.Sha256());
    } else {
        // writeError_ fills in when the writer has no error text, such as after a stop or when no
        // picture was whole.
        report(false, file.ErrorText().isEmpty() ? writeError_ : file.ErrorText());
    }
    ReleaseFileName(path);
    // The pictures were the last copy of the call's recording (megabytes each call). Freeing them here and
    // handing the freed pages back keeps a program that records all day from growing by allocator slack.
    AVICollection = TAVICollection{};
#ifdef __GLIBC__
    // malloc_trim(0) hands free heap pages back to the system; it exists only with glibc.
    malloc_trim(0);
#endif
    log(QStringLiteral("AVICompressor: stop thread"));
    finished_ = true;
}

TAVICreator::Rate TAVICreator::MeasuredRate(const std::vector<qint64>& arrivalUs)
{
    // The frame rate is rate / scale; a scale of 1000 keeps three decimals of frames per second.
    constexpr std::uint32_t scale = 1000;
    if (arrivalUs.size() < 2)
        return {scale, scale};
    const qint64 spanUs = arrivalUs.back() - arrivalUs.front();
    // rate = frames per second * scale = (count - 1) / (span in s) * scale
    const double rate =
        spanUs > 0 ? double(arrivalUs.size() - 1) * 1e6 * scale / double(spanUs) : 1000.0 * scale;
    return {std::uint32_t(std::clamp(std::llround(rate), 1ll, 1000ll * scale)), scale};
}

TAviFileWriter::Format TAVICreator::fileFormat()
{
    TAviFileWriter::Format format;
    kept_.clear();
    // Any other format keeps the default Format and leaves kept_ empty.
    if (RecordFormat != StationPicturesFormat)
        return format;
    format.codec = "MJPG";
    format.width = 0;
    format.height = 0;
    std::vector<qint64> arrivals;
    const int count = std::min<int>(AVICollection.Count, int(AVICollection.AVIStream.size()));
    for (int k = 0; k < count; ++k) {
        const QByteArray& buffer = AVICollection.AVIStream[size_t(k)];
        // The trailer is cut off. A buffer shorter than the trailer leaves an empty view, which
        // JpegPictureSize refuses.
        const QByteArrayView jpeg =
            QByteArrayView(buffer).first(std::max<qsizetype>(0, buffer.size() - TMjpegParser::TrailerLength));
        const std::optional<QSize> size = JpegPictureSize(jpeg);
        const bool first = format.width == 0;
        // A picture with no arrival time is left out as well, so arrivals stays in step with
        // kept_.
        if (!size || size_t(k) >= AVICollection.ArrivalUs.size()) {
            log(QStringLiteral("AVICompressor: ERROR corrupted JPEG stream number of %1").arg(k));
            continue;
        }
        // The first good picture fixes the frame size. Example: if it is 640 x 480, a later 320 x
        // 240 picture is left out.
        if (!first && *size != QSize(format.width, format.height)) {
            log(QStringLiteral("AVICompressor: ERROR picture number %1 is %2 x %3, not %4 x %5: left out")
                    .arg(k)
                    .arg(size->width())
                    .arg(size->height())
                    .arg(format.width)
                    .arg(format.height));
            continue;
        }
        if (first) {
            format.width = size->width();
            format.height = size->height();
        }
        // The stored size is the JPEG length without the trailer, and writeFrames writes exactly
        // that many bytes.
        kept_.push_back({k, std::uint32_t(jpeg.size())});
        arrivals.push_back(AVICollection.ArrivalUs[size_t(k)]);
        format.largestFrame = std::max(format.largestFrame, std::uint32_t(jpeg.size()));
    }
    // The rate is measured only over the kept pictures, so left-out pictures do not change the
    // timing.
    const Rate rate = MeasuredRate(arrivals);
    format.rate = rate.rate;
    format.scale = rate.scale;
    return format;
}

bool TAVICreator::writeFrames(TAviFileWriter& file)
{
    // Both formats go through one loop: the format only decides which positions are written and how.
    std::vector<int> positions;
    std::function<std::uint32_t(int position)> writePosition;
    TJpegDecoder decoder;
    std::vector<uchar> frame;
    if (RecordFormat == StationPicturesFormat) {
        if (kept_.empty()) {
            writeError_ = QStringLiteral("no whole JPEG picture in the recording");
            log(QStringLiteral("AVICompressor: ERROR no whole JPEG picture in the recording"));
            file.Abandon();
            return false;
        }
        for (const KeptPicture& picture : kept_)
            positions.push_back(picture.position);
        // k walks kept_ in step with positions, which was built from kept_ in the same order. The
        // lambda is mutable because k advances.
        writePosition = [this, &file, k = size_t(0)](int position) mutable {
            return file.WriteCompressed(AVICollection.AVIStream[size_t(position)].constData(),
                                        kept_[k++].size);
        };
    } else {
        // The classic format writes at most Capacity pictures; a negative Count gives none.
        const int count = std::clamp(AVICollection.Count, 0,
                                     std::min<int>(TAVICollection::Capacity, AVICollection.AVIStream.size()));
        for (int k = 0; k < count; ++k)
            positions.push_back(k);
        // Each decoded frame is 3 bytes per pixel, and the buffer is reused for every picture.
        frame.resize(size_t(FrameWidth) * FrameHeight * 3);
        writePosition = [this, &file, &decoder, &frame](int position) {
            if (decoder.DecodeBgrBottomUp(AVICollection.AVIStream[size_t(position)], FrameWidth, FrameHeight,
                                          frame.data()))
                return file.WriteFrame(frame.data());
            log(QStringLiteral("AVICompressor: ERROR corrupted JPEG stream number of %1").arg(position));
            // A corrupt picture becomes an empty frame rather than being skipped.
            return file.WriteEmpty();
        };
    }
    for (const int position : positions) {
        // The flag is checked before each frame, so a stop takes effect between writes and the
        // partial file is abandoned.
        if (abandon_->load()) {
            file.Abandon();
            log(QStringLiteral("AVICompressor: ERROR the program is closing, unfinished file removed"));
            writeError_ = QStringLiteral("the program closed before the file was complete");
            return false;
        }
        const std::uint32_t rc = writePosition(position);
        if (rc != 0) {
            writeError_ =
                QStringLiteral("write to ") + FileName() + QStringLiteral(": ") + qt_error_string(errno);
            // The file cannot take this frame; what was written is not a usable file, so it goes.
            log(QStringLiteral("AVICompressor: ERROR unable to write Bitmap[%1] to the Stream, Error= %2")
                    .arg(position)
                    .arg(qint32(rc)));
            file.Abandon();
            return false;
        }
    }
    const std::uint32_t rc = file.Finish();
    if (rc != 0) {
        log(QStringLiteral("AVICompressor: ERROR unable to complete the AVI file, Error= %1")
                .arg(qint32(rc)));
        // writeError_ is not set here. The report then uses the writer's error text, or the
        // generic directory message if that is empty too.
        return false;
    }
    return true;
}
