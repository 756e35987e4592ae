#pragma once
#include <cstdint>
#include <functional>
#include <memory>

class QObject;
class QSocketNotifier;
class QTimer;

namespace tolvane::qt {

// Ticks on an absolute periodic schedule: the n-th tick falls due n periods
// after Start, however long the handlers take and however late the event
// loop wakes, so the period never drifts. Ticks that fall due while an
// earlier one has not been handled yet are merged into one.
//
// On Linux the schedule is kept with a timerfd that the event loop watches.
// A thread woken from idle runs some tens to hundreds of microseconds after
// its timer expires, and by a varying amount; so the timer is set to expire
// that much before the due time, learnt from the wake-ups seen so far, and
// the tick waits out the rest of the way on the clock. The toolkit's own
// timers wake up to a millisecond late and lose ticks at short periods.
// Elsewhere a precise toolkit timer stands in.
//
// A tick is handled after the work already queued: a reply that came in
// while the tick fell due is read before the tick looks for it, as timer
// messages come after all others on the platform this tool first ran on.
class PeriodicTicker {
public:
    explicit PeriodicTicker(std::function<void()> tick);
    ~PeriodicTicker();
    PeriodicTicker(const PeriodicTicker&) = delete;
    PeriodicTicker& operator=(const PeriodicTicker&) = delete;

    // (Re)starts the schedule: the first tick one period from now.
    void Start(int periodMs);
    void Stop();
    bool Active() const { return active_; }

    // How long before a due time the timer is set to expire, in ns.
    std::int64_t LeadNs() const { return lead_; }
    // Longest and shortest lead. The lead is also kept within a tenth of the
    // period, so that waiting it out costs little at short periods.
    static constexpr std::int64_t kMaxLeadNs = 500'000, kMinLeadNs = 20'000;

private:
    void Expired();
    void Deliver(std::uint64_t schedule);
    void Arm();
    std::int64_t LongestLead() const;

    std::function<void()> tick_;
    bool active_ = false;
    std::int64_t period_ = 0;  // ns
    std::int64_t due_ = 0;     // the next due time, CLOCK_MONOTONIC ns
    std::int64_t lead_ = 200'000;
    std::int64_t wakeMean_ = 100'000, wakeDev_ = 20'000;  // of the wake-up delays seen
    std::uint64_t schedule_ = 0;  // counts Start and Stop: a tick queued before either is dropped
    std::unique_ptr<QObject> ticks_;  // receives the queued ticks
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> fallback_;
};

}  // namespace tolvane::qt
