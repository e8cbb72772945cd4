// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <functional>
#include <mutex>

// The outcome of a call's recording that its video source wrote to a file as the pictures came (a camera's
// compressed stream): known once the file is finished, on the thread that finished it. Whoever hands the
// recording on subscribes with Then. Thread-safe.
class TWrittenRecording
{
public:
    using ResultFn = std::function<void(bool saved, const QString& text, const QString& sha256)>;

    // The file is finished: true, the file and its SHA-256, or false and what went wrong. Only the first
    // call counts.
    void Set(bool saved, const QString& text, const QString& sha256)
    {
        ResultFn fn;
        {
            std::lock_guard lock(mutex_);
            if (known_)
                return;
            known_ = true;
            saved_ = saved;
            text_ = text;
            sha256_ = sha256;
            fn = std::move(then_);
        }
        if (fn)
            fn(saved, text, sha256);
    }

    // fn gets the outcome once: at once on this thread when it is known, otherwise on the thread of Set.
    void Then(ResultFn fn)
    {
        {
            std::lock_guard lock(mutex_);
            if (!known_) {
                then_ = std::move(fn);
                return;
            }
        }
        if (fn)
            fn(saved_, text_, sha256_);
    }

private:
    std::mutex mutex_;
    bool known_ = false;
    bool saved_ = false;
    QString text_;
    QString sha256_;
    ResultFn then_;
};
