// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/AviRecordingFile.h"

#include "base/SafeFile.h"
#include "base/WorkerThreads.h"
#include "video/AVICreator.h"
#include "video/MjpegParser.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Monotonic microseconds, used to space the checkpoints.
qint64 SteadyUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TAviRecordingFile::TAviRecordingFile(TRecordingPlan plan)
    : plan_(std::move(plan)), ticket_(TAVICreator::EnterLogGate())
{
}

std::shared_ptr<TAviRecordingFile> TAviRecordingFile::Start(TRecordingPlan plan)
{
    std::shared_ptr<TAviRecordingFile> self(new TAviRecordingFile(std::move(plan)));
    // The thread holds a strong reference until run returns. The stop callback holds only a weak
    // one, so it never keeps the object alive, and it does nothing once the object is gone.
    StartWorkerThread([self] { self->run(); },
                      [weak = std::weak_ptr(self)] {
                          if (auto s = weak.lock())
                              s->stop();
                      },
                      "avi");
    return self;
}

void TAviRecordingFile::log(const QString& line) const
{
    TAVICreator::ThroughLogGate(ticket_, [&] {
        if (plan_.log)
            plan_.log(line);
    });
}

// Pictures are refused once taking has ended, or after Finish or stop. The queue is bounded by
// both the number of pictures and their bytes.
bool TAviRecordingFile::Offer(const QByteArray& pictureWithTrailer, qint64 arrivalUs)
{
    bool dropped = false;
    bool sayDrop = false;
    {
        std::lock_guard lock(mutex_);
        if (!taking_ || finishing_ || stopped_)
            return false;
        if (int(queue_.size()) >= kQueuePictures || queuedBytes_ + pictureWithTrailer.size() > kQueueBytes) {
            dropped = true;
            // A drop is logged only the first time in a recording; dropSaid_ is never cleared, and
            // the log call is made outside the lock.
            sayDrop = !dropSaid_;
            dropSaid_ = true;
        } else {
            queue_.push_back({pictureWithTrailer, arrivalUs});
            queuedBytes_ += pictureWithTrailer.size();
            ++taken_;
        }
    }
    if (dropped) {
        if (sayDrop)
            log(QStringLiteral(
                "AVICompressor: the disk does not keep up with the recording: pictures are left "
                "out while the queue to the disk is full"));
        return false;
    }
    wake_.notify_one();
    return true;
}

void TAviRecordingFile::Finish(ResultFn result)
{
    {
        std::lock_guard lock(mutex_);
        // Only the first call counts; the result callback of a later call is discarded.
        if (finishing_)
            return;
        finishing_ = true;
        result_ = std::move(result);
    }
    wake_.notify_one();
}

void TAviRecordingFile::stop()
{
    {
        std::lock_guard lock(mutex_);
        // run sees this at its next wake-up and leaves without writing what is still queued.
        stopped_ = true;
    }
    wake_.notify_one();
}

int TAviRecordingFile::Count() const
{
    std::lock_guard lock(mutex_);
    return taken_;
}

QString TAviRecordingFile::Path() const
{
    std::lock_guard lock(mutex_);
    return path_;
}

bool TAviRecordingFile::Taking() const
{
    std::lock_guard lock(mutex_);
    return taking_ && !finishing_ && !stopped_;
}

void TAviRecordingFile::endTaking(const QString& line)
{
    {
        std::lock_guard lock(mutex_);
        // Only the first end is logged. Clearing the queue discards pictures not yet taken by run,
        // and Offer refuses any later ones.
        if (!taking_)
            return;
        taking_ = false;
        queue_.clear();
        queuedBytes_ = 0;
    }
    log(line);
}

