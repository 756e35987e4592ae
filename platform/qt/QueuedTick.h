// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QAbstractEventDispatcher>
#include <QBasicTimer>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimerEvent>
#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/qt/EpollDispatcher.h"

// How a timer's tick waits behind the work already queued, for the timers of
// platform/qt: a tick that falls due is queued, and handled after what came
// in before it.
namespace tolvane::qt::detail {

// The steady clock in ns, which on Linux is CLOCK_MONOTONIC, the timerfd's clock.
inline std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

// Where a tick waits behind the work already queued: a deadline due at once
// where the event loop is EpollDispatcher, and a timer of no delay where it
// is GLib's, each run only after the posted events and the sockets seen
// ready in the same pass; a posted event of low priority elsewhere. The
// deadline and the timer cost the loop no wake-up write and no read, as a
// posted event does; the deadline no allocation either.
class TickReceiver : public QObject {
public:
    explicit TickReceiver(std::function<void(std::uint64_t)> deliver) : deliver_(std::move(deliver)) {
        const QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
        if (EpollDispatcher* own = EpollDispatcher::Current()) {
            loop_ = own;
            deadline_ = own->AddDeadline([this] { deliver_(schedule_); });
            return;
        }
        byTimer_ = loop != nullptr && loop->inherits("QEventDispatcherGlib");
    }
    ~TickReceiver() override {
        if (deadline_ != 0 && loop_) loop_->RemoveDeadline(deadline_);
    }
    TickReceiver(const TickReceiver&) = delete;
    TickReceiver& operator=(const TickReceiver&) = delete;
    void Queue(std::uint64_t schedule) {
        if (deadline_ != 0) {
            schedule_ = schedule;
            if (loop_) loop_->SetDeadline(deadline_, NowNs());
            return;
        }
        if (!byTimer_) {
            QCoreApplication::postEvent(this, new TickEvent(schedule), Qt::LowEventPriority);
            return;
        }
        schedule_ = schedule;
        timer_.start(0, Qt::PreciseTimer, this);
    }
    bool event(QEvent* e) override {
        if (e->type() != TickEvent::Kind()) return QObject::event(e);
        deliver_(static_cast<TickEvent*>(e)->schedule);
        return true;
    }

protected:
    void timerEvent(QTimerEvent* e) override {
        if (e->timerId() != timer_.timerId()) return QObject::timerEvent(e);
        timer_.stop();
        deliver_(schedule_);
    }

private:
    std::function<void(std::uint64_t)> deliver_;
    QPointer<EpollDispatcher> loop_;
    EpollDispatcher::Deadline deadline_ = 0;
    bool byTimer_ = false;
    QBasicTimer timer_;
    std::uint64_t schedule_ = 0;
};

}  // namespace tolvane::qt::detail
