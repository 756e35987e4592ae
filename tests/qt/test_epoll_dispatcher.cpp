// SPDX-License-Identifier: Apache-2.0
// The epoll event loop's contract, each test on the loop of this program's
// main thread (installed before the application is made, as the probe does).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QBasicTimer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTimer>
#include <QTimerEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/qt/EpollDispatcher.h"

using tolvane::qt::EpollDispatcher;

namespace {

// The result of Current() is dereferenced unchecked, which holds because main installs the
// dispatcher before any test runs.
EpollDispatcher& Loop() {
    return *EpollDispatcher::Current();
}

// Runs the loop, waiting for events, until the condition holds or the time
// is up; a short timer keeps each wait bounded.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
    QElapsedTimer clock;
    clock.start();
    // Nothing is connected to this timer: its timeouts serve only to end a waiting pass, so the
    // condition and the clock are looked at again about every 20 ms. Without it a pass with no
    // other event would block past the limit.
    QTimer backstop;
    backstop.start(20);
    // The condition is tested before the clock, so one that already holds returns true without
    // running a pass, and one met in the last pass counts even if the time has run out by then.
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Records the timer events it receives: the timer and when, ms since made.
class TimerLog : public QObject {
public:
    // The clock starts before a timer can be started on this object, so atMs is never less than
    // the time since that timer's start. Lower bounds on atMs rely on this.
    TimerLog() { clock.start(); }
    struct Fired {
        int id;
        qint64 atMs;
    };
    std::vector<Fired> fired;
    // May be empty. It is called after the firing is recorded, so Count() already includes the
    // current one, and it may kill timers of this object.
    std::function<void(int)> onTimer;
    QElapsedTimer clock;
    int Count(int id) const {
        int n = 0;
        for (const Fired& f : fired) n += f.id == id;
        return n;
    }

protected:
    void timerEvent(QTimerEvent* e) override {
        fired.push_back({e->timerId(), clock.elapsed()});
        if (onTimer) onTimer(e->timerId());
    }
};

// Two connected stream sockets.
struct SocketPair {
    // An EXPECT, because a fatal assertion returns from the function and cannot be used in a
    // constructor. The descriptors do not block, so a read in a handler cannot stall the loop.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        // A side already given up by CloseSide holds -1 and is skipped. Closing its old number
        // again could hit a descriptor opened since.
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // A failed assertion leaves only Send, not the test that called it. The terminating zero is
    // not sent, so "x" is one byte.
    void Send(int side, const char* text) const { ASSERT_GT(write(fd[side], text, std::strlen(text)), 0); }
    void CloseSide(int side) {
        close(fd[side]);
        fd[side] = -1;
    }
    int fd[2] = {-1, -1};
};

}  // namespace

TEST(EpollDispatcher, IsTheMainThreadsLoop) {
    ASSERT_NE(EpollDispatcher::Current(), nullptr);
}

// Single-shot timers of each kind, started together: they fire in the order
// of their intervals, none before its interval (a very coarse one counts
// whole seconds, to the nearest), each once.
struct TimerKindCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only characters gtest accepts there.
    const char* name;
    Qt::TimerType type;
    std::vector<int> intervalsMs;  // in the order started
    int earliestSlackMs;           // how much sooner than its interval a timer may fire
};

class TimerKinds : public ::testing::TestWithParam<TimerKindCase> {};