void TAviRecordingFile::run()
{
    log(QStringLiteral("AVICompressor: start thread"));
    // Under the free-room floor the recording is refused, so the disk keeps room for what matters more.
    if (const QString shortage = FreeRoomShortage(plan_.directory); !shortage.isEmpty()) {
        // failed_ keeps anything from being written, yet the loop still runs until Finish or stop,
        // so the outcome is reported.
        failed_ = true;
        error_ = plan_.directory + QStringLiteral(": ") + shortage;
        endTaking(QStringLiteral("AVICompressor: ERROR unable to write the AVI file to \"") +
                  plan_.directory + QStringLiteral("\": ") + shortage);
    }
    lastCheckpointUs_ = SteadyUs();
    for (;;) {
        std::deque<Picture> batch;
        bool finishing = false;
        {
            std::unique_lock lock(mutex_);
            // The 250 ms timeout wakes the loop even without pictures, so checkpoints and the
            // free-room check keep their pace.
            wake_.wait_for(lock, std::chrono::milliseconds(250),
                           [&] { return !queue_.empty() || finishing_ || stopped_; });
            if (stopped_)
                break;
            // The whole queue is taken under the lock and written outside it, so Offer never waits
            // on the disk.
            std::swap(batch, queue_);
            queuedBytes_ = 0;
            finishing = finishing_;
        }
        for (const Picture& picture : batch)
            writePicture(picture);
        batch.clear();
        if (file_ && !failed_ && SteadyUs() - lastCheckpointUs_ >= kCheckpointUs)
            checkpoint(true);
        // Finish refuses further pictures, so once it is seen the batch taken after it was the last.
        if (finishing)
            break;
    }
    complete();
}

void TAviRecordingFile::writePicture(const Picture& picture)
{
    if (failed_)
        return;
    // The stream trailer is cut off; data shorter than the trailer gives an empty view, which
    // JpegPictureSize rejects.
    const QByteArrayView jpeg =
        QByteArrayView(picture.data)
            .first(std::max<qsizetype>(0, picture.data.size() - TMjpegParser::TrailerLength));
    const std::optional<QSize> size = TAVICreator::JpegPictureSize(jpeg);
    if (!size) {
        log(QStringLiteral("AVICompressor: ERROR corrupted JPEG stream number of %1")
                .arg(file_ ? file_->Frames() : 0));
        return;
    }
    if (file_ && *size != size_) {
        log(QStringLiteral("AVICompressor: ERROR picture number %1 is %2 x %3, not %4 x %5: left out")
                .arg(file_->Frames())
                .arg(size->width())
                .arg(size->height())
                .arg(size_.width())
                .arg(size_.height()));
        return;
    }
    // The limit counts from the first written picture: limitMs 600000 ends the recording at the
    // first picture arriving 600 s or more after it.
    if (file_ && plan_.limitMs > 0 && picture.arrivalUs - firstUs_ >= plan_.limitMs * 1000) {
        checkpoint(false);
        endTaking(QStringLiteral("AVICompressor: the recording reached its time limit (%1 min): the rest of "
                                 "the call is not recorded")
                      .arg(double(plan_.limitMs) / 60000.0));
        return;
    }
    if (!file_) {
        TAviFileWriter::Format format;
        format.codec = "MJPG";
        format.width = size->width();
        format.height = size->height();
        // 1000 / 1000 is one frame a second until the first checkpoint writes the measured rate.
        format.rate = 1000;
        format.scale = 1000;
        format.largestFrame = std::uint32_t(jpeg.size());
        auto file = std::make_unique<TAviFileWriter>(format, TAviFileWriter::InPlace{});
        const QString wanted = TAVICreator::FileNameFor(plan_.directory, plan_.guardName, plan_.startedAt);
        if (file->Create(wanted) != 0) {
            failed_ = true;
            error_ = file->ErrorText();
            endTaking(QStringLiteral("AVICompressor: ERROR unable to create the AVI file \"") + wanted +
                      QStringLiteral("\": ") + error_);
            return;
        }
        // The claim lets writers that test IsFileNameClaimed avoid this name while the recording
        // runs.
        TAVICreator::ClaimFileName(file->FinalPath());
        {
            // Path() reads path_ from other threads, so it is set under the lock.
            std::lock_guard lock(mutex_);
            path_ = file->FinalPath();
        }
        file_ = std::move(file);
        size_ = *size;
        firstUs_ = picture.arrivalUs;
    }
    if (file_->WriteCompressed(jpeg.data(), std::uint32_t(jpeg.size())) != 0) {
        // A refusal that this size test explains is taken as the RIFF size limit of writeChunk,
        // not a disk error; the file is then kept and completed.
        if (file_->Size() + 8 + jpeg.size() + 16 * qint64(file_->Frames() + 2) > 0xFFFFFFFFll) {
            checkpoint(false);
            endTaking(
                QStringLiteral("AVICompressor: the recording file has reached the 4 GiB an AVI file can "
                               "hold: the rest of the call is not recorded"));
            return;
        }
        // The disk refused the picture (full, failing): the recording ends here, and the file is completed
        // at the call's end with the pictures written before (what the disk took of this one is cut off).
        const QString error =
            QStringLiteral("write to ") + path_ + QStringLiteral(": ") + qt_error_string(errno);
        checkpoint(false);
        endTaking(
            QStringLiteral("AVICompressor: ERROR unable to write Bitmap[%1] to the Stream, the recording "
                           "ends here: ")
                .arg(file_->Frames()) +
            error);
        return;
    }
    // Only written pictures move lastUs_ and largest_, so the rate and buffer size describe the
    // file's contents.
    lastUs_ = picture.arrivalUs;
    largest_ = std::max(largest_, std::uint32_t(jpeg.size()));
}

