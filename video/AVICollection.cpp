// SPDX-License-Identifier: GPL-3.0-or-later
#include "video/AVICollection.h"

#include <chrono>

void TAVICollection::Append(const QByteArray& picture, qint64 arrivalUs)
{
    AVIStream.push_back(picture);
    ArrivalUs.push_back(arrivalUs);
    Count = int(AVIStream.size());
}

qint64 TFrameRecorder::NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TFrameRecorder::Begin(int countCap)
{
    // The old pictures are released outside the lock; a writer holding copies keeps them alive.
    TAVICollection old;
    std::lock_guard lock(mutex_);
    std::swap(old, collection_);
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
    if (bytes_ + picture.size() > ByteBudget) {
        if (overBudget_)
            return OfferResult::NotKept;
        overBudget_ = true;
        return OfferResult::BudgetReached;
    }
    bytes_ += picture.size();
    collection_.Append(picture, arrivalUs);
    if (countCap_ > 0 && collection_.Count >= countCap_)
        full_ = true;
    return OfferResult::Kept;
}

std::optional<TAVICollection> TFrameRecorder::Take()
{
    std::lock_guard lock(mutex_);
    if (!record_ || collection_.Count <= 0)
        return std::nullopt;
    record_ = false;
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
    return collection_.Count;
}
