// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

// What wakes a timer's thread at a due time, for the timers of platform/qt:
// the kernel's timer (a timerfd on absolute CLOCK_MONOTONIC time, which
// keeps a period itself and counts the expiries not yet read), or the
// toolkit's where that is not to be had.
namespace tolvane::qt::detail {

class WakeUp {
public:
    // kernel: the kernel's timer where it can be had; expired runs on each
    // expiry, on the thread that made the wake-up.
    WakeUp(bool kernel, std::function<void()> expired);
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    bool Kernel() const { return fd_ >= 0; }
    // Wakes at dueNs (steady clock ns), and, with the kernel's timer, every
    // periodNs after it (0: once). The toolkit's timer counts whole ms,
    // rounded up: never early.
    void At(std::int64_t dueNs, std::int64_t periodNs = 0);
    // Sets the timer off.
    void Off();
    // On an expiry: false when the kernel's timer had nothing to read (it
    // was set again after the loop saw it expire).
    bool Take();

private:
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> toolkit_;
};

}  // namespace tolvane::qt::detail
