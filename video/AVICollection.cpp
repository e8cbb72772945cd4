// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/AVICollection.h"

#include "video/AviRecordingFile.h"

#include <chrono>
#include <utility>

void TAVICollection::Append(const QByteArray& picture, qint64 arrivalUs)
{
    // Each picture and its arrival time are pushed together, so index k of AVIStream and of
    // ArrivalUs describe the same picture. Count is reset to the vector size after every append.
    AVIStream.push_back(picture);
    ArrivalUs.push_back(arrivalUs);
    Count = int(AVIStream.size());
}

qint64 TFrameRecorder::NowUs()
{
    // steady_clock never goes backwards, so the difference of two values is a real interval even
    // if the wall clock is changed. Its epoch is unspecified, so only differences carry meaning.
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TFrameRecorder::~TFrameRecorder()
{
    // No taker can finish the file once the recorder is gone, so it is finished here.
    if (file_)
        file_->Finish({});
}

void TFrameRecorder::BeginToFile(std::shared_ptr<TAviRecordingFile> file)
{
    // Begin(0) finishes any running recording, with no count cap. Taking the lock again,
    // collection_ is emptied once more because an Offer between the two locks may already have
    // kept a picture in it.
    Begin(0);
    std::lock_guard lock(mutex_);
    collection_ = TAVICollection{};
    file_ = std::move(file);
}

std::shared_ptr<TAviRecordingFile> TFrameRecorder::TakeFile()
{
    std::lock_guard lock(mutex_);
    // For a collection recording, or with no recording, nothing changes and null is returned.
    if (!record_ || !file_)
        return nullptr;
    record_ = false;
    // exchange leaves file_ null, so neither a later Begin nor the destructor finishes the
    // handed-out file.
    return std::exchange(file_, nullptr);
}

void TFrameRecorder::Begin(int countCap)
{
    // The old pictures are released outside the lock; a writer holding copies keeps them alive.
    TAVICollection old;
    std::shared_ptr<TAviRecordingFile> oldFile;
    std::lock_guard lock(mutex_);
    std::swap(old, collection_);
    std::swap(oldFile, file_);
    if (oldFile)
        oldFile->Finish({});
    // Only the default cap reserves room. A cap of 0 (no count limit, or BeginToFile) lets the
    // vector grow as needed.
    if (countCap == TAVICollection::Capacity)
        collection_.AVIStream.reserve(TAVICollection::Capacity);
    countCap_ = countCap;
    full_ = false;
    overBudget_ = false;
    bytes_ = 0;
    record_ = true;
}

TFrameRecorder::OfferResult TFrameRecorder::Offer(const QByteArray& picture)
{
    return Offer(picture, NowUs());
}

TFrameRecorder::OfferResult TFrameRecorder::Offer(const QByteArray& picture, qint64 arrivalUs)
{
    std::lock_guard lock(mutex_);
    if (!record_ || full_)
        return OfferResult::NotKept;
    // A file recording skips the byte budget and the count cap; the file's own Offer decides.
    if (file_)
        return file_->Offer(picture, arrivalUs) ? OfferResult::Kept : OfferResult::NotKept;
    if (bytes_ + picture.size() > ByteBudget) {
        // overBudget_ only silences repeated BudgetReached results. A later, smaller picture that
        // still fits within the budget is kept.
        if (overBudget_)
            return OfferResult::NotKept;
        overBudget_ = true;
        return OfferResult::BudgetReached;
    }
    bytes_ += picture.size();
    collection_.Append(picture, arrivalUs);
    // Example with a cap of 100: the 100th picture is kept and sets full_, and the 101st returns
    // NotKept until the next Begin.
    if (countCap_ > 0 && collection_.Count >= countCap_)
        full_ = true;
    return OfferResult::Kept;
}

std::optional<TAVICollection> TFrameRecorder::Take()
{
    std::lock_guard lock(mutex_);
    if (!record_ || file_ || collection_.Count <= 0)
        return std::nullopt;
    record_ = false;
    // The returned copy shares the picture buffers. collection_ keeps them as well until the next
    // Begin swaps it out.
    return collection_;
}

bool TFrameRecorder::AVIRecord() const
{
    std::lock_guard lock(mutex_);
    return record_;
}

bool TFrameRecorder::AVIFull() const
{
    std::lock_guard lock(mutex_);
    return full_;
}

int TFrameRecorder::Count() const
{
    std::lock_guard lock(mutex_);
    // During a file recording the count comes from the file, because collection_ stays empty.
    return file_ ? file_->Count() : collection_.Count;
}
