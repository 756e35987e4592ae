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

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#endif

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
#ifdef __linux__
    if (timer == Timer::Kernel) {
        // The kernel may otherwise defer this thread's wake-ups by up to 50 µs
        // to gather them; one nanosecond is the least it takes.
        static const bool slack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
        (void)slack;
        fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    if (fd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Expired(); });
        return;
    }
#else
    (void)timer;
#endif
    toolkit_ = std::make_unique<QTimer>();
    toolkit_->setTimerType(Qt::PreciseTimer);
    toolkit_->setSingleShot(true);
    QObject::connect(toolkit_.get(), &QTimer::timeout, toolkit_.get(), [this] { Expired(); });
}

PeriodicTicker::~PeriodicTicker() {
    if (shared_ != nullptr) {
        shared_->Remove(slot_);
        SharedTimers::Leave();
        return;
    }
    notifier_.reset();
#ifdef __linux__
    if (fd_ >= 0) close(fd_);
#endif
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
    const bool keep = fd_ >= 0 && armedPeriod_ == period_ && lastStart_ != 0 && now - lastStart_ <= period_ / 64;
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
    else if (fd_ < 0) toolkit_->stop();
}

void PeriodicTicker::Arm() {
#ifdef __linux__
    if (fd_ >= 0) {
        // The kernel keeps the periodic schedule itself, from the first due
        // time on, and counts the expiries the loop has not read yet.
        itimerspec expiry{};
        expiry.it_value.tv_sec = due_ / 1'000'000'000;
        expiry.it_value.tv_nsec = due_ % 1'000'000'000;
        expiry.it_interval.tv_sec = period_ / 1'000'000'000;
        expiry.it_interval.tv_nsec = period_ % 1'000'000'000;
        timerfd_settime(fd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
        armedPeriod_ = period_;
        return;
    }
#endif
    // The toolkit's timers count whole milliseconds: rounded up, never early.
    const std::int64_t left = due_ - NowNs();
    toolkit_->start(left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0);
}

void PeriodicTicker::Expired() {
    ++wakeUps_;
#ifdef __linux__
    if (fd_ >= 0) {
        std::uint64_t expirations = 0;
        // Nothing to read: the schedule was stopped or restarted after the
        // loop saw the timer expire.
        if (read(fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
        if (!active_) {
            // Stopped, and the kernel's periodic timer still runs: the first
            // expiry after the stop sets it off, so that a stopped timer
            // wakes the thread once at most.
            const itimerspec off{};
            timerfd_settime(fd_, 0, &off, nullptr);
            armedPeriod_ = 0;
            return;
        }
    }
#endif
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
    if (active_ && schedule == schedule_ && toolkit_) Arm();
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
