// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A worker's stop request that the worker can also sleep on: setting it wakes the sleeper at once, so a
// pause of seconds needs no wake-ups in between and still ends the moment the panel stops the worker.
class StopFlag
{
public:
    StopFlag& operator=(bool value)
    {
        {
            std::lock_guard lock(mutex_);
            flag_.store(value);
        }
        changed_.notify_all();
        return *this;
    }
    bool load() const { return flag_.load(); }
    // For waits that poll the flag themselves (an echo that is under way).
    const std::atomic<bool>* atomic() const { return &flag_; }

    // Waits up to ms; true when the flag is set (before or meanwhile).
    bool WaitFor(int ms)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return flag_.load(); });
    }

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};