// The intervals are listed out of order so that firing in the order of starting cannot pass: 60,
// 15, 30, 1 has to come out as 1, 15, 30, 60. The very coarse case allows 500 ms because rounding
// to whole seconds can move a timer by half a second.
INSTANTIATE_TEST_SUITE_P(EpollDispatcher, TimerKinds,
                         ::testing::Values(TimerKindCase{"Precise", Qt::PreciseTimer, {60, 15, 30, 1}, 0},
                                           TimerKindCase{"Coarse", Qt::CoarseTimer, {120, 40, 80}, 0},
                                           TimerKindCase{"VeryCoarse", Qt::VeryCoarseTimer, {2000, 1000}, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(TimerKinds, FireInTheOrderOfTheirIntervalsAndNeverEarly) {
    const TimerKindCase& c = GetParam();
    TimerLog log;
    // Owns the timers until the test ends; a QTimer destroyed at the end of its loop step would
    // stop and never fire.
    std::vector<std::unique_ptr<QTimer>> timers;
    std::vector<int> firedIntervals;
    QElapsedTimer clock;
    clock.start();
    // -1 marks a timer that has not fired.
    std::vector<qint64> atMs(c.intervalsMs.size(), -1);
    for (std::size_t i = 0; i < c.intervalsMs.size(); ++i) {
        auto t = std::make_unique<QTimer>();
        t->setSingleShot(true);
        t->setTimerType(c.type);
        // The index is captured by value because the loop variable is gone when the handler runs;
        // the rest is captured by reference and must outlive the waiting below.
        QObject::connect(t.get(), &QTimer::timeout, [&, i] {
            firedIntervals.push_back(c.intervalsMs[i]);
            atMs[i] = clock.elapsed();
        });
        t->start(c.intervalsMs[i]);
        timers.push_back(std::move(t));
    }
    // Ten seconds leave room for the longest interval in the table, 2000 ms.
    ASSERT_TRUE(WaitUntil([&] { return firedIntervals.size() == c.intervalsMs.size(); }, 10000));
    std::vector<int> sorted = c.intervalsMs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(firedIntervals, sorted);
    // The clock was started before the timers, so the measured time can only exceed a timer's own
    // wait. For the very coarse 2000 ms timer, anything from 1500 ms on passes.
    for (std::size_t i = 0; i < atMs.size(); ++i) EXPECT_GE(atMs[i], c.intervalsMs[i] - c.earliestSlackMs) << i;
    // Each once.
    QTimer settle;
    // Another 50 ms of running gives a single-shot timer that wrongly repeats the chance to add to
    // the list, which the final size check would show.
    settle.setSingleShot(true);
    settle.start(50);
    ASSERT_TRUE(WaitUntil([&] { return !settle.isActive(); }));
    EXPECT_EQ(firedIntervals.size(), c.intervalsMs.size());
}

TEST(EpollDispatcher, APeriodicTimerKeepsItsInterval) {
    TimerLog log;
    const int id = log.startTimer(std::chrono::milliseconds(10), Qt::PreciseTimer);
    // This is the only timer on the log, so a count of 20 also guarantees that fired[19] exists
    // for the checks below.
    ASSERT_TRUE(WaitUntil([&] { return log.Count(id) >= 20; }));
    log.killTimer(id);
    // Twenty intervals take at least their sum, and not wildly more on a
    // loaded machine.
    EXPECT_GE(log.fired[19].atMs, 200);
    EXPECT_LT(log.fired[19].atMs, 3000);
    // Asks only that the times do not run backwards. Single gaps are not held to 10 ms, since a
    // late firing can be followed by a shorter gap.
    for (std::size_t i = 1; i < 20; ++i) EXPECT_GE(log.fired[i].atMs - log.fired[i - 1].atMs, 0);
}

TEST(EpollDispatcher, ATimerStoppedInAnotherTimersHandlerNeverFires) {
    TimerLog log;
    // Started first with the same interval, so it is due first and its handler runs while the
    // second is still pending.
    const int first = log.startTimer(std::chrono::milliseconds(5), Qt::PreciseTimer);
    const int second = log.startTimer(std::chrono::milliseconds(5), Qt::PreciseTimer);
    log.onTimer = [&](int id) {
        if (id == first) log.killTimer(second);
    };
    // Both fall due before the loop runs again, so that they are due in the
    // same pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(15);
    // Spins instead of processing events, so neither timer can be handled yet. 15 ms is well past
    // the 5 ms both need.
    while (std::chrono::steady_clock::now() < until) {}
    // Three firings of the first mean that several passes went by in which the second could have
    // shown up.
    ASSERT_TRUE(WaitUntil([&] { return log.Count(first) >= 3; }));
    log.killTimer(first);
    EXPECT_EQ(log.Count(second), 0);
}

TEST(EpollDispatcher, AZeroTimerRunsOncePerPassAndTheLoopDoesNotBlock) {
    TimerLog log;
    const int id = log.startTimer(0);
    // A watchdog ends a wait that should not have begun.
    EpollDispatcher& loop = Loop();
    // Atomic because the watchdog thread reads it while the main thread sets it.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        // Gives up after 30 rounds of 300 ms, about 9 s. Waking the loop from here turns a pass
        // that wrongly blocks into a failed time check instead of a hang.
        for (int i = 0; i < 30 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            loop.wakeUp();
        }
    });
    for (int pass = 1; pass <= 5; ++pass) {
        // With a zero timer waiting, a pass that may wait returns at once.
        QElapsedTimer clock;
        clock.start();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // These checks are not fatal on purpose: returning early would destroy the watchdog while
        // still joinable, which terminates the program.
        EXPECT_LT(clock.elapsed(), 200) << pass;
        // Exact equality pins both sides: after pass 3 the count must be 3, neither skipped nor
        // fired twice in one pass.
        EXPECT_EQ(log.Count(id), pass);
    }
    // Must be set before the join, so that the watchdog stops after its current sleep and not
    // after all its rounds.
    done = true;
    watchdog.join();
    log.killTimer(id);
}

TEST(EpollDispatcher, KnowsAnObjectsTimersAndForgetsThemAtOnce) {
    TimerLog log;
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
    const int a = log.startTimer(std::chrono::milliseconds(200), Qt::PreciseTimer);
    const int b = log.startTimer(std::chrono::milliseconds(300), Qt::CoarseTimer);
    TimerLog other;
    const int c = other.startTimer(std::chrono::milliseconds(30));
    // Asked for log only, so the timer of the other object must not appear. The checks below also
    // expect the order of registration, a before b.
    const QList<QAbstractEventDispatcher::TimerInfo> timers = loop->registeredTimers(&log);
    // Fatal, because the lines below index both entries.
    ASSERT_EQ(timers.size(), 2);
    EXPECT_EQ(timers[0].timerId, a);
    EXPECT_EQ(timers[0].interval, 200);
    EXPECT_EQ(timers[0].timerType, Qt::PreciseTimer);
    EXPECT_EQ(timers[1].timerId, b);
    EXPECT_EQ(timers[1].timerType, Qt::CoarseTimer);
    // The lower bound leaves 100 ms of slack for a slow machine between starting the timer and
    // asking.
    EXPECT_GT(loop->remainingTime(a), 100);
    EXPECT_LE(loop->remainingTime(a), 200);
    // -1 is the answer for an id that is not registered, and the same is expected for a after it
    // is removed.
    EXPECT_EQ(loop->remainingTime(-5), -1);
    EXPECT_TRUE(loop->unregisterTimers(&log));
    EXPECT_TRUE(loop->registeredTimers(&log).isEmpty());
    EXPECT_EQ(loop->remainingTime(a), -1);
    // Removing the timers of one object must leave those of another running.
    ASSERT_TRUE(WaitUntil([&] { return other.Count(c) >= 1; }));
    other.killTimer(c);
    EXPECT_TRUE(log.fired.empty());
    // Nothing is left to remove, so the second call reports false.
    EXPECT_FALSE(loop->unregisterTimers(&log));
}

// The notifiers of a real socket pair, one case for each thing the peer or
// the handler does.
struct NotifierCase {
    const char* name;
    QSocketNotifier::Type type;
    // What is done before the loop runs; what the handler does.
    std::function<void(SocketPair&)> before;
    // This and the step before the loop may be null; the test checks each before calling it.
    std::function<void(QSocketNotifier&, SocketPair&)> onActivated;
    // An exact count out of ten passes: 10 if the readiness lasts and nobody acts on it, 1 if the
    // first handler ends it, 0 if there was none.
    int activationsAfterTenPasses;
};

class Notifiers : public ::testing::TestWithParam<NotifierCase> {};

// A closed peer makes the socket readable, as end of file, and that state does not go away, so its
// handler disables the notifier to be told just once. The write cases send nothing, so the buffer
// has room and the socket stays writable.
INSTANTIATE_TEST_SUITE_P(
    EpollDispatcher, Notifiers,
    ::testing::Values(
        NotifierCase{"NothingToRead", QSocketNotifier::Read, nullptr, nullptr, 0},
        // Left unread: told on every pass while it waits.
        NotifierCase{"DataLeftUnread", QSocketNotifier::Read, [](SocketPair& p) { p.Send(1, "x"); }, nullptr, 10},
        NotifierCase{"DataReadInTheHandler", QSocketNotifier::Read, [](SocketPair& p) { p.Send(1, "x"); },
                     [](QSocketNotifier&, SocketPair& p) {
                         // Larger than the one byte sent, so a single read empties the socket.
                         char b[8];
                         (void)!read(p.fd[0], b, sizeof b);
                     },
                     1},
        NotifierCase{"DisabledInItsOwnHandler", QSocketNotifier::Read, [](SocketPair& p) { p.Send(1, "x"); },
                     [](QSocketNotifier& n, SocketPair&) { n.setEnabled(false); }, 1},
        NotifierCase{"PeerClosed", QSocketNotifier::Read, [](SocketPair& p) { p.CloseSide(1); },
                     [](QSocketNotifier& n, SocketPair&) { n.setEnabled(false); }, 1},
        NotifierCase{"Writable", QSocketNotifier::Write, nullptr, nullptr, 10},
        NotifierCase{"WritableDisabledInItsOwnHandler", QSocketNotifier::Write, nullptr,
                     [](QSocketNotifier& n, SocketPair&) { n.setEnabled(false); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Notifiers, AreToldWhatTheSocketIsReadyFor) {
    const NotifierCase& c = GetParam();
    // Declared before the notifier, so it is destroyed after it and the descriptor stays open as
    // long as the notifier watches it.
    SocketPair pair;
    QSocketNotifier notifier(pair.fd[0], c.type);
    int activations = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        ++activations;
        if (c.onActivated) c.onActivated(notifier, pair);
    });
    if (c.before) c.before(pair);
    // AllEvents does not wait, so ten passes finish even in the case where nothing becomes ready.
    for (int pass = 0; pass < 10; ++pass) QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(activations, c.activationsAfterTenPasses);
}

TEST(EpollDispatcher, ANotifierDisabledAndEnabledAgainIsToldAgain) {
    SocketPair pair;
    QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
    int activations = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++activations; });
    // Disabled before the byte is sent, so the data arrives while nobody listens.
    notifier.setEnabled(false);
    pair.Send(1, "x");
    for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(activations, 0);
    // No new data comes after this. The loop has to report the byte that is already waiting, not
    // only fresh arrivals.
    notifier.setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return activations > 0; }));
}

