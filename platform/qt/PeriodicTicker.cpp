// SPDX-License-Identifier: Apache-2.0
#include "platform/qt/PeriodicTicker.h"

#include <QAbstractEventDispatcher>
#include <QBasicTimer>
#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <QTimerEvent>
#include <chrono>

#include "platform/qt/QueuedTick.h"
#include "platform/qt/SharedTimers.h"
#include "platform/qt/WakeUp.h"

namespace tolvane::qt {

namespace {

using detail::NowNs;

using detail::TickReceiver;

}  // namespace

PeriodicTicker::PeriodicTicker(std::function<void()> tick, Timer timer) : tick_(std::move(tick)) {
    if (timer == Timer::Shared) {
        shared_ = &SharedTimers::Join();
        slot_ = shared_->Add(this);
        return;
    }
    ticks_ = std::make_unique<TickReceiver>([this](std::uint64_t schedule) { Deliver(schedule); });
    wake_ = std::make_unique<detail::WakeUp>(timer == Timer::Kernel, [this] { Expired(); });
}

PeriodicTicker::~PeriodicTicker() {
    if (shared_ != nullptr) {
        shared_->Remove(slot_);
        SharedTimers::Leave();
    }
}

PeriodicTicker::Timer PeriodicTicker::Kind() const {
    if (shared_) return Timer::Shared;
    return wake_->Kernel() ? Timer::Kernel : Timer::Toolkit;
}

void PeriodicTicker::Start(int periodMs) {
    active_ = true;
    ++schedule_;
    tickQueued_ = false;
    period_ = static_cast<std::int64_t>(periodMs) * 1'000'000;
    const std::int64_t now = NowNs();
    due_ = now + period_;
    if (shared_ != nullptr) {
        shared_->Schedule(slot_, due_);
        return;
    }
    // The kernel's periodic timer, still running with this period, expires
    // next within a period from now, so no later than the new due time; an
    // expiry before it is told apart in Expired.
    const bool keep = wake_->Kernel() && armedPeriod_ == period_ && lastStart_ != 0 && now - lastStart_ <= period_ / 64;
    lastStart_ = now;
    if (!keep) Arm();
}

void PeriodicTicker::Stop() {
    active_ = false;
    ++schedule_;
    tickQueued_ = false;
    // The kernel's timer is left running: setting it costs a system call,
    // and the receive time-out is stopped on every reply and mostly started
    // again before it would expire. An expiry that still comes finds the
    // schedule stopped and sets the timer off; the next Start sets it afresh,
    // forgetting any expiry not yet read.
    if (shared_ != nullptr) shared_->Unschedule(slot_);
    else if (!wake_->Kernel()) wake_->Off();
}

void PeriodicTicker::Arm() {
    // The kernel keeps the periodic schedule itself, from the first due time
    // on; the toolkit's timer is set for each due time.
    if (wake_->Kernel()) {
        wake_->At(due_, period_);
        armedPeriod_ = period_;
    } else {
        wake_->At(due_);
    }
}

void PeriodicTicker::Expired() {
    ++wakeUps_;
    // Nothing to read: the schedule was stopped or restarted after the loop
    // saw the timer expire.
    if (!wake_->Take()) return;
    if (wake_->Kernel() && !active_) {
        // Stopped, and the kernel's periodic timer still runs: the first
        // expiry after the stop sets it off, so that a stopped timer wakes
        // the thread once at most.
        wake_->Off();
        armedPeriod_ = 0;
        return;
    }
    if (!active_) return;
    const std::int64_t now = NowNs();
    if (now < due_) {  // a toolkit timer that went off early, or the kernel's kept from before a Start
        Arm();
        return;
    }
    // The next due time: one period on, or the first one still ahead when
    // the loop was held up for longer than a period.
    due_ += period_;
    if (due_ <= now) due_ += ((now - due_) / period_ + 1) * period_;
    // Expiries that come while a tick waits in the queue are that tick.
    if (tickQueued_) return;
    tickQueued_ = true;
    static_cast<TickReceiver*>(ticks_.get())->Queue(schedule_);
}

void PeriodicTicker::Deliver(std::uint64_t schedule) {
    if (!active_ || schedule != schedule_) return;  // stopped or restarted since
    tickQueued_ = false;
    tick_();
    // The toolkit's timer is set for the next due time after the handler
    // (a handler that restarted the schedule has set it itself); the
    // kernel's keeps the schedule on its own.
    if (active_ && schedule == schedule_ && wake_ && !wake_->Kernel()) Arm();
}

bool PeriodicTicker::SharedDue(std::int64_t now) {
    ++wakeUps_;
    due_ += period_;
    if (due_ <= now) due_ += ((now - due_) / period_ + 1) * period_;
    if (tickQueued_) return false;
    tickQueued_ = true;
    return true;
}

}  // namespace tolvane::qt
