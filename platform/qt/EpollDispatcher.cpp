// SPDX-License-Identifier: Apache-2.0
#include "platform/qt/EpollDispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/RuntimeError.h"
#include "platform/qt/QueuedTick.h"

namespace tolvane::qt {

namespace {

using detail::NowNs;

constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

timespec Span(std::int64_t ns) {
    timespec ts{};
    ts.tv_sec = ns / kSecond;
    ts.tv_nsec = ns % kSecond;
    return ts;
}

// The kind a timer is kept as: a coarse timer's 5 % is under a millisecond
// below 20 ms, and over a second from 20 s on.
Qt::TimerType Kept(Qt::TimerType type, qint64 intervalMs) {
    if (type != Qt::CoarseTimer) return type;
    if (intervalMs <= 20) return Qt::PreciseTimer;
    if (intervalMs >= 20'000) return Qt::VeryCoarseTimer;
    return Qt::CoarseTimer;
}

// A coarse due time: put off to the next multiple of the largest step that
// is at most 5 % of the interval, so that timers of like intervals fall due
// together.
std::int64_t Coarse(std::int64_t due, qint64 intervalMs) {
    static constexpr std::int64_t kSteps[] = {1000, 500, 250, 100, 50, 25, 10, 5, 2, 1};
    const std::int64_t slack = intervalMs * kMs / 20;
    for (std::int64_t step : kSteps) {
        const std::int64_t s = step * kMs;
        if (s <= slack) return (due + s - 1) / s * s;
    }
    return due;
}

// A very coarse timer's interval, whole seconds; 0 stays 0.
std::int64_t WholeSeconds(qint64 intervalMs) {
    if (intervalMs <= 0) return 0;
    return std::max<std::int64_t>(1, (intervalMs + 500) / 1000) * kSecond;
}

std::int64_t NearestSecond(std::int64_t ns) {
    return (ns + kSecond / 2) / kSecond * kSecond;
}

thread_local bool t_warnedPwait = false;

}  // namespace

EpollDispatcher::EpollDispatcher(QObject* parent) : QAbstractEventDispatcher(parent) {
    // The kernel may otherwise put a wait's end off by up to 50 µs to gather
    // wake-ups; one nanosecond is the least it takes. (For the thread that
    // makes the loop, which is the thread it runs.)
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || wake_ < 0) {
        const std::string why = std::strerror(errno);
        if (epoll_ >= 0) close(epoll_);
        if (wake_ >= 0) close(wake_);
        throw RuntimeError("the event loop cannot be made: " + why);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        const std::string why = std::strerror(errno);
        close(epoll_);
        close(wake_);
        throw RuntimeError("the event loop cannot be made: " + why);
    }
}

EpollDispatcher::~EpollDispatcher() {
    close(epoll_);
    close(wake_);
}

EpollDispatcher* EpollDispatcher::Current() {
    return qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance());
}

// --- the heap ----------------------------------------------------------------

void EpollDispatcher::Place(std::size_t at, Timer* t) {
    heap_[at] = t;
    t->position = static_cast<std::uint32_t>(at);
}

void EpollDispatcher::SiftUp(std::size_t at) {
    Timer* t = heap_[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!Before(t, heap_[parent])) break;
        Place(at, heap_[parent]);
        at = parent;
    }
    Place(at, t);
}

void EpollDispatcher::SiftDown(std::size_t at) {
    Timer* t = heap_[at];
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= n) break;
        if (child + 1 < n && Before(heap_[child + 1], heap_[child])) ++child;
        if (!Before(heap_[child], t)) break;
        Place(at, heap_[child]);
        at = child;
    }
    Place(at, t);
}

void EpollDispatcher::Push(Timer* t, std::int64_t due) {
    t->due = due;
    t->seq = ++seq_;
    if (t->position == kNowhere) {
        heap_.push_back(t);
        SiftUp(heap_.size() - 1);
        return;
    }
    // Moved later (the usual case: a new seq, a due time no sooner) or sooner.
    const std::size_t at = t->position;
    if (at > 0 && Before(t, heap_[(at - 1) / 2])) SiftUp(at);
    else SiftDown(at);
}

void EpollDispatcher::Take(Timer* t) {
    const std::uint32_t at = t->position;
    if (at == kNowhere) return;
    t->position = kNowhere;
    Timer* last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;
    Place(at, last);
    if (at > 0 && Before(last, heap_[(at - 1) / 2])) SiftUp(at);
    else SiftDown(at);
}

