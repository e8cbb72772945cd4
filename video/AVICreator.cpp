#include "video/AVICreator.h"

#include "base/Support.h"
#include "base/WorkerThreads.h"
#include "video/AviFile.h"
#include "video/JpegDecoder.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

std::mutex& NamesMutex()
{
    static std::mutex m;
    return m;
}

// Files being written by running writers of this process. Two recordings of the same name that start in
// the same second would otherwise delete each other's file.
QSet<QString>& NamesInUse()
{
    static QSet<QString> names;
    return names;
}

QString ClaimFileName(const QString& wanted)
{
    std::lock_guard lock(NamesMutex());
    QString name = wanted;
    for (int n = 2; NamesInUse().contains(name); ++n)
        name = wanted.chopped(4) + QLatin1Char('_') + QString::number(n) + wanted.right(4);
    NamesInUse().insert(name);
    return name;
}

void ReleaseFileName(const QString& name)
{
    std::lock_guard lock(NamesMutex());
    NamesInUse().remove(name);
}

std::mutex& FileNameMutex()
{
    static std::mutex m;
    return m;
}

constexpr std::string_view kWorkerGroup = "avi";

// Log lines of writers started up to silencedUpTo are dropped: FinishAll gave up on them, and the log
// sink they were given may be gone. Log lines go out under the mutex, so none is under way once FinishAll
// has returned.
struct LogGate
{
    std::mutex mutex;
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
        return QString::number(qint32(code));
    }
}

} // namespace

std::shared_ptr<TAVICreator> TAVICreator::Create()
{
    return std::shared_ptr<TAVICreator>(new TAVICreator);
}

void TAVICreator::Start()
{
    {
        LogGate& g = Gate();
        std::lock_guard lock(g.mutex);
        sequence_ = ++g.started;
    }
    StartWorkerThread([self = shared_from_this()] { self->Execute(); },
                      [abandon = abandon_] { abandon->store(true); }, kWorkerGroup);
}

void TAVICreator::FinishAll(int waitMs)
{
    if (JoinWorkers(kWorkerGroup, waitMs))
        return;
    if (StopAndJoinWorkers(kWorkerGroup))
        return;
    LogGate& g = Gate();
    std::lock_guard lock(g.mutex);
    g.silencedUpTo = g.started;
}

int TAVICreator::Running()
{
    return RunningWorkerCount(kWorkerGroup);
}

QString TAVICreator::FileNameFor(const QString& directory, const QString& guardName, const QDateTime& when)
{
    QString name = FileNamePart(guardName.trimmed());
    if (name.isEmpty())
        name = QStringLiteral("Guard");
    return directory + QLatin1Char('/') + name + QLatin1Char('_') +
           when.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + QStringLiteral(".AVI");
}

QString TAVICreator::FileName() const
{
    std::lock_guard lock(FileNameMutex());
    return fTempFileName;
}

void TAVICreator::log(const QString& line) const
{
    LogGate& g = Gate();
    std::lock_guard lock(g.mutex);
    if (LogEvent && (sequence_ == 0 || sequence_ > g.silencedUpTo))
        LogEvent(line);
}

void TAVICreator::Execute()
{
    log(QStringLiteral("AVICompressor: start thread"));
    const QString path = ClaimFileName(FileNameFor(AVIDirectory, GuardName, QDateTime::currentDateTime()));
    {
        std::lock_guard lock(FileNameMutex());
        fTempFileName = path;
    }
    if (QFile::exists(path))
        QFile::remove(path);

    TAviFileWriter file;
    const QString partPath = path + QStringLiteral(".part");
    const std::uint32_t rc = file.Create(partPath);
    if (rc != 0) {
        log(QStringLiteral("AVICompressor: ERROR unable to create Temp AVI file. Location= \"") + path +
            QStringLiteral("\" Error= ") + OpenErrorText(rc));
    } else if (writeFrames(file)) {
        if (std::rename(QFile::encodeName(partPath).constData(), QFile::encodeName(path).constData()) == 0) {
            log(QStringLiteral("Save AVI to ") + path);
        } else {
            QFile::remove(partPath);
            log(QStringLiteral("AVICompressor: ERROR unable to complete the AVI file, Error= %1")
                    .arg(qint32(TAviFileWriter::ErrFileWrite)));
        }
    }
    ReleaseFileName(path);
    // The pictures were the last copy of the call's recording (megabytes each call). Freeing them here and
    // handing the freed pages back keeps a program that records all day from growing by allocator slack.
    AVICollection = TAVICollection{};
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    log(QStringLiteral("AVICompressor: stop thread"));
    finished_ = true;
}

bool TAVICreator::writeFrames(TAviFileWriter& file)
{
    TJpegDecoder decoder;
    std::vector<uchar> frame(size_t(FrameWidth) * FrameHeight * 3);
    const int count = std::clamp(AVICollection.Count, 0, TAVICollection::Capacity);
    for (int k = 0; k < count; ++k) {
        if (abandon_->load()) {
            file.Abandon();
            log(QStringLiteral("AVICompressor: ERROR the program is closing, unfinished file removed"));
            return false;
        }
        std::uint32_t rc;
        if (decoder.DecodeBgrBottomUp(AVICollection.AVIStream[k], FrameWidth, FrameHeight, frame.data())) {
            rc = file.WriteFrame(frame.data());
        } else {
            log(QStringLiteral("AVICompressor: ERROR corrupted JPEG stream number of %1").arg(k));
            rc = file.WriteEmpty();
        }
        if (rc != 0) {
            // The file cannot take this frame; what was written is not a usable file, so it goes.
            log(QStringLiteral("AVICompressor: ERROR unable to write Bitmap[%1] to the Stream, Error= %2")
                    .arg(k)
                    .arg(qint32(rc)));
            file.Abandon();
            return false;
        }
    }
    const std::uint32_t rc = file.Finish();
    if (rc != 0) {
        log(QStringLiteral("AVICompressor: ERROR unable to complete the AVI file, Error= %1")
                .arg(qint32(rc)));
        return false;
    }
    return true;
}
