#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/Controls.h"

// Timers for many links in one program, kept in one heap of due times on a
// single toolkit timer. The toolkit keeps its timers in a list sorted by due
// time, so that starting or stopping one costs as much as the timers there
// are: with a few timers for each of 10,000 links, every tick, every request
// (the receive time-out starts) and every reply (it stops) went through tens
// of thousands of them. Here a start or a stop costs the logarithm of the
// timers, and the toolkit holds two timers whatever their number.
//
// A timer keeps the rules of the platform's timers (ITimer): ticks on an
// absolute schedule from its start, the n-th n periods after it, never before
// it is due; ticks that fall due while an earlier one waits are merged; a
// tick that falls due while the timer's own handler runs is dropped; a tick
// is handled after the work already queued (a reply that came in as the tick
// fell due is read first); the handler's run-time error goes to the
// toolkit's dispatcher. Timers due in one pass of the event loop run one
// after the other, in the order of their due times.
namespace tolvane::watch {

class SharedTimer : public ITimer {
public:
    explicit SharedTimer(Long interval);
    ~SharedTimer() override;
    SharedTimer(const SharedTimer&) = delete;
    SharedTimer& operator=(const SharedTimer&) = delete;

    bool Enabled() const override { return enabled_; }
    void Enabled(bool enabled) override;
    Long Interval() const override { return interval_; }
    void Interval(Long ms) override;
    void OnTimer(Handler handler) override { tick_ = std::move(handler); }

    // How many timers wait in the heap, for tests.
    static std::size_t Scheduled();

private:
    friend class Schedule;
    void Apply();
    // Due: the schedule moves on to its next due time and the tick is queued.
    void Due(std::int64_t now);
    void Deliver(std::uint64_t schedule);

    bool enabled_ = false;
    bool active_ = false;
    bool ticking_ = false;
    bool queued_ = false;
    Long interval_;
    Handler tick_;
    std::int64_t period_ = 0;  // ns
    std::int64_t due_ = 0;     // steady clock ns
    std::uint64_t schedule_ = 0;
    int heapAt_ = -1;  // -1: not in the heap
    int inBatch_ = 0;  // ticks of it waiting for delivery, current or dropped
};

}  // namespace tolvane::watch