std::int64_t EpollDispatcher::FirstDue(const Timer& t, std::int64_t now) const {
    switch (Kept(t.type, t.intervalMs)) {
        case Qt::VeryCoarseTimer: {
            const std::int64_t interval = WholeSeconds(t.intervalMs);
            return interval == 0 ? now : NearestSecond(now + interval);
        }
        case Qt::CoarseTimer: return Coarse(now + t.intervalMs * kMs, t.intervalMs);
        default: return now + t.intervalMs * kMs;
    }
}

std::int64_t EpollDispatcher::NextDue(const Timer& t, std::int64_t now) const {
    std::int64_t next;
    switch (Kept(t.type, t.intervalMs)) {
        case Qt::VeryCoarseTimer: next = t.due + WholeSeconds(t.intervalMs); break;
        case Qt::CoarseTimer: next = Coarse(t.due + t.intervalMs * kMs, t.intervalMs); break;
        default: next = t.due + t.intervalMs * kMs;
    }
    // A loop held up past the next due time: the interval from now, no
    // burst of the timeouts missed.
    return next > now ? next : FirstDue(t, now);
}

// --- the toolkit's timers ----------------------------------------------------

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
    if (timerId <= 0 || object == nullptr) return;
    unregisterTimer(timerId);
    auto t = std::make_unique<Timer>();
    t->id = timerId;
    t->intervalMs = std::max<qint64>(0, interval);
    t->type = timerType;
    t->object = object;
    t->serial = ++serial_;
    Push(t.get(), FirstDue(*t, NowNs()));
    timers_.emplace(timerId, std::move(t));
}

bool EpollDispatcher::unregisterTimer(int timerId) {
    const auto it = timers_.find(timerId);
    if (it == timers_.end()) return false;
    Take(it->second.get());
    timers_.erase(it);
    return true;
}

bool EpollDispatcher::unregisterTimers(QObject* object) {
    bool any = false;
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second->object == object) {
            Take(it->second.get());
            it = timers_.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const {
    QList<TimerInfo> list;
    for (const auto& [id, t] : timers_)
        if (t->object == object) list.append(TimerInfo(id, static_cast<int>(t->intervalMs), t->type));
    std::sort(list.begin(), list.end(), [](const TimerInfo& a, const TimerInfo& b) { return a.timerId < b.timerId; });
    return list;
}

int EpollDispatcher::remainingTime(int timerId) {
    const auto it = timers_.find(timerId);
    if (it == timers_.end()) return -1;
    const std::int64_t left = it->second->due - NowNs();
    return left <= 0 ? 0 : static_cast<int>((left + kMs - 1) / kMs);
}

// --- deadlines -----------------------------------------------------------------

EpollDispatcher::Deadline EpollDispatcher::AddDeadline(std::function<void()> expired) {
    Deadline d;
    if (!freeDeadlines_.empty()) {
        d = freeDeadlines_.back();
        freeDeadlines_.pop_back();
    } else {
        deadlines_.push_back(std::make_unique<Timer>());
        d = static_cast<Deadline>(deadlines_.size());
    }
    Timer& t = *deadlines_[d - 1];
    t.deadline = d;
    t.expired = std::move(expired);
    t.serial = ++serial_;
    return d;
}

void EpollDispatcher::SetDeadline(Deadline deadline, std::int64_t dueNs) {
    Timer* t = deadlines_[deadline - 1].get();
    t->serial = ++serial_;
    Push(t, dueNs);
}

void EpollDispatcher::ClearDeadline(Deadline deadline) {
    Timer* t = deadlines_[deadline - 1].get();
    t->serial = ++serial_;
    Take(t);
}

void EpollDispatcher::RemoveDeadline(Deadline deadline) {
    ClearDeadline(deadline);
    deadlines_[deadline - 1]->expired = nullptr;
    freeDeadlines_.push_back(deadline);
}

// --- the sockets -----------------------------------------------------------------

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    const int type = static_cast<int>(notifier->type());
    if (fd < 0 || type < 0 || type > 2) return;
    Watch& w = fds_[fd];
    if (w.notifiers[type] != nullptr && w.notifiers[type] != notifier)
        qWarning("EpollDispatcher: a second notifier of the same kind for socket %d replaces the first", fd);
    w.notifiers[type] = notifier;
    w.serials[type] = ++serial_;
    Update(fd, w);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = static_cast<int>(notifier->socket());
    const int type = static_cast<int>(notifier->type());
    const auto it = fds_.find(fd);
    if (it == fds_.end() || type < 0 || type > 2 || it->second.notifiers[type] != notifier) return;
    it->second.notifiers[type] = nullptr;
    it->second.serials[type] = ++serial_;
    Update(fd, it->second);
}

