// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

// What wakes a timer's thread at a due time, for the timers of platform/qt:
// on a thread run by EpollDispatcher and where asked for, the loop's own
// deadline, to the nanosecond and for the cost of a change in its heap; else
// the kernel's timer (a timerfd on absolute CLOCK_MONOTONIC time, which keeps a period
// itself and counts the expiries not yet read), or the toolkit's where that
// is not to be had.
namespace tolvane::qt {
class EpollDispatcher;
}

namespace tolvane::qt::detail {

class WakeUp {
public:
    // kernel: the kernel's timer where it can be had; loop: the event loop's
    // deadline where the loop is EpollDispatcher, before either. expired
    // runs on each expiry, on the thread that made the wake-up.
    WakeUp(bool kernel, std::function<void()> expired, bool loop = false);
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    // Whether the kernel's timer keeps the schedule, its period included.
    bool Kernel() const { return fd_ >= 0; }
    // Wakes at dueNs (steady clock ns), and, with the kernel's timer, every
    // periodNs after it (0: once). The toolkit's timer counts whole ms,
    // rounded up: never early. The event loop's deadline wakes once.
    void At(std::int64_t dueNs, std::int64_t periodNs = 0);
    // Sets the timer off.
    void Off();
    // On an expiry: false when the kernel's timer had nothing to read (it
    // was set again after the loop saw it expire).
    bool Take();

private:
    int fd_ = -1;
    QPointer<EpollDispatcher> loop_;
    std::uint32_t deadline_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> toolkit_;
};

}  // namespace tolvane::qt::detail
