// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <sys/epoll.h>

#include <QAbstractEventDispatcher>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

// An event loop for a thread with many sockets and timers (the probe's
// thousands of links), on Linux's epoll: the sockets watched sit in one
// epoll set, changed only when a notifier is registered, enabled, disabled
// or removed, so that a pass of the loop costs what is ready, not what is
// watched; the timers sit in a heap, so that starting or stopping one costs
// O(log N) and no system call. The wait ends at a timer's due time to the
// nanosecond (epoll_pwait2).
//
// Each pass: the posted events, then the wait (none when asked not to wait,
// when a timer is due or when something is pending), then the notifiers of
// the sockets found ready, then the timers due; each timer at most once a
// pass, in the order of its due time, and a timer or notifier removed by an
// earlier handler of the pass is not run. A timer set by a handler of the
// pass runs in a later one, behind the posted events and the sockets of
// that pass.
//
// Qt's timer kinds: a precise timer falls due to the millisecond; a coarse
// one may be put off by up to 5 % of its interval so that timers fall due
// together (below 20 ms it is precise, from 20 s on very coarse); a very
// coarse one counts whole seconds, rounded to the nearest.
//
// Besides Qt's timers it keeps deadlines in nanoseconds for the platform's
// own timers (platform/qt/WakeUp), one-shot, set and cleared for the cost of
// a change in the heap.
namespace tolvane::qt {

class EpollDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    explicit EpollDispatcher(QObject* parent = nullptr);
    ~EpollDispatcher() override;

    // The calling thread's dispatcher when it is one of these, else null.
    static EpollDispatcher* Current();

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

    // A deadline: expired runs on this thread once the steady clock (ns)
    // reaches the time set, and the deadline is then clear.
    using Deadline = std::uint32_t;
    Deadline AddDeadline(std::function<void()> expired);
    void SetDeadline(Deadline deadline, std::int64_t dueNs);
    void ClearDeadline(Deadline deadline);
    void RemoveDeadline(Deadline deadline);

    // How many sockets are in the epoll set, and how many epoll_ctl calls
    // changed it since the dispatcher was made.
    std::size_t Watched() const { return fds_.size(); }
    std::uint64_t SetChanges() const { return setChanges_; }

private:
    struct Timer {
        std::int64_t due = 0;  // steady clock ns
        std::uint64_t seq = 0;
        std::uint64_t serial = 0;  // which registration (or setting) this is
        std::uint32_t position = kNowhere;
        int id = 0;  // the toolkit's timer id; 0 for a deadline
        Deadline deadline = 0;
        qint64 intervalMs = 0;
        Qt::TimerType type = Qt::PreciseTimer;
        QObject* object = nullptr;
        bool running = false;  // in its handler (a nested loop does not run it again)
        std::function<void()> expired;
    };
    struct Watch {
        QSocketNotifier* notifiers[3] = {nullptr, nullptr, nullptr};  // read, write, exception
        std::uint64_t serials[3] = {0, 0, 0};
        std::uint32_t events = 0;  // what the epoll set watches for
        bool inSet = false;
        bool always = false;  // not for epoll (a regular file): always ready, as poll has it
    };
    struct Due {
        int id;
        Deadline deadline;
        std::uint64_t serial;
    };
    struct Ready {
        int fd;
        int type;
        std::uint64_t serial;
    };
    static constexpr std::uint32_t kNowhere = 0xffffffffu;

    static bool Before(const Timer* a, const Timer* b) {
        return a->due < b->due || (a->due == b->due && a->seq < b->seq);
    }
    void Place(std::size_t at, Timer* t);
    void SiftUp(std::size_t at);
    void SiftDown(std::size_t at);
    void Push(Timer* t, std::int64_t due);
    void Take(Timer* t);
    std::int64_t FirstDue(const Timer& t, std::int64_t now) const;
    std::int64_t NextDue(const Timer& t, std::int64_t now) const;
    void Update(int fd, Watch& w);
    int Wait(std::int64_t timeoutNs, bool sockets, epoll_event* events, int capacity);
    bool DrainWake();
    int ActivateSockets(std::vector<Ready>& ready);
    int ActivateTimers(std::vector<Due>& due, std::uint64_t before);

    int epoll_ = -1;
    int wake_ = -1;  // an eventfd
    std::atomic<bool> wakePending_{false};
    std::atomic<bool> interrupted_{false};
    std::unordered_map<int, Watch> fds_;
    std::vector<int> always_;  // the watches always ready
    std::uint64_t serial_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t setChanges_ = 0;
    std::vector<Timer*> heap_;
    std::unordered_map<int, std::unique_ptr<Timer>> timers_;
    std::vector<std::unique_ptr<Timer>> deadlines_;  // by Deadline - 1
    std::vector<Deadline> freeDeadlines_;
    // The lists of one pass, one set for each depth of nested passes.
    struct PassLists {
        std::vector<Ready> ready;
        std::vector<Due> due;
        std::vector<epoll_event> events;
    };
    std::vector<std::unique_ptr<PassLists>> passes_;
    int depth_ = 0;
    bool pwait2_ = true;  // epoll_pwait2 is to be had
};

}  // namespace tolvane::qt
