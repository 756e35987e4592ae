// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

class QObject;

namespace tolvane::qt {

namespace detail {
class WakeUp;
}

class SharedTimers;

// Ticks on an absolute periodic schedule: the n-th tick falls due n periods
// after Start, however long the handlers take and however late the event
// loop wakes, so the period never drifts. No tick comes before it is due.
// Ticks that fall due while an earlier one has not been handled yet are
// merged into one.
//
// Between ticks the thread sleeps. On Linux the kernel keeps the schedule, in
// a periodic timerfd on absolute time that the event loop watches; the
// thread's timer slack is at its least, so that the kernel wakes it as near
// the due time as it can. Elsewhere (or when asked for) the toolkit's precise
// timer stands in, set afresh for each due time; it keeps the same rules, to
// the millisecond the toolkit's timers count in.
//
// A timer started again and again well within its period (the receive
// time-out, started with every request) leaves the kernel's timer running on
// the schedule it has, whose next expiry is never later than the new due
// time, instead of setting it with a system call every time: an expiry before
// the due time sets the timer for the due time then. So a run of requests at
// a millisecond costs one such expiry per time-out period rather than a
// system call a request; where the starts are further apart than a 64th of
// the period, the timer is set at each start, as an early expiry would cost
// more than the calls it saves.
//
// A tick is handled after the work already queued: a reply that came in
// while the tick fell due is read before the tick looks for it, so that a
// tick never finds a reply waiting unread.
//
// A program with many tickers (the probe's links) puts them on the thread's
// shared scheduler (Timer::Shared, see SharedTimers.h): one timer set for the
// earliest due time of them all, the same rules for each ticker, and no
// toolkit timer started or stopped for a ticker's start or stop.
class PeriodicTicker {
public:
    enum class Timer { Kernel, Toolkit, Shared };

    explicit PeriodicTicker(std::function<void()> tick, Timer timer = Timer::Kernel);
    PeriodicTicker(Timer timer, std::function<void()> tick) : PeriodicTicker(std::move(tick), timer) {}
    ~PeriodicTicker();
    PeriodicTicker(const PeriodicTicker&) = delete;
    PeriodicTicker& operator=(const PeriodicTicker&) = delete;

    // (Re)starts the schedule: the first tick one period from now.
    void Start(int periodMs);
    void Stop();
    bool Active() const { return active_; }
    // Which timer keeps the schedule (Toolkit where the kernel's is not to be had).
    Timer Kind() const;
    // How often the timer has woken the thread since the ticker was made
    // (on the shared scheduler: how often it found this ticker due).
    std::uint64_t WakeUps() const { return wakeUps_; }

private:
    friend class SharedTimers;
    // The shared scheduler found the ticker due: moves the due time on, and
    // tells whether a tick is to be queued.
    bool SharedDue(std::int64_t now);
    void Expired();
    void Deliver(std::uint64_t schedule);
    void Arm();

    std::function<void()> tick_;
    bool active_ = false;
    std::int64_t period_ = 0;     // ns
    std::int64_t due_ = 0;        // the next due time, steady clock ns
    std::uint64_t schedule_ = 0;  // counts Start and Stop: a tick queued before either is dropped
    bool tickQueued_ = false;
    std::uint64_t wakeUps_ = 0;
    std::int64_t lastStart_ = 0;            // steady clock ns of the last Start
    std::int64_t armedPeriod_ = 0;          // the kernel's timer runs with this period; 0 while it is off
    std::unique_ptr<QObject> ticks_;        // receives the queued ticks
    std::unique_ptr<detail::WakeUp> wake_;  // none on the shared scheduler
    SharedTimers* shared_ = nullptr;
    std::uint32_t slot_ = 0;  // in the shared scheduler
};

}  // namespace tolvane::qt
