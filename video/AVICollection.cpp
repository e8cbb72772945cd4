#include "video/AVICollection.h"

void TFrameRecorder::Begin()
{
    // The old pictures are released outside the lock; a writer holding copies keeps them alive.
    TAVICollection old;
    std::lock_guard lock(mutex_);
    std::swap(old, collection_);
    full_ = false;
    overBudget_ = false;
    bytes_ = 0;
    record_ = true;
}

TFrameRecorder::OfferResult TFrameRecorder::Offer(const QByteArray& picture)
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
    collection_.AVIStream[collection_.Count] = picture;
    ++collection_.Count;
    if (collection_.Count == TAVICollection::Capacity)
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
