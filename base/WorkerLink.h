// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

// How a worker's thread reaches the object that started it. The owner makes one link (held through a
// std::shared_ptr that each worker's callbacks copy) and cuts it when it goes; from then on no report
// reaches it, and a report running at that moment ends before Cut() returns. With Kinds > 0 the link
// also tells the owner's current worker of each kind from ended or replaced ones: a worker adopted with
// Adopt() gets a generation, and its reports run only while that generation is still the current one of
// its kind.
//
// Reports run under the link's lock, on the worker's thread: they post to the owner's thread
// (QMetaObject::invokeMethod with the owner as context, so a report queued before the cut is dropped with
// the owner), or touch only what the owner shares under this lock. Cut, Adopt and Retire are the owner's,
// on its thread; never call them from inside a report.
template <typename Owner, std::size_t Kinds = 0> class WorkerLink
{
public:
    explicit WorkerLink(Owner* owner) : owner_(owner) {}
    WorkerLink(const WorkerLink&) = delete;
    WorkerLink& operator=(const WorkerLink&) = delete;

    // The owner is going: no report reaches it from now on.
    void Cut()
    {
        std::lock_guard lock(mutex_);
        owner_ = nullptr;
    }

    // Runs fn(owner) while the owner exists; false when the link is cut.
    template <typename Fn> bool withOwner(Fn&& fn)
    {
        std::lock_guard lock(mutex_);
        if (!owner_)
            return false;
        fn(owner_);
        return true;
    }

    // A new generation for a worker of this kind; reports of earlier ones are ignored from now on.
    // alsoLocked runs under the same lock (state the new worker's reports read).
    template <typename Fn> std::uint64_t Adopt(std::size_t kind, Fn&& alsoLocked)
    {
        std::lock_guard lock(mutex_);
        current_.at(kind) = ++next_;
        alsoLocked();
        return current_[kind];
    }
    std::uint64_t Adopt(std::size_t kind)
    {
        return Adopt(kind, [] {});
    }

    // Reports of the current worker of this kind are ignored from now on.
    void Retire(std::size_t kind)
    {
        std::lock_guard lock(mutex_);
        current_.at(kind) = 0;
    }

    // Runs fn(owner) while the owner exists and the worker of this generation is still its current one of
    // that kind; false otherwise.
    template <typename Fn> bool withCurrent(std::size_t kind, std::uint64_t generation, Fn&& fn)
    {
        std::lock_guard lock(mutex_);
        if (!owner_ || current_.at(kind) != generation)
            return false;
        fn(owner_);
        return true;
    }

private:
    std::mutex mutex_;
    Owner* owner_;
    std::array<std::uint64_t, Kinds> current_{};
    std::uint64_t next_ = 0;
};
