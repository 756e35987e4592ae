// SPDX-License-Identifier: Apache-2.0
#include "platform/qt/WakeUp.h"

#include "platform/qt/EpollDispatcher.h"
#include "platform/qt/QueuedTick.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tolvane::qt::detail {

// The wake-up source is chosen once, here, and stays for the object's life: a deadline in this
// thread's EpollDispatcher, a timerfd watched by a socket notifier, or a single-shot QTimer, which
// also steps in when timerfd_create fails. Later calls find it by testing deadline_, then fd_, and
// otherwise use toolkit_. An expired timerfd stays readable until Take reads its count or it is
// set again.
WakeUp::WakeUp(bool kernel, std::function<void()> expired, bool loop) {
    if (EpollDispatcher* own = loop ? EpollDispatcher::Current() : nullptr) {
        loop_ = own;
        deadline_ = own->AddDeadline(std::move(expired));
        return;
    }
#ifdef __linux__
    if (kernel) {
        // The kernel may otherwise defer this thread's wake-ups by up to 50 µs
        // to gather them; one nanosecond is the least it takes.
        static const bool slack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
        (void)slack;
        fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    }
    if (fd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), std::move(expired));
        return;
    }
#else
    (void)kernel;
#endif
    toolkit_ = std::make_unique<QTimer>();
    toolkit_->setTimerType(Qt::PreciseTimer);
    toolkit_->setSingleShot(true);
    QObject::connect(toolkit_.get(), &QTimer::timeout, toolkit_.get(), std::move(expired));
}

WakeUp::~WakeUp() {
    if (deadline_ != 0 && loop_) loop_->RemoveDeadline(deadline_);
    // The notifier goes before the descriptor is closed, so it does not go on watching a number
    // the system may hand out again.
    notifier_.reset();
#ifdef __linux__
    if (fd_ >= 0) close(fd_);
#endif
}

void WakeUp::At(std::int64_t dueNs, std::int64_t periodNs) {
    if (deadline_ != 0) {
        if (loop_) loop_->SetDeadline(deadline_, dueNs);
        return;
    }
#ifdef __linux__
    if (fd_ >= 0) {
        itimerspec expiry{};
        expiry.it_value.tv_sec = dueNs / 1'000'000'000;
        expiry.it_value.tv_nsec = dueNs % 1'000'000'000;
        if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;  // 0 is off
        expiry.it_interval.tv_sec = periodNs / 1'000'000'000;
        expiry.it_interval.tv_nsec = periodNs % 1'000'000'000;
        // The time is absolute, so a dueNs already past expires at once.
        timerfd_settime(fd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
        return;
    }
#endif
    const std::int64_t left = dueNs - NowNs();
    // With 1'200'000 ns left this waits 2 ms; a due time already past gives 0.
    toolkit_->start(left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0);
}

void WakeUp::Off() {
    if (deadline_ != 0) {
        if (loop_) loop_->ClearDeadline(deadline_);
        return;
    }
#ifdef __linux__
    if (fd_ >= 0) {
        const itimerspec off{};
        timerfd_settime(fd_, 0, &off, nullptr);
        return;
    }
#endif
    toolkit_->stop();
}

bool WakeUp::Take() {
#ifdef __linux__
    if (fd_ >= 0) {
        std::uint64_t expirations = 0;
        // One read takes the whole count, so several missed expiries give a single true. The
        // descriptor does not block: with nothing to read, this returns false at once.
        return read(fd_, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
    }
#endif
    return true;
}

}  // namespace tolvane::qt::detail