TEST(EpollDispatcher, TheSetChangesOnlyWhenANotifierDoes) {
    SocketPair pair;
    // Other notifiers may already be registered, so everything below is compared with these
    // starting values and not with fixed numbers.
    const std::size_t watched = Loop().Watched();
    const std::uint64_t changes = Loop().SetChanges();
    // Both notifiers share one descriptor: the first adds an entry and the second widens it. That
    // makes one more watched descriptor but two changes.
    QSocketNotifier reader(pair.fd[0], QSocketNotifier::Read);
    QSocketNotifier writer(pair.fd[0], QSocketNotifier::Write);
    int writable = 0;
    QObject::connect(&writer, &QSocketNotifier::activated, [&] { ++writable; });
    EXPECT_EQ(Loop().Watched(), watched + 1);  // one entry for both
    const std::uint64_t registered = Loop().SetChanges();
    EXPECT_EQ(registered, changes + 2);
    for (int pass = 0; pass < 10; ++pass) QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(writable, 10);
    EXPECT_EQ(Loop().SetChanges(), registered);  // passes change nothing
    // The mirror of the registration: turning off the writer narrows the shared entry, turning off
    // the reader removes it. That is two more changes, four in all since the start.
    writer.setEnabled(false);
    reader.setEnabled(false);
    EXPECT_EQ(Loop().Watched(), watched);
    EXPECT_EQ(Loop().SetChanges(), registered + 2);
}

