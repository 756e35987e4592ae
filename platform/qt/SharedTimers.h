// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QObject;

namespace tolvane::qt {

namespace detail {
class WakeUp;
}

class PeriodicTicker;

// One timer for many periodic tickers of a thread (PeriodicTicker's Shared
// kind): the tickers' due times are kept in a heap, and a single timer is set
// for the earliest of them, so that starting, stopping or restarting a ticker
// costs a change in the heap, O(log N) in the tickers scheduled, no timer of
// the toolkit's started or stopped, and a system call only when it brings the
// earliest due time forward. On a thread run by EpollDispatcher the loop's
// own deadline wakes it, set for the cost of a change in the loop's heap and
// no system call; elsewhere the kernel's timer (a timerfd on absolute time),
// and the toolkit's where that is not to be had.
//
// The timer is set again only when the earliest due time comes sooner than
// the time it is set for: a ticker stopped or started later leaves it as it
// is, and a wake-up that finds nothing due sets it for what is due next.
//
// Each wake-up takes every ticker that is due, in the order of their due
// times (the order they were scheduled in, for the same time), moves each on
// to its next due time, and queues their ticks as one batch behind the work
// already queued; the batch then runs them in that order, for half a
// millisecond or four passes of the loop, whichever is longer, the rest
// after what came in meanwhile (so that the replies to the requests its
// ticks sent are read soon, not after the whole batch). A ticker stopped,
// restarted or destroyed by a tick that runs before its own in the batch does
// not tick for that batch.
//
// The thread's scheduler is made with its first shared ticker and goes with
// its last (or, where the last goes inside a tick, stays idle for the next).
class SharedTimers {
public:
    // The thread's scheduler, made when there is none; each Join is matched
    // by a Leave.
    static SharedTimers& Join();
    static void Leave();

    using Slot = std::uint32_t;
    Slot Add(PeriodicTicker* ticker);
    void Remove(Slot slot);
    // (Re)sets the ticker's next due time, steady clock ns.
    void Schedule(Slot slot, std::int64_t dueNs);
    void Unschedule(Slot slot);

    // How many tickers are scheduled, and how often the timer has woken the
    // thread since the scheduler was made.
    std::size_t Scheduled() const { return heap_.size(); }
    std::uint64_t WakeUps() const { return wakeUps_; }

    SharedTimers(const SharedTimers&) = delete;
    SharedTimers& operator=(const SharedTimers&) = delete;

private:
    SharedTimers();
    ~SharedTimers();

    struct Entry {
        std::int64_t due;
        std::uint64_t seq;
        Slot slot;
    };
    struct SlotState {
        PeriodicTicker* ticker = nullptr;
        std::uint32_t generation = 0;
        std::uint32_t position = kNowhere;  // in the heap
    };
    struct Tick {
        Slot slot;
        std::uint32_t generation;
        std::uint64_t schedule;
    };
    static constexpr std::uint32_t kNowhere = 0xffffffffu;

    static bool Before(const Entry& a, const Entry& b) { return a.due < b.due || (a.due == b.due && a.seq < b.seq); }
    void Place(std::size_t at, const Entry& e);
    void SiftUp(std::size_t at);
    void SiftDown(std::size_t at);
    void Expired();
    void Queue();
    void Deliver();
    void Arm();

    std::vector<SlotState> slots_;
    std::vector<Slot> free_;
    std::vector<Entry> heap_;
    std::uint64_t seq_ = 0;
    std::vector<Tick> pending_;  // ticks waiting in the queue, in order
    std::vector<Tick> spare_;
    bool deliveryQueued_ = false;
    std::int64_t queuedAt_ = 0;  // when the batch was queued
    std::int64_t pass_ = 0;      // what a pass of the loop costs, ns
    int delivering_ = 0;         // batches running (one inside another's handler)
    int users_ = 0;
    std::int64_t armedDue_ = -1;  // what the timer is set for; -1 while it is off
    std::uint64_t wakeUps_ = 0;
    std::unique_ptr<QObject> ticks_;
    std::unique_ptr<detail::WakeUp> wake_;
};

}  // namespace tolvane::qt
