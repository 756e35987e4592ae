#include "watch/SharedTimers.h"

#include <QBasicTimer>
#include <QCoreApplication>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>
#include <chrono>
#include <utility>
#include <vector>

#include "base/RuntimeError.h"
#include "platform/qt/Dispatch.h"

namespace tolvane::watch {
namespace {

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The heap of due times, on the toolkit's timer that wakes the loop at the
// earliest, and the ticks due, delivered after the work already queued (by a
// timer of no delay, which the loop runs after the sockets seen ready in the
// same pass).
class Schedule : public QObject {
public:
    static Schedule& Instance() {
        static QPointer<Schedule> schedule;
        if (!schedule) schedule = new Schedule(QCoreApplication::instance());
        return *schedule;
    }

    explicit Schedule(QObject* parent) : QObject(parent) {
        wake_.setTimerType(Qt::PreciseTimer);
        wake_.setSingleShot(true);
        QObject::connect(&wake_, &QTimer::timeout, this, [this] { Wake(); });
    }
    ~Schedule() override {
        for (SharedTimer* t : heap_) t->heapAt_ = -1;
    }

    void Put(SharedTimer* t) {
        if (t->heapAt_ < 0) {
            t->heapAt_ = static_cast<int>(heap_.size());
            heap_.push_back(t);
        }
        Moved(t->heapAt_);
        Arm();
    }
    void Take(SharedTimer* t) {
        if (t->heapAt_ < 0) return;
        const int at = t->heapAt_;
        const int last = static_cast<int>(heap_.size()) - 1;
        if (at != last) Swap(at, last);
        heap_.pop_back();
        t->heapAt_ = -1;
        if (at != last) Moved(at);
        if (!waking_) Arm();
    }
    // Every tick of the timer waiting for delivery goes: the timer is going.
    void Forget(SharedTimer* t) {
        for (auto* batch : {&ready_, &delivering_})
            for (auto& r : *batch)
                if (r.first == t) r.first = nullptr;
    }
    std::size_t Size() const { return heap_.size(); }

protected:
    void timerEvent(QTimerEvent* e) override {
        if (e->timerId() != deliver_.timerId()) return QObject::timerEvent(e);
        deliver_.stop();
        delivering_.swap(ready_);
        // A timer that a handler before it destroys takes its ticks out of
        // what is left (Forget).
        for (std::size_t i = 0; i < delivering_.size(); ++i) {
            const auto [t, schedule] = delivering_[i];
            if (!t) continue;
            delivering_[i].first = nullptr;
            --t->inBatch_;
            t->Deliver(schedule);
        }
        delivering_.clear();
    }

private:
    void Wake() {
        armedDue_ = -1;
        const std::int64_t now = NowNs();
        waking_ = true;
        while (!heap_.empty() && heap_.front()->due_ <= now) {
            SharedTimer* t = heap_.front();
            Take(t);
            t->Due(now);
            if (t->queued_) continue;  // merged with the tick that waits
            t->queued_ = true;
            ++t->inBatch_;
            ready_.emplace_back(t, t->schedule_);
        }
        waking_ = false;
        if (!ready_.empty() && !deliver_.isActive()) deliver_.start(0, Qt::PreciseTimer, this);
        Arm();
    }

    // The toolkit's timer for the earliest due time, set again only when that changes.
    void Arm() {
        if (heap_.empty()) {
            if (wake_.isActive()) wake_.stop();
            armedDue_ = -1;
            return;
        }
        const std::int64_t due = heap_.front()->due_;
        if (due == armedDue_ && wake_.isActive()) return;
        armedDue_ = due;
        // The toolkit counts whole milliseconds: rounded up, never early.
        const std::int64_t left = due - NowNs();
        wake_.start(left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0);
    }

    bool Less(int a, int b) const { return heap_[a]->due_ < heap_[b]->due_; }
    void Swap(int a, int b) {
        std::swap(heap_[a], heap_[b]);
        heap_[a]->heapAt_ = a;
        heap_[b]->heapAt_ = b;
    }
    void Moved(int at) {
        while (at > 0 && Less(at, (at - 1) / 2)) {
            Swap(at, (at - 1) / 2);
            at = (at - 1) / 2;
        }
        const int n = static_cast<int>(heap_.size());
        for (;;) {
            int least = at;
            const int l = 2 * at + 1, r = l + 1;
            if (l < n && Less(l, least)) least = l;
            if (r < n && Less(r, least)) least = r;
            if (least == at) return;
            Swap(at, least);
            at = least;
        }
    }

    std::vector<SharedTimer*> heap_;
    // Ticks due, each with the schedule it fell due in: a timer stopped or
    // restarted since has moved on to another, and its tick is dropped.
    std::vector<std::pair<SharedTimer*, std::uint64_t>> ready_, delivering_;
    QTimer wake_;
    QBasicTimer deliver_;
    std::int64_t armedDue_ = -1;
    bool waking_ = false;
};

SharedTimer::SharedTimer(Long interval) : interval_(interval) {}

SharedTimer::~SharedTimer() {
    if (QCoreApplication::instance() == nullptr) return;
    Schedule& s = Schedule::Instance();
    s.Take(this);
    if (inBatch_ > 0) s.Forget(this);
}

std::size_t SharedTimer::Scheduled() { return Schedule::Instance().Size(); }

void SharedTimer::Enabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    Apply();
}

void SharedTimer::Interval(Long ms) {
    if (ms < 0) throw RuntimeError(kInvalidPropertyValue);
    interval_ = ms;
    Apply();
}

void SharedTimer::Apply() {
    Schedule& s = Schedule::Instance();
    ++schedule_;  // a tick queued before is dropped
    queued_ = false;
    if (enabled_ && interval_ > 0) {
        // (Re)starts the schedule at the interval in force: the first tick one period from now.
        active_ = true;
        period_ = static_cast<std::int64_t>(interval_) * 1'000'000;
        due_ = NowNs() + period_;
        s.Put(this);
    } else {
        active_ = false;
        s.Take(this);
    }
}

void SharedTimer::Due(std::int64_t now) {
    // The next due time: one period on, or the first one still ahead when
    // the loop was held up for longer than a period.
    due_ += period_;
    if (due_ <= now) due_ += ((now - due_) / period_ + 1) * period_;
}

void SharedTimer::Deliver(std::uint64_t schedule) {
    if (schedule != schedule_) return;  // stopped or restarted since
    queued_ = false;
    if (!active_) return;
    // The schedule goes on from the due time worked out when this tick fell due.
    Schedule::Instance().Put(this);
    // A tick that falls due while the timer's own handler still runs is dropped.
    if (ticking_) return;
    ticking_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{ticking_};
    qt::Dispatch(tick_);
}

}  // namespace tolvane::watch