TEST(EpollDispatcher, SocketNotifiersLeftOutOfAPassAreToldInTheNext) {
    SocketPair pair;
    QSocketNotifier notifier(pair.fd[0], QSocketNotifier::Read);
    int activations = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++activations; });
    pair.Send(1, "x");
    // The byte is waiting all along, but these passes must not report it.
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents(QEventLoop::ExcludeSocketNotifiers);
    EXPECT_EQ(activations, 0);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // Exactly one: the three passes that left the notifier out do not pile up into extra
    // activations.
    EXPECT_EQ(activations, 1);
}

TEST(EpollDispatcher, ARegularFileIsAlwaysReady) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    // epoll refuses regular files with EPERM, so the dispatcher has to report this notifier
    // without the help of the epoll set.
    QSocketNotifier notifier(file.handle(), QSocketNotifier::Read);
    int activations = 0;
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] { ++activations; });
    // Ready at once: no pass waits for the backstop.
    QTimer backstop;
    backstop.start(1000);
    QElapsedTimer clock;
    clock.start();
    for (int pass = 0; pass < 3; ++pass) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    EXPECT_EQ(activations, 3);
    // Below the backstop's 1000 ms, so not even one of the three waiting passes may have been
    // ended by that timer.
    EXPECT_LT(clock.elapsed(), 900);
}

