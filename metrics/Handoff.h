// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "metrics/Metrics.h"

// A reload asked for on one thread and done on another, between that
// thread's own tasks, with its outcome handed back: POST /-/reload on a
// server's thread, done by the probe's main thread as it does a SIGHUP.
// Asks that come while a reload is waiting share it.
namespace tolvane {

class ReloadHandoff {
public:
    // `wake` makes the doing thread come round to Serve soon (it is called
    // on the asking thread).
    explicit ReloadHandoff(std::function<void()> wake) : wake_(std::move(wake)) {}
    ~ReloadHandoff() { Close(); }
    ReloadHandoff(const ReloadHandoff&) = delete;
    ReloadHandoff& operator=(const ReloadHandoff&) = delete;

    // On the asking thread: the outcome of a reload begun after this call,
    // or none when it has not come within the time given or the handoff closed.
    std::optional<ReloadOutcome> Ask(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (closed_) return std::nullopt;
        const std::uint64_t ticket = ++asked_;
        lock.unlock();
        wake_();
        lock.lock();
        if (!done_.wait_for(lock, timeout, [&] { return closed_ || served_ >= ticket; })) return std::nullopt;
        if (served_ < ticket) return std::nullopt;
        return outcome_;
    }

    // On the doing thread: whether a reload is asked for.
    bool Asked() const {
        std::lock_guard lock(mutex_);
        return asked_ > served_;
    }
    // On the doing thread: if asked, does the reload once for every ask so
    // far and hands each its outcome.
    void Serve(const std::function<ReloadOutcome()>& reload) {
        std::uint64_t upTo;
        {
            std::lock_guard lock(mutex_);
            if (asked_ == served_) return;
            upTo = asked_;
        }
        ReloadOutcome outcome = reload();
        std::lock_guard lock(mutex_);
        outcome_ = std::move(outcome);
        served_ = upTo;
        done_.notify_all();
    }

    // Every ask waiting, and every later one, returns with no outcome.
    void Close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        done_.notify_all();
    }

private:
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::uint64_t asked_ = 0, served_ = 0;
    ReloadOutcome outcome_;
    bool closed_ = false;
};

}  // namespace tolvane
