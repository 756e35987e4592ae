#include "platform/qt/PeriodicTicker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>

#ifdef __linux__
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>
#endif

namespace tolvane::qt {

namespace {

#ifdef __linux__
std::int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
#endif

// A tick in the event queue, for the schedule it was due on.
class TickEvent : public QEvent {
public:
    static Type Kind() {
        static const int kind = registerEventType();
        return static_cast<Type>(kind);
    }
    explicit TickEvent(std::uint64_t s) : QEvent(Kind()), schedule(s) {}
    const std::uint64_t schedule;
};

class TickReceiver : public QObject {
public:
    explicit TickReceiver(std::function<void(std::uint64_t)> deliver) : deliver_(std::move(deliver)) {}
    bool event(QEvent* e) override {
        if (e->type() != TickEvent::Kind()) return QObject::event(e);
        deliver_(static_cast<TickEvent*>(e)->schedule);
        return true;
    }

private:
    std::function<void(std::uint64_t)> deliver_;
};

}  // namespace

PeriodicTicker::PeriodicTicker(std::function<void()> tick) : tick_(std::move(tick)) {
#ifdef __linux__
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) {
        ticks_ = std::make_unique<TickReceiver>([this](std::uint64_t schedule) { Deliver(schedule); });
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { Expired(); });
        return;
    }
#endif
    fallback_ = std::make_unique<QTimer>();
    fallback_->setTimerType(Qt::PreciseTimer);
    QObject::connect(fallback_.get(), &QTimer::timeout, fallback_.get(), [this] { tick_(); });
}

PeriodicTicker::~PeriodicTicker() {
    notifier_.reset();
#ifdef __linux__
    if (fd_ >= 0) close(fd_);
#endif
}

void PeriodicTicker::Start(int periodMs) {
    active_ = true;
    ++schedule_;
#ifdef __linux__
    if (fd_ >= 0) {
        period_ = static_cast<std::int64_t>(periodMs) * 1'000'000;
        lead_ = std::clamp(lead_, kMinLeadNs, LongestLead());
        due_ = NowNs() + period_;
        Arm();
        return;
    }
#endif
    fallback_->start(periodMs);
}

void PeriodicTicker::Stop() {
    active_ = false;
    ++schedule_;
#ifdef __linux__
    if (fd_ >= 0) {
        const itimerspec off{};
        timerfd_settime(fd_, 0, &off, nullptr);  // also forgets an expiry not yet read
        return;
    }
#endif
    fallback_->stop();
}

std::int64_t PeriodicTicker::LongestLead() const {
    return std::max(kMinLeadNs, std::min(kMaxLeadNs, period_ / 10));
}

void PeriodicTicker::Arm() {
#ifdef __linux__
    const std::int64_t at = due_ - lead_;
    itimerspec expiry{};
    expiry.it_value.tv_sec = at / 1'000'000'000;
    expiry.it_value.tv_nsec = at % 1'000'000'000;
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
#endif
}

void PeriodicTicker::Expired() {
#ifdef __linux__
    std::uint64_t expirations = 0;
    // Nothing to read: the schedule was stopped or restarted after the loop
    // saw the timer expire.
    if (read(fd_, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) return;
    if (!active_) return;

    std::int64_t now = NowNs();
    // Learn how late this machine wakes, as a running mean and mean
    // deviation: the lead covers nearly every wake-up without waiting out
    // more than it must. A wake-up later than the longest lead was the loop
    // being busy, not the system waking it, and teaches nothing.
    const std::int64_t woke = now - (due_ - lead_);
    if (woke < kMaxLeadNs) {
        wakeMean_ += (woke - wakeMean_) / 16;
        wakeDev_ += ((woke > wakeMean_ ? woke - wakeMean_ : wakeMean_ - woke) - wakeDev_) / 16;
        lead_ = std::clamp(wakeMean_ + 4 * wakeDev_ + 10'000, kMinLeadNs, LongestLead());
    }
    while (now < due_) now = NowNs();  // at most one lead

    // The next due time: one period on, or the first one still ahead when
    // the loop was held up for longer than a period.
    due_ += period_;
    if (due_ <= now) due_ += ((now - due_) / period_ + 1) * period_;
    QCoreApplication::postEvent(ticks_.get(), new TickEvent(schedule_), Qt::LowEventPriority);
#endif
}

void PeriodicTicker::Deliver(std::uint64_t schedule) {
    if (!active_ || schedule != schedule_) return;  // stopped or restarted since
    tick_();
    // The timer after the handler: setting a timer can take tens of
    // microseconds on a virtual machine. A handler that restarted the
    // schedule has set the timer itself.
    if (active_ && schedule == schedule_) Arm();
}

}  // namespace tolvane::qt