namespace {

class Posted : public QEvent {
public:
    static Type Kind() {
        // Registered on first use and kept, so every Posted has the same type. Initialising a
        // local static is thread-safe, which matters because a test creates a Posted on another
        // thread.
        static const int kind = registerEventType();
        return static_cast<Type>(kind);
    }
    Posted() : QEvent(Kind()) {}
};

class PostedLog : public QObject {
public:
    std::atomic<int> received{0};
    bool event(QEvent* e) override {
        // Other events must still reach QObject, which handles such things as deferred deletion
        // and queued calls.
        if (e->type() != Posted::Kind()) return QObject::event(e);
        ++received;
        return true;
    }
};

}  // namespace

TEST(EpollDispatcher, PostedEventsAndDeleteLaterRunInTheLoop) {
    PostedLog log;
    // postEvent takes ownership of the event, which therefore must be on the heap and is not
    // deleted here.
    QCoreApplication::postEvent(&log, new Posted);
    QCoreApplication::postEvent(&log, new Posted);
    QPointer<QObject> doomed = new QObject;
    bool destroyed = false;
    QObject::connect(doomed.data(), &QObject::destroyed, [&] { destroyed = true; });
    // Inside the loop proper: deleteLater from a handler, and the loop ends
    // once the object is gone.
    QTimer::singleShot(0, doomed.data(), [&] { doomed->deleteLater(); });
    // Queued, so quit runs as a later event of the application, after the direct handler above has
    // set destroyed.
    QObject::connect(doomed.data(), &QObject::destroyed, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    QTimer backstop;
    backstop.setSingleShot(true);
    // If the object is never deleted, exec ends with 99 instead of hanging, and the check for 0
    // fails.
    QObject::connect(&backstop, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    backstop.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(destroyed);
    EXPECT_TRUE(doomed.isNull());
    EXPECT_EQ(log.received.load(), 2);
}

// Another thread ends a wait with nothing else to wake it: no timer but a
// backstop far off.
struct FromAnotherThreadCase {
    const char* name;
    // Runs on the other thread while the main thread may be waiting, so it may only use calls that
    // are allowed from any thread.
    std::function<void(EpollDispatcher&, PostedLog&)> act;
};

class FromAnotherThread : public ::testing::TestWithParam<FromAnotherThreadCase> {};

INSTANTIATE_TEST_SUITE_P(
    EpollDispatcher, FromAnotherThread,
    ::testing::Values(FromAnotherThreadCase{"WakeUp", [](EpollDispatcher& loop, PostedLog&) { loop.wakeUp(); }},
                      FromAnotherThreadCase{"Interrupt", [](EpollDispatcher& loop, PostedLog&) { loop.interrupt(); }},
                      FromAnotherThreadCase{
                          "PostEvent",
                          [](EpollDispatcher&, PostedLog& log) { QCoreApplication::postEvent(&log, new Posted); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FromAnotherThread, EndsABlockingWait) {
    PostedLog log;
    QTimer backstop;
    backstop.setSingleShot(true);
    backstop.start(10000);
    std::atomic<bool> blocking{false};
    EpollDispatcher& loop = Loop();
    // aboutToBlock is emitted just before the loop waits, which tells the other thread that it may
    // act. The handler refers to a local and has no context object, so it must be disconnected
    // before the test returns.
    const QMetaObject::Connection c = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&] { blocking = true; });
    std::thread other([&] {
        // Polls each millisecond, for roughly five seconds at most, then acts anyway, so the join
        // below cannot hang on a loop that never blocks.
        for (int i = 0; i < 5000 && !blocking; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // likely in the wait by now; either way it ends
        GetParam().act(loop, log);
    });
    QElapsedTimer clock;
    clock.start();
    // One single pass: it has to return because of the other thread's action, as nothing here
    // calls it again.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 took = clock.elapsed();
    other.join();
    QObject::disconnect(c);
    EXPECT_TRUE(blocking);
    EXPECT_GE(took, 10);  // it waited for the other thread
    EXPECT_LT(took, 8000);
    // A single-shot timer is inactive once it has fired, so being active proves that the backstop
    // did not end the wait.
    EXPECT_TRUE(backstop.isActive());
    if (std::string(GetParam().name) == "PostEvent") {
        // The event may or may not have been delivered in the pass it woke. One more pass settles
        // that, and the count must be 1 either way.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        EXPECT_EQ(log.received.load(), 1);
    }
}

// exit and quit end exec from a timer, a socket's handler or another thread.
struct ExitCase {
    const char* name;
    // The thread is passed by reference so that a case can start it in the test's own variable,
    // which the test joins after exec.
    std::function<void(SocketPair&, std::thread&)> arrange;
    // Each case expects something other than 99, the code of the backstop, so a timeout cannot
    // pass for a proper exit.
    int code;
};

class Exits : public ::testing::TestWithParam<ExitCase> {};

INSTANTIATE_TEST_SUITE_P(
    EpollDispatcher, Exits,
    ::testing::Values(ExitCase{"QuitFromATimer",
                               [](SocketPair&, std::thread&) { QTimer::singleShot(5, qApp, &QCoreApplication::quit); },
                               0},
                      ExitCase{"ExitFromASocketHandler",
                               [](SocketPair& p, std::thread&) {
                                   auto* n = new QSocketNotifier(p.fd[0], QSocketNotifier::Read, qApp);
                                   QObject::connect(n, &QSocketNotifier::activated, n, [n] {
                                       // Deleted later and not at once, because the notifier is
                                       // still emitting the signal that runs this handler.
                                       n->deleteLater();
                                       QCoreApplication::exit(7);
                                   });
                                   p.Send(1, "x");
                               },
                               7},
                      ExitCase{"ExitFromAnotherThread",
                               [](SocketPair&, std::thread& t) {
                                   t = std::thread([] {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       // Queued to the application object, so exit is called on
                                       // the main thread, whose loop it has to end, and not on
                                       // this one.
                                       QMetaObject::invokeMethod(
                                           qApp, [] { QCoreApplication::exit(3); }, Qt::QueuedConnection);
                                   });
                               },
                               3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(Exits, EndExec) {
    SocketPair pair;
    std::thread other;
    QTimer backstop;
    backstop.setSingleShot(true);
    QObject::connect(&backstop, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    backstop.start(5000);
    GetParam().arrange(pair, other);
    EXPECT_EQ(QCoreApplication::exec(), GetParam().code);
    // Only one case starts the thread. Destroying it while still joinable would terminate the
    // program, and joining one never started is an error.
    if (other.joinable()) other.join();
    QCoreApplication::processEvents(QEventLoop::AllEvents);  // what the handlers left to delete
}

TEST(EpollDispatcher, ATcpExchangeOnLoopback) {
    QTcpServer server;
    // Port 0 lets the system pick a free port, which the client then asks the server for.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QByteArray atServer, atClient;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = server.nextPendingConnection();
        // The socket is both captured by value, since the local is gone when data arrives, and
        // given as context, so the connection ends with it.
        QObject::connect(s, &QTcpSocket::readyRead, s, [&, s] {
            atServer += s->readAll();
            // TCP may deliver the line in pieces, so the answer waits for the newline. "ping\n"
            // then comes back as "pong ping\n".
            if (atServer.endsWith('\n')) s->write("pong " + atServer);
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    });
    QTcpSocket client;
    QObject::connect(&client, &QTcpSocket::connected, [&] { client.write("ping\n"); });
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { atClient += client.readAll(); });
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(WaitUntil([&] { return atClient == "pong ping\n"; }));
    client.disconnectFromHost();
    ASSERT_TRUE(WaitUntil([&] { return client.state() == QAbstractSocket::UnconnectedState; }));
}

TEST(EpollDispatcher, DeadlinesFireToTheirTimeOnceAndNotWhenClearedOrMovedOn) {
    EpollDispatcher& loop = Loop();
    int fired[3] = {0, 0, 0};
    // Stays negative if the callback never runs, so the final check for at least 0 would fail.
    std::int64_t lateNs = -1;
    std::int64_t due = 0;
    // Nanoseconds on the steady clock, the scale on which the deadlines below are set.
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    // Declared before the first callback because it captures them by reference. They get their
    // real values below, before the loop can run it.
    EpollDispatcher::Deadline moved = 0, cleared = 0;
    const EpollDispatcher::Deadline first = loop.AddDeadline([&] {
        ++fired[0];
        lateNs = now() - due;
        loop.SetDeadline(moved, now() + 60'000'000'000);  // an hour on: not in this pass
        loop.ClearDeadline(cleared);
    });
    moved = loop.AddDeadline([&] { ++fired[1]; });
    cleared = loop.AddDeadline([&] { ++fired[2]; });
    due = now() + 3'000'000;
    loop.SetDeadline(first, due);
    // One and two nanoseconds after the first, so the order is fixed: the first callback runs
    // while the other two are due but not yet called.
    loop.SetDeadline(moved, due + 1);
    loop.SetDeadline(cleared, due + 2);
    // Spins for 10 ms, past the 3 ms of all three deadlines, so they are overdue together when the
    // loop next runs.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (std::chrono::steady_clock::now() < until) {}
    ASSERT_TRUE(WaitUntil([&] { return fired[0] > 0; }));
    // Further passes would show a deadline that fires twice, or one that fires although it was
    // cleared or moved.
    for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents(QEventLoop::AllEvents);
    EXPECT_EQ(fired[0], 1);
    EXPECT_EQ(fired[1], 0);
    EXPECT_EQ(fired[2], 0);
    EXPECT_GE(lateNs, 0);
    // The callbacks refer to locals of this test, so they must be gone from the loop before it
    // returns.
    for (EpollDispatcher::Deadline d : {first, moved, cleared}) loop.RemoveDeadline(d);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Has to come before the application object, which would otherwise create a dispatcher of its
    // own. Qt takes ownership, so it is not deleted here.
    QCoreApplication::setEventDispatcher(new EpollDispatcher);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