void TAviRecordingFile::checkpoint(bool checkRoom)
{
    // The timer restarts even when there is nothing to checkpoint.
    lastCheckpointUs_ = SteadyUs();
    if (!file_ || failed_)
        return;
    const qint64 spanUs = lastUs_ - firstUs_;
    const int frames = file_->Frames();
    constexpr std::uint32_t scale = 1000;
    // (count - 1) pictures over the time from the first to the last, as TAVICreator::MeasuredRate.
    const double rate = frames < 2   ? double(scale)
                        : spanUs > 0 ? double(frames - 1) * 1e6 * scale / double(spanUs)
                                     : 1000.0 * scale;
    if (file_->Checkpoint(std::uint32_t(std::clamp(std::llround(rate), 1ll, 1000ll * scale)), scale,
                          largest_) != 0) {
        // failed_ makes complete abandon the file rather than finish it.
        failed_ = true;
        error_ = file_->ErrorText();
        endTaking(QStringLiteral("AVICompressor: ERROR unable to complete the AVI file: ") + error_);
        return;
    }
    if (!checkRoom)
        return;
    // Short of room, taking stops but the file is kept and finished at the call's end.
    if (const QString shortage = FreeRoomShortage(plan_.directory); !shortage.isEmpty())
        endTaking(QStringLiteral("AVICompressor: the recording stops: ") + shortage +
                  QStringLiteral(" in \"") + plan_.directory +
                  QStringLiteral("\"; the file keeps what was recorded"));
}

void TAviRecordingFile::complete()
{
    bool stopped = false;
    int taken = 0;
    ResultFn result;
    {
        std::lock_guard lock(mutex_);
        taking_ = false;
        stopped = stopped_;
        taken = taken_;
        // The callback is copied under the lock and called outside it.
        result = result_;
    }
    bool saved = false;
    QString text;
    if (!file_ && !failed_ && taken == 0) {
        // Nothing came during the call (no pictures, or none of JPEG): no file, nothing to say.
        text = QStringLiteral("no picture was recorded");
    } else if (stopped) {
        // The program is closing before the call ended: the file keeps what its last checkpoint describes.
        if (file_ && !failed_)
            checkpoint(false);
        text = QStringLiteral("the program closed before the file was complete");
        if (file_) {
            file_->Abandon();
            log(QStringLiteral("AVICompressor: ERROR the program is closing, the recording is left without "
                               "its index: ") +
                path_);
        }
    } else if (failed_) {
        if (file_)
            file_->Abandon();
        text = error_;
    } else if (!file_) {
        text = QStringLiteral("no whole JPEG picture in the recording");
        log(QStringLiteral("AVICompressor: ERROR no whole JPEG picture in the recording"));
    } else {
        // The final checkpoint brings the rate and largest picture up to date before Finish. A
        // checkpoint failure sets failed_, and error_ then becomes the reported text.
        checkpoint(false);
        if (file_->Finish() != 0 || failed_) {
            text = failed_ ? error_ : file_->ErrorText();
            log(QStringLiteral("AVICompressor: ERROR unable to complete the AVI file: ") + text);
        } else {
            saved = true;
            text = file_->FinalPath();
            log(QStringLiteral("Save AVI to ") + text);
        }
    }
    // The name claim is released in every case where a file was created.
    if (file_)
        TAVICreator::ReleaseFileName(file_->FinalPath());
    const QString sha256 = saved ? file_->Sha256() : QString();
    // The result runs through the gate before the last log line, matching FinishAll's wait for
    // that line.
    if (result)
        TAVICreator::ThroughLogGate(ticket_, [&] { result(saved, text, sha256); });
    log(QStringLiteral("AVICompressor: stop thread"));
}