void EpollDispatcher::Update(int fd, Watch& w) {
    std::uint32_t want = 0;
    if (w.notifiers[0] != nullptr) want |= EPOLLIN;
    if (w.notifiers[1] != nullptr) want |= EPOLLOUT;
    if (w.notifiers[2] != nullptr) want |= EPOLLPRI;
    if (w.always) {
        if (want == 0) {
            always_.erase(std::find(always_.begin(), always_.end(), fd));
            fds_.erase(fd);
        }
        return;
    }
    if (want == 0) {
        if (w.inSet) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);  // fails where the socket was closed first: no matter
            ++setChanges_;
        }
        fds_.erase(fd);
        return;
    }
    if (w.inSet && want == w.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = static_cast<std::uint64_t>(fd);
    int op = w.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int rc = epoll_ctl(epoll_, op, fd, &ev);
    ++setChanges_;
    if (rc != 0 && errno == ENOENT && op == EPOLL_CTL_MOD) {  // closed and opened again under the same number
        op = EPOLL_CTL_ADD;
        rc = epoll_ctl(epoll_, op, fd, &ev);
    } else if (rc != 0 && errno == EEXIST && op == EPOLL_CTL_ADD) {
        op = EPOLL_CTL_MOD;
        rc = epoll_ctl(epoll_, op, fd, &ev);
    }
    if (rc == 0) {
        w.inSet = true;
        w.events = want;
    } else if (errno == EPERM) {
        // A regular file, which epoll does not take: always ready, as poll
        // has it.
        w.always = true;
        w.inSet = false;
        always_.push_back(fd);
    } else {
        w.inSet = false;
        qWarning("EpollDispatcher: socket %d cannot be watched: %s", fd, std::strerror(errno));
    }
}

// --- a pass ------------------------------------------------------------------------

void EpollDispatcher::wakeUp() {
    if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
}

void EpollDispatcher::interrupt() {
    interrupted_.store(true, std::memory_order_release);
    wakeUp();
}

bool EpollDispatcher::DrainWake() {
    // Read first, then let the next wakeUp write: one that comes between
    // finds this pass still to end, and the next starts with the posted
    // events.
    std::uint64_t count = 0;
    const bool got = read(wake_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    wakePending_.store(false, std::memory_order_release);
    return got;
}

int EpollDispatcher::Wait(std::int64_t timeoutNs, bool sockets, epoll_event* events, int capacity) {
    const timespec span = Span(std::max<std::int64_t>(0, timeoutNs));
    const timespec* limit = timeoutNs < 0 ? nullptr : &span;
    if (!sockets) {
        // The sockets left out: only the wake-up is waited for.
        pollfd p{wake_, POLLIN, 0};
        const int n = ppoll(&p, 1, limit, nullptr);
        if (n <= 0) return 0;
        events[0].events = EPOLLIN;
        events[0].data.u64 = kWakeKey;
        return 1;
    }
    int n;
    if (pwait2_) {
        n = epoll_pwait2(epoll_, events, capacity, limit, nullptr);
        if (n >= 0 || errno != ENOSYS) return std::max(n, 0);
        pwait2_ = false;
        if (!t_warnedPwait) {
            t_warnedPwait = true;
            qWarning("EpollDispatcher: no epoll_pwait2; timers wake to the millisecond");
        }
    }
    // Whole milliseconds, rounded up: never early.
    const int ms = timeoutNs < 0 ? -1 : static_cast<int>(std::min<std::int64_t>((timeoutNs + kMs - 1) / kMs, 1 << 30));
    n = epoll_wait(epoll_, events, capacity, ms);
    return std::max(n, 0);
}

int EpollDispatcher::ActivateSockets(std::vector<Ready>& ready) {
    int handled = 0;
    for (const Ready& r : ready) {
        // Looked up afresh for each: an earlier handler may have removed or
        // replaced this notifier.
        const auto it = fds_.find(r.fd);
        if (it == fds_.end() || it->second.serials[r.type] != r.serial) continue;
        QSocketNotifier* n = it->second.notifiers[r.type];
        if (n == nullptr) continue;
        QEvent e(QEvent::SockAct);
        QCoreApplication::sendEvent(n, &e);
        ++handled;
    }
    ready.clear();
    return handled;
}

int EpollDispatcher::ActivateTimers(std::vector<Due>& due, std::uint64_t before) {
    const std::int64_t now = NowNs();
    due.clear();
    // What is due now, each once, of what was set before the pass began: a
    // timer or deadline set by this pass's handlers waits for the next pass,
    // behind the posted events and the sockets of that pass; one moved on to
    // its next due time gets a later seq, and a zero-interval timer, due
    // again at once, stops the gathering when it comes round.
    while (!heap_.empty()) {
        Timer* t = heap_.front();
        if (t->due > now || t->seq > before) break;
        if (t->id == 0) {
            Take(t);
            due.push_back(Due{0, t->deadline, t->serial});
            continue;
        }
        if (!t->running) due.push_back(Due{t->id, 0, t->serial});
        Push(t, NextDue(*t, now));
    }
    int handled = 0;
    for (const Due& d : due) {
        if (d.id == 0) {
            Timer& t = *deadlines_[d.deadline - 1];
            if (t.serial != d.serial || !t.expired) continue;  // set again, cleared or removed since
            const std::function<void()> expired = t.expired;   // the handler may remove its deadline
            expired();
            ++handled;
            continue;
        }
        auto it = timers_.find(d.id);
        if (it == timers_.end() || it->second->serial != d.serial) continue;  // stopped since
        it->second->running = true;
        QObject* object = it->second->object;
        QTimerEvent e(d.id);
        QCoreApplication::sendEvent(object, &e);
        ++handled;
        it = timers_.find(d.id);
        if (it != timers_.end() && it->second->serial == d.serial) it->second->running = false;
    }
    due.clear();
    return handled;
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    if (static_cast<std::size_t>(depth_) == passes_.size()) passes_.push_back(std::make_unique<PassLists>());
    PassLists& lists = *passes_[static_cast<std::size_t>(depth_)];
    struct Depth {
        int& d;
        explicit Depth(int& depth) : d(depth) { ++d; }
        ~Depth() { --d; }
    } depth(depth_);

    interrupted_.store(false, std::memory_order_relaxed);
    const std::uint64_t before = seq_;
    emit awake();
    QCoreApplication::sendPostedEvents();

    const bool sockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool wait = (flags & QEventLoop::WaitForMoreEvents) && !interrupted_.load(std::memory_order_acquire);
    if (wait) emit aboutToBlock();
    if (interrupted_.load(std::memory_order_acquire)) return false;

    std::int64_t timeout = -1;
    if (!wait || (sockets && !always_.empty())) timeout = 0;
    else if (!heap_.empty()) timeout = std::max<std::int64_t>(0, heap_.front()->due - NowNs());

    const std::size_t capacity = std::clamp<std::size_t>(fds_.size() + 1, 64, 4096);
    if (lists.events.size() < capacity) lists.events.resize(capacity);
    const int n = Wait(timeout, sockets, lists.events.data(), static_cast<int>(lists.events.size()));
    if (wait && timeout != 0) emit awake();

    int handled = 0;
    lists.ready.clear();
    for (int i = 0; i < n; ++i) {
        const epoll_event& ev = lists.events[static_cast<std::size_t>(i)];
        if (ev.data.u64 == kWakeKey) {
            if (DrainWake()) ++handled;
            continue;
        }
        const int fd = static_cast<int>(ev.data.u64);
        const auto it = fds_.find(fd);
        if (it == fds_.end()) continue;
        const Watch& w = it->second;
        const bool broken = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
        const bool readable = w.notifiers[0] && ((ev.events & EPOLLIN) != 0 || broken);
        const bool writable = w.notifiers[1] && ((ev.events & EPOLLOUT) != 0 || broken);
        // A broken socket watched only for exceptions is told there, or it
        // would be reported again and again.
        const bool exception =
            w.notifiers[2] && ((ev.events & EPOLLPRI) != 0 || (broken && !w.notifiers[0] && !w.notifiers[1]));
        if (readable) lists.ready.push_back(Ready{fd, 0, w.serials[0]});
        if (writable) lists.ready.push_back(Ready{fd, 1, w.serials[1]});
        if (exception) lists.ready.push_back(Ready{fd, 2, w.serials[2]});
    }
    if (sockets) {
        for (int fd : always_) {
            const Watch& w = fds_[fd];
            if (w.notifiers[0]) lists.ready.push_back(Ready{fd, 0, w.serials[0]});
            if (w.notifiers[1]) lists.ready.push_back(Ready{fd, 1, w.serials[1]});
        }
    }
    handled += ActivateSockets(lists.ready);
    if (!(flags & QEventLoop::X11ExcludeTimers)) handled += ActivateTimers(lists.due, before);
    return handled > 0;
}

}  // namespace tolvane::qt
