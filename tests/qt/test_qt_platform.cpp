// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTest>
#include <QTextLayout>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#if __has_include(<qpa/qplatformaccessibility.h>)
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#endif

#include "QtTestSupport.h"
#include "base/RuntimeError.h"
#include "platform/qt/PeriodicTicker.h"
#include "platform/qt/QtTcpClient.h"
#include "platform/qt/SharedTimers.h"
#include "platform/widgets/FramePacer.h"
#include "platform/widgets/LineShaper.h"
#include "platform/widgets/ListCommands.h"
#include "platform/widgets/LogView.h"
#include "platform/widgets/OwnBackground.h"
#include "platform/widgets/QtControls.h"

using namespace tolvane;
using namespace tolvane::qt;
using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

struct CheckBoxFixture {
    CheckBoxFixture() : box(new QCheckBox("Connect", &window)), check(box) {
        window.resize(200, 60);
        box->setGeometry(10, 10, 120, 24);
        check.OnClick({"chk_Click", [this] {
                           values.push_back(check.Value());
                           if (fail) throw RuntimeError("Invalid property value");
                       }});
        window.show();
    }
    QWidget window;
    QCheckBox* box;
    QtCheckBox check;
    std::vector<int> values;
    bool fail = false;
};

}  // namespace

TEST(QtCheckBox, AssignmentRunsTheHandlerBeforeItReturnsAlsoWhileDisabled) {
    CheckBoxFixture f;
    f.check.Value(1);
    EXPECT_EQ(f.values, std::vector<int>{1});
    f.check.Value(1);  // the same value runs nothing
    EXPECT_EQ(f.values, std::vector<int>{1});
    f.check.Enabled(false);
    f.check.Value(0);
    EXPECT_EQ(f.values, (std::vector<int>{1, 0}));
    EXPECT_THROW(f.check.Value(2), RuntimeError);
}

TEST(QtCheckBox, AnErrorInTheHandlerLeavesTheAssignment) {
    CheckBoxFixture f;
    f.fail = true;
    try {
        f.check.Value(1);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.Description(), "Invalid property value");
        EXPECT_EQ(e.Handler(), "chk_Click");
    }
    EXPECT_EQ(f.check.Value(), 1);
}

TEST(QtCheckBox, EveryWayTheOperatorChangesItRunsTheHandler) {
    CheckBoxFixture f;
    testsupport::ErrorRecorder errors;
    QTest::mouseClick(f.box, Qt::LeftButton);
    EXPECT_EQ(f.values, std::vector<int>{1});
    f.box->setFocus();
    QTest::keyClick(f.box, Qt::Key_Space);
    EXPECT_EQ(f.values, (std::vector<int>{1, 0}));
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(f.box);
    ASSERT_NE(acc, nullptr);
    ASSERT_NE(acc->actionInterface(), nullptr);
    acc->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(WaitUntil([&] { return f.values.size() == 3; }, 2000));
    EXPECT_EQ(f.values, (std::vector<int>{1, 0, 1}));
    // Disabled: the operator's click changes nothing.
    f.check.Enabled(false);
    QTest::mouseClick(f.box, Qt::LeftButton);
    acc->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    Spin(50);
    EXPECT_EQ(f.values.size(), 3u);
    EXPECT_EQ(f.check.Value(), 1);
    // An operator's change whose handler fails is reported, and the box keeps its new value.
    f.check.Enabled(true);
    f.fail = true;
    QTest::mouseClick(f.box, Qt::LeftButton);
    ASSERT_EQ(errors.errors.size(), 1u);
    EXPECT_EQ(errors.errors[0].handler, "chk_Click");
    EXPECT_EQ(f.check.Value(), 0);
}

namespace tolvane::qt {
void PrintTo(PeriodicTicker::Timer timer, std::ostream* os) {
    *os << (timer == PeriodicTicker::Timer::Kernel    ? "the kernel's timer"
            : timer == PeriodicTicker::Timer::Toolkit ? "the toolkit's timer"
                                                      : "the shared scheduler");
}
}  // namespace tolvane::qt

namespace {
std::string TimerName(PeriodicTicker::Timer timer) {
    return timer == PeriodicTicker::Timer::Kernel    ? "Kernel"
           : timer == PeriodicTicker::Timer::Toolkit ? "Toolkit"
                                                     : "Shared";
}
}  // namespace

// The timer's rules hold on each of the timers it can run on: the kernel's,
// the toolkit's and the thread's shared scheduler.
class QtTimerTest : public ::testing::TestWithParam<PeriodicTicker::Timer> {};
INSTANTIATE_TEST_SUITE_P(Timers, QtTimerTest,
                         ::testing::Values(PeriodicTicker::Timer::Kernel, PeriodicTicker::Timer::Toolkit,
                                           PeriodicTicker::Timer::Shared),
                         [](const auto& info) { return TimerName(info.param); });

TEST_P(QtTimerTest, IntervalRules) {
    QtTimer timer(1000, GetParam());
    int ticks = 0;
    timer.OnTimer({"tmr_Timer", [&] { ++ticks; }});
    EXPECT_THROW(timer.Interval(-1), RuntimeError);
    EXPECT_EQ(timer.Interval(), 1000);
    timer.Interval(0);
    timer.Enabled(true);
    EXPECT_TRUE(timer.Enabled());
    EXPECT_FALSE(timer.Running()) << "interval 0 leaves the timer idle";
    Spin(60);
    EXPECT_EQ(ticks, 0);
    timer.Interval(20);  // a running timer goes on at the new period
    EXPECT_TRUE(timer.Running());
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }, 2000));
    timer.Enabled(false);
    const int seen = ticks;
    Spin(60);
    EXPECT_EQ(ticks, seen);
    timer.Interval(500);
    EXPECT_FALSE(timer.Running()) << "changing the interval does not enable it";
}

// The first tick comes one interval after enabling; enabling a running
// timer again does not restart it.
TEST_P(QtTimerTest, EnablingARunningTimerLeavesItsScheduleAlone) {
    QtTimer timer(100, GetParam());
    QElapsedTimer clock;
    std::vector<double> at;
    timer.OnTimer({"tmr_Timer", [&] { at.push_back(clock.nsecsElapsed() / 1e6); }});
    clock.start();
    timer.Enabled(true);
    Spin(60);
    EXPECT_TRUE(at.empty()) << "no tick before one interval";
    timer.Enabled(true);
    ASSERT_TRUE(WaitUntil([&] { return !at.empty(); }, 2000));
    timer.Enabled(false);
    EXPECT_GE(at[0], 99.9);
    EXPECT_LT(at[0], 150) << "enabling it again at 60 ms would have moved the tick to 160 ms";
}

// The window's choice of how it reaches the X server is for its own
// connection: the environment of what it starts after is the user's, and a
// choice the user made is kept.
TEST(QtDisplayChoice, HoldsOnlyWhileTheApplicationOpensItsDisplay) {
    const char* name = "QT_XCB_NO_MITSHM";
    const QByteArray before = qgetenv(name);
    const bool wasSet = qEnvironmentVariableIsSet(name);
    struct Case {
        const char* what;
        const char* user;  // the user's own setting; null for none
        const char* during;
    };
    const Case cases[] = {
        {"no setting of the user's", nullptr, "1"},
        {"the user's own setting", "0", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.user) qputenv(name, c.user);
        else qunsetenv(name);
        {
            DisplayChoice choice;
            EXPECT_EQ(qgetenv(name), QByteArray(c.during));
            choice.Opened();
            EXPECT_EQ(qEnvironmentVariableIsSet(name), c.user != nullptr);
            EXPECT_EQ(qgetenv(name), QByteArray(c.user ? c.user : ""));
        }
        EXPECT_EQ(qgetenv(name), QByteArray(c.user ? c.user : ""));
    }
    if (wasSet) qputenv(name, before);
    else qunsetenv(name);
}

// A pass's picture goes to the X server through the connection's socket; the
// window's thread writes a pass of a few rows of a list, more than a quarter
// of the socket's usual buffer, and goes on without waiting for the server to
// read it. With the server stopped, the pass must still return: written
// whole into the buffer, not waiting for room. (Needs an X server with the
// pictures through the socket; the CTest test qt_x_connection runs it so.)
TEST(QtDisplayChoice, APassOfRowsIsWrittenWithoutWaitingForTheServer) {
    const int fd = DisplayChoice::ConnectionSocket();
    if (fd < 0 || !qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        GTEST_SKIP() << "no X connection without shared images";
    DisplayChoice choice;
    choice.Opened();
    ucred server{};
    socklen_t length = sizeof server;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &length), 0);
    ASSERT_GT(server.pid, 0);

    // A list's width and two rows: about 80 KB at 32 bits a pixel, more than
    // a quarter of the usual buffer and less than a quarter of the widened
    // one where the system holds it to its usual bound.
    QWidget rows;
    rows.setAttribute(Qt::WA_OpaquePaintEvent);
    rows.resize(660, 30);
    int passes = 0;
    struct Painted : QObject {
        int* passes;
        explicit Painted(int* p) : passes(p) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Paint) {
                QPainter painter(static_cast<QWidget*>(watched));
                painter.fillRect(static_cast<QWidget*>(watched)->rect(), Qt::darkBlue);
                ++*passes;
                return true;
            }
            return false;
        }
    } painted(&passes);
    rows.installEventFilter(&painted);
    rows.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&rows, 10000));
    // Nothing of the connection left unread before the server stops.
    const auto unread = [fd] {
        int bytes = 0;
        return ::ioctl(fd, TIOCOUTQ, &bytes) == 0 ? bytes : -1;
    };
    ASSERT_TRUE(WaitUntil([&] { return unread() == 0; }, 10000));

    ASSERT_EQ(::kill(server.pid, SIGSTOP), 0);
    // Should a pass wait for the server after all, the server goes on after
    // a generous deadline and the pass's time tells.
    std::promise<void> done;
    std::thread resume([&server, finished = done.get_future()] {
        finished.wait_for(std::chrono::seconds(10));
        ::kill(server.pid, SIGCONT);
    });
    QElapsedTimer pass;
    pass.start();
    const int before = passes;
    rows.repaint();
    const qint64 passMs = pass.elapsed();
    const int written = unread();
    done.set_value();
    resume.join();
    ::kill(server.pid, SIGCONT);
    EXPECT_EQ(passes, before + 1);
    EXPECT_LT(passMs, 5000) << "the pass waited for the X server to read it";
    EXPECT_GT(written, 660 * 30 * 4) << "the pass's picture was in the socket, unread";
}

TEST(QtTextField, WritingTheTextItAlreadyHoldsLeavesTheFieldAlone) {
    // The send tick rewrites the interval displays on every tick.
    QLineEdit edit;
    QtTextField field(&edit);
    field.Text("500");
    edit.selectAll();
    field.Text("500");
    EXPECT_EQ(edit.selectedText(), "500") << "the operator's selection survives the tick";
    field.Text("50\u00e9\ud55c");
    EXPECT_EQ(edit.text(), QString::fromUtf8("50\u00e9\ud55c"));
    EXPECT_EQ(field.Text(), "50\u00e9\ud55c") << "text crosses as UTF-8";
    EXPECT_FALSE(edit.hasSelectedText());
}

// The timers' schedule, on real time with wide margins.
class Ticks {
public:
    Ticks() { clock_.start(); }
    void Note() { at.push_back(clock_.nsecsElapsed() / 1e6); }
    std::vector<double> at;  // ms since the fixture was made

private:
    QElapsedTimer clock_;
};

// Every rule of the schedule holds for each timer: the kernel's, the
// toolkit's that stands in where the kernel's is not to be had, and the
// thread's shared scheduler that many tickers run on.
class PeriodicTickerTest : public ::testing::TestWithParam<PeriodicTicker::Timer> {};
INSTANTIATE_TEST_SUITE_P(Timers, PeriodicTickerTest,
                         ::testing::Values(PeriodicTicker::Timer::Kernel, PeriodicTicker::Timer::Toolkit,
                                           PeriodicTicker::Timer::Shared),
                         [](const auto& info) { return TimerName(info.param); });

TEST_P(PeriodicTickerTest, HandlersThatTakeTimeDoNotPushTheScheduleBack) {
    Ticks t;
    PeriodicTicker ticker(GetParam(), [&] {
        t.Note();
        QThread::msleep(8);
    });
    EXPECT_EQ(ticker.Kind(), GetParam());
    ticker.Start(20);
    ASSERT_TRUE(WaitUntil([&] { return t.at.size() >= 10; }, 3000));
    ticker.Stop();
    EXPECT_NEAR(t.at[0], 20, 15);
    EXPECT_NEAR(t.at[9], 200, 40) << "a timer restarted after each handler would tick the tenth time at 280 ms";
}

// However busy the machine, no tick comes before it is due: the n-th tick
// comes n periods or more after the start. A thread that keeps a core busy
// for a bounded time stands in for the load (one only: other tests run
// beside this one, on machines of two cores too).
TEST_P(PeriodicTickerTest, NoTickComesBeforeItIsDueUnderLoad) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int i = 0; i < 1; ++i)
        load.emplace_back([&stop] {
            QElapsedTimer t;
            t.start();
            std::atomic<unsigned long> spin{0};
            while (!stop && t.elapsed() < 5000) spin.fetch_add(1, std::memory_order_relaxed);
        });
    Ticks t;
    constexpr int kPeriodMs = 7;
    PeriodicTicker ticker(GetParam(), [&] { t.Note(); });
    ticker.Start(kPeriodMs);
    WaitUntil([&] { return t.at.size() >= 60; }, 3000);
    ticker.Stop();
    stop = true;
    for (auto& th : load) th.join();
    ASSERT_GE(t.at.size(), 10u);
    for (std::size_t n = 0; n < t.at.size(); ++n) EXPECT_GE(t.at[n], (n + 1) * kPeriodMs) << "tick " << n + 1;
}

// A loaded machine only ever makes a tick later: the bound on how late the
// fourth tick may come after the third is met by the best of a few trials.
TEST_P(PeriodicTickerTest, TicksMissedWhileTheLoopWasHeldUpComeAsOne) {
    double bestGap = 0;
    for (int trial = 0; trial < 5 && (trial == 0 || std::abs(bestGap - 20) > 12); ++trial) {
        Ticks t;
        PeriodicTicker ticker(GetParam(), [&] {
            t.Note();
            if (t.at.size() == 1) QThread::msleep(70);  // past the ticks due at 40, 60 and 80 ms
        });
        ticker.Start(20);
        ASSERT_TRUE(WaitUntil([&] { return t.at.size() >= 4; }, 10000));
        ticker.Stop();
        EXPECT_GE(t.at[1], 85);
        // The ticks due at 40, 60 and 80 ms came as that one late tick: the next
        // is the one due at 100 ms (ticks are never early), not a second at once.
        EXPECT_GE(t.at[2], 99.5) << "one late tick, not three at once";
        const double gap = t.at[3] - t.at[2];
        if (trial == 0 || std::abs(gap - 20) < std::abs(bestGap - 20)) bestGap = gap;
    }
    EXPECT_NEAR(bestGap, 20, 12) << "then on with the schedule";
}

TEST_P(PeriodicTickerTest, AStopOrRestartForgetsATickNotYetHandled) {
    int ticks = 0;
    PeriodicTicker ticker(GetParam(), [&] { ++ticks; });
    ticker.Start(5);
    QThread::msleep(30);  // due, but the loop has not run
    ticker.Stop();
    Spin(40);
    EXPECT_EQ(ticks, 0);

    ticker.Start(5);
    QThread::msleep(30);
    ticker.Start(200);  // the first tick one new period from now
    Spin(60);
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(WaitUntil([&] { return ticks == 1; }, 2000));

    // Two timers seen due in the same pass of the loop, each restarting the
    // other: the second must not tick on the expiry its restart forgot.
    int a = 0, b = 0;
    PeriodicTicker* pa = nullptr;
    PeriodicTicker* pb = nullptr;
    PeriodicTicker ta(GetParam(), [&] { ++a, pa->Stop(), pb->Start(500); });
    PeriodicTicker tb(GetParam(), [&] { ++b, pb->Stop(), pa->Start(500); });
    pa = &ta, pb = &tb;
    ta.Start(5), tb.Start(5);
    QThread::msleep(30);
    Spin(60);
    EXPECT_EQ(a + b, 1);
}

// A Change click handled while the timer's tick waits in the queue restarts
// the timer: the tick queued for the old schedule is dropped, and the timer
// ticks again one new period later (and on), rather than never again.
TEST_P(PeriodicTickerTest, ATimerRestartedWhileItsTickWaitsInTheQueueTicksAfterItsNewPeriod) {
    std::vector<double> at;  // ms since the restart
    QElapsedTimer restart;
    PeriodicTicker ticker(GetParam(), [&] { at.push_back(restart.isValid() ? restart.nsecsElapsed() / 1e6 : -1); });
    ticker.Start(5);
    QThread::msleep(30);  // due
    // One pass of the loop sees the expiry and queues the tick, which the
    // next pass would handle.
    const auto wakeUps = ticker.WakeUps();
    for (int i = 0; i < 100 && ticker.WakeUps() == wakeUps; ++i) QCoreApplication::processEvents();
    ASSERT_GT(ticker.WakeUps(), wakeUps) << "the loop saw the expiry";
    ASSERT_TRUE(at.empty()) << "the tick still waits in the queue";
    restart.start();
    ticker.Start(80);
    Spin(40);
    EXPECT_TRUE(at.empty()) << "the tick of the old schedule is dropped";
    ASSERT_TRUE(WaitUntil([&] { return at.size() >= 2; }, 3000)) << "the timer ticks again after its new period";
    ticker.Stop();
    EXPECT_GE(at[0], 80) << "one new period after the restart";
    EXPECT_NEAR(at[1] - at[0], 80, 40) << "and on at it";
}

// Started again and again well within its period, as the receive time-out is
// with every request, the timer ticks one period after the last start, never
// sooner, and wakes the thread at most about once a period meanwhile.
TEST_P(PeriodicTickerTest, ATimerStartedAgainAndAgainTicksOnePeriodAfterTheLastStart) {
    QElapsedTimer clock;
    clock.start();
    std::vector<double> ticks;
    PeriodicTicker ticker(GetParam(), [&] { ticks.push_back(clock.nsecsElapsed() / 1e6); });
    double lastStart = 0;
    while (clock.elapsed() < 350) {
        ticker.Start(100);
        lastStart = clock.nsecsElapsed() / 1e6;
        Spin(1);
    }
    EXPECT_TRUE(ticks.empty()) << "no tick while it is started again within its period";
    EXPECT_LE(ticker.WakeUps(), 350 / 100 + 2u) << "about one early expiry a period at most";
    ASSERT_TRUE(WaitUntil([&] { return !ticks.empty(); }, 2000));
    ticker.Stop();
    EXPECT_GE(ticks[0] - lastStart, 99.9) << "never before one period after the last start";
    EXPECT_NEAR(ticks[0] - lastStart, 100, 40);
}

// A stopped timer does not go on waking the thread.
TEST_P(PeriodicTickerTest, AStoppedTimerSleeps) {
    int ticks = 0;
    PeriodicTicker ticker(GetParam(), [&] { ++ticks; });
    ticker.Start(2);
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 3; }, 2000));
    ticker.Stop();
    const auto wakeUps = ticker.WakeUps();
    Spin(100);
    EXPECT_LE(ticker.WakeUps(), wakeUps + 1) << "one expiry at most after the stop, at 2 ms for 100 ms";
    EXPECT_GE(ticks, 3);
}

TEST_P(PeriodicTickerTest, AHandlerThatStopsOrRestartsItsTimerIsObeyed) {
    int ticks = 0;
    PeriodicTicker* self = nullptr;
    PeriodicTicker stops(GetParam(), [&] {
        ++ticks;
        self->Stop();
    });
    self = &stops;
    stops.Start(10);
    ASSERT_TRUE(WaitUntil([&] { return ticks == 1; }, 2000));
    Spin(60);
    EXPECT_EQ(ticks, 1);
    EXPECT_FALSE(stops.Active());

    Ticks t;
    PeriodicTicker* again = nullptr;
    PeriodicTicker restarts(GetParam(), [&] {
        t.Note();
        if (t.at.size() == 1) again->Start(100);
    });
    again = &restarts;
    restarts.Start(10);
    ASSERT_TRUE(WaitUntil([&] { return t.at.size() >= 2; }, 3000));
    restarts.Stop();
    EXPECT_NEAR(t.at[1] - t.at[0], 100, 40) << "the new period counts from the restart";
}

TEST_P(PeriodicTickerTest, AReplyThatCameInAsTheTickFellDueIsHandledFirst) {
    // The send tick must find the reply to the last request already read.
    std::vector<std::string> order;
    PeriodicTicker* self = nullptr;
    PeriodicTicker ticker(GetParam(), [&] {
        order.push_back("tick");
        self->Stop();
    });
    self = &ticker;
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    QSocketNotifier incoming(pipe[0], QSocketNotifier::Read);  // watched after the timer, as a socket is
    QObject context;
    QObject::connect(&incoming, &QSocketNotifier::activated, &context, [&] {
        char c;
        ASSERT_EQ(::read(pipe[0], &c, 1), 1);
        QMetaObject::invokeMethod(
            &context, [&] { order.push_back("reply"); }, Qt::QueuedConnection);
    });
    ticker.Start(5);
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    QThread::msleep(20);  // both due before the loop looks
    ASSERT_TRUE(WaitUntil([&] { return order.size() >= 2; }, 2000));
    EXPECT_EQ(order, (std::vector<std::string>{"reply", "tick"}));
    ::close(pipe[0]);
    ::close(pipe[1]);
}

// Thousands of tickers on the shared scheduler, all falling due while the
// loop is held up: their ticks come in the order of their due times (the
// order they were started in, for the same time); the ones stopped never
// tick, the ones restarted tick on their new period; each ticks once, as it
// stops itself, and none is left scheduled.
TEST(SharedTimers, ThousandsOfTickersTickInTheOrderOfTheirDueTimes) {
    constexpr int kTickers = 3000;
    struct Expect {
        int period, phase, k;
        bool operator<(const Expect& o) const { return std::tie(period, phase, k) < std::tie(o.period, o.phase, o.k); }
    };
    std::vector<std::unique_ptr<PeriodicTicker>> tickers;
    std::vector<int> order, ticks(kTickers, 0);
    for (int k = 0; k < kTickers; ++k) {
        tickers.push_back(std::make_unique<PeriodicTicker>(PeriodicTicker::Timer::Shared, [&, k] {
            order.push_back(k);
            ++ticks[k];
            tickers[k]->Stop();
        }));
    }
    // Periods 20 ms apart: starting them all takes far less, so their due
    // times fall in the order of (period, start).
    auto period = [](int k, int salt) { return 20 * (1 + (k * 7919 + salt) % 10); };
    std::vector<Expect> expected;
    for (int k = 0; k < kTickers; ++k) tickers[k]->Start(period(k, 0));
    for (int k = 0; k < kTickers; ++k) {
        if (k % 3 == 1) tickers[k]->Stop();
        else if (k % 3 == 2) tickers[k]->Start(period(k, 3));  // started again, on another period
    }
    for (int k = 0; k < kTickers; ++k)
        if (k % 3 == 0) expected.push_back({period(k, 0), 0, k});
        else if (k % 3 == 2) expected.push_back({period(k, 3), 1, k});
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(SharedTimers::Join().Scheduled(), expected.size());
    SharedTimers::Leave();
    QThread::msleep(250);  // every one due
    ASSERT_TRUE(WaitUntil([&] { return order.size() >= expected.size(); }, 5000));
    Spin(50);
    ASSERT_EQ(order.size(), expected.size()) << "each ticks once; the stopped ones never";
    for (std::size_t i = 0; i < expected.size(); ++i) { ASSERT_EQ(order[i], expected[i].k) << "tick " << i; }
    EXPECT_EQ(SharedTimers::Join().Scheduled(), 0u);
    SharedTimers::Leave();
}

// A thousand tickers running at once each keep their own schedule: no tick
// before it is due, as many as the time allows, and none after a stop.
TEST(SharedTimers, ThousandsOfRunningTickersKeepEachTheirOwnSchedule) {
    constexpr int kTickers = 1000;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::vector<double>> at(kTickers);
    std::vector<double> started(kTickers);
    std::vector<std::unique_ptr<PeriodicTicker>> tickers;
    auto period = [](int k) { return 5 + k % 21; };
    for (int k = 0; k < kTickers; ++k) {
        tickers.push_back(std::make_unique<PeriodicTicker>(PeriodicTicker::Timer::Shared,
                                                           [&, k] { at[k].push_back(clock.nsecsElapsed() / 1e6); }));
        started[k] = clock.nsecsElapsed() / 1e6;
        tickers[k]->Start(period(k));
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return std::all_of(at.begin(), at.end(), [](const auto& a) { return a.size() >= 4; }); }, 5000));
    for (auto& t : tickers) t->Stop();
    const double stopped = clock.nsecsElapsed() / 1e6;
    std::vector<std::size_t> seen(kTickers);
    for (int k = 0; k < kTickers; ++k) seen[k] = at[k].size();
    Spin(60);
    for (int k = 0; k < kTickers; ++k) {
        SCOPED_TRACE("ticker " + std::to_string(k));
        ASSERT_EQ(at[k].size(), seen[k]) << "no tick after the stop";
        for (std::size_t n = 0; n < at[k].size(); ++n) {
            ASSERT_GE(at[k][n], started[k] + (n + 1) * period(k) - 0.001) << "tick " << n + 1 << " came early";
        }
        ASSERT_LE(at[k].size(), static_cast<std::size_t>((stopped - started[k]) / period(k)) + 1);
    }
}

// A tick's handler that destroys another ticker whose tick waits in the same
// batch, and makes a new one in its place: the destroyed one never ticks,
// and the new one only on its own schedule.
TEST(SharedTimers, ATickerDestroyedInsideAnotherTickNeverTicks) {
    int destroyedTicks = 0, newTicks = 0;
    QElapsedTimer made;
    double newFirst = -1;
    std::unique_ptr<PeriodicTicker> victim, replacement;
    PeriodicTicker killer(PeriodicTicker::Timer::Shared, [&] {
        if (!victim) return;
        victim.reset();
        made.start();
        replacement = std::make_unique<PeriodicTicker>(PeriodicTicker::Timer::Shared, [&] {
            if (newTicks++ == 0) newFirst = made.nsecsElapsed() / 1e6;
        });
        replacement->Start(40);
    });
    victim = std::make_unique<PeriodicTicker>(PeriodicTicker::Timer::Shared, [&] { ++destroyedTicks; });
    killer.Start(5);
    victim->Start(6);     // due just after the killer
    QThread::msleep(30);  // both due in the same wake-up
    ASSERT_TRUE(WaitUntil([&] { return newTicks >= 1; }, 3000));
    killer.Stop();
    replacement.reset();
    EXPECT_EQ(destroyedTicks, 0);
    EXPECT_GE(newFirst, 39.9) << "the new ticker took the destroyed one's place, not its tick";
}

// A batch of many ticks that take time does not hold back what comes in
// meanwhile: the reply to the first tick's request is read before the last
// tick runs, and every tick still runs once, in order.
TEST(SharedTimers, ALongBatchLetsWhatCameInMeanwhileBeRead) {
    constexpr int kTickers = 100;
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    std::vector<int> order;
    int ticksWhenRead = -1;
    QSocketNotifier incoming(pipe[0], QSocketNotifier::Read);
    QObject::connect(&incoming, &QSocketNotifier::activated, &incoming, [&] {
        char c;
        ASSERT_EQ(::read(pipe[0], &c, 1), 1);
        ticksWhenRead = static_cast<int>(order.size());
    });
    std::vector<std::unique_ptr<PeriodicTicker>> tickers;
    for (int k = 0; k < kTickers; ++k) {
        tickers.push_back(std::make_unique<PeriodicTicker>(PeriodicTicker::Timer::Shared, [&, k] {
            order.push_back(k);
            tickers[k]->Stop();
            if (k == 0) {
                ASSERT_EQ(::write(pipe[1], "x", 1), 1);  // the request, answered at once
            }
            QElapsedTimer busy;
            busy.start();
            while (busy.nsecsElapsed() < 200'000) {}
        }));
    }
    for (auto& t : tickers) t->Start(10);
    QThread::msleep(30);  // all due in one wake-up
    ASSERT_TRUE(WaitUntil([&] { return static_cast<int>(order.size()) == kTickers && ticksWhenRead >= 0; }, 5000));
    EXPECT_LT(ticksWhenRead, kTickers / 2) << "the reply waited for 20 ms of ticks";
    for (int k = 0; k < kTickers; ++k) EXPECT_EQ(order[k], k);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

// A window whose drawing passes are counted.
class CountedWindow : public QWidget {
public:
    CountedWindow() {
        resize(80, 40);
        show();
        Spin(50);
        passes = 0;
    }
    int passes = 0;

protected:
    void paintEvent(QPaintEvent*) override { ++passes; }
};

TEST(FramePacer, ChangesCloseTogetherAreDrawnInOnePassSoonAfter) {
    CountedWindow w;
    new FramePacer(&w);
    w.update(QRect(0, 0, 10, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(w.passes, 0) << "held back for a moment";
    w.update(QRect(20, 0, 10, 10));
    ASSERT_TRUE(WaitUntil([&] { return w.passes > 0; }, 1000));
    Spin(30);
    EXPECT_EQ(w.passes, 1);
    w.update();
    EXPECT_TRUE(WaitUntil([&] { return w.passes == 2; }, 1000)) << "and the next change is drawn as well";
}

// However fast the changes come, the window is drawn no more often than once
// per frame of the screen, and the last change is drawn too.
TEST(FramePacer, AtMostOnePassPerFrame) {
    CountedWindow w;
    auto* pacer = new FramePacer(&w);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) {
        w.update(QRect(0, 0, 10, 10));
        Spin(1);
    }
    const qint64 spent = t.elapsed();
    Spin(3 * pacer->FrameMs());
    EXPECT_GE(w.passes, 2);
    EXPECT_LE(w.passes, spent / pacer->FrameMs() + 2) << "frame " << pacer->FrameMs() << " ms";
}

// While lines come more often than frames, a pass that falls due between two
// of them waits for the next one; when none comes, it is drawn all the same,
// a frame later at most, with the work the last line asked for done first.
// A loaded machine may run the line only after the pass it was to come
// before: such a trial does not count.
TEST(FramePacer, APassWaitingForTheNextLineIsDrawnWhenNoneComes) {
    int trials = 0;
    for (int attempt = 0; attempt < 10 && trials == 0; ++attempt) {
        CountedWindow w;
        auto* pacer = new FramePacer(&w);
        int worked = 0;
        int passesAtLine = -1;
        const auto line = [&] {  // as a list does when a line comes: its row is to be drawn
            passesAtLine = w.passes;
            w.update(QRect(0, 20, 10, 10));
            pacer->LineCame();
            pacer->BeforePass(&w, [&] { ++worked; });
        };
        line();
        ASSERT_TRUE(WaitUntil([&] { return w.passes == 1; }, 10000));
        w.update(QRect(0, 0, 10, 10));  // sooner than a frame after the pass: drawn the frame after
        const int frame = pacer->FrameMs();
        passesAtLine = -1;
        QTimer::singleShot(frame + frame / 2, &w, line);
        ASSERT_TRUE(WaitUntil([&] { return passesAtLine >= 0 && w.passes >= 2; }, 10000))
            << "drawn, though no later line came";
        if (passesAtLine != 1) continue;  // the line came after the pass: no trial
        ++trials;
        EXPECT_EQ(worked, 2);
        Spin(3 * frame);
        EXPECT_EQ(w.passes, 2);
    }
    ASSERT_GT(trials, 0) << "the machine never let the line come in time";
}

// A pass held for the next line, timed: with no line it is drawn a frame
// after it fell due, at the latest; when the line comes it is drawn at once.
// A loaded machine only ever makes a pass later, so each case is tried a few
// times: a trial whose line came too late to hold the pass does not count,
// and the bounds above are met by the best trial.
TEST(FramePacer, AHeldPassIsDrawnWithinAFrameOrAtOnceWhenTheLineComes) {
    class TimedWindow : public CountedWindow {
    public:
        TimedWindow() { clock.start(); }
        QElapsedTimer clock;
        std::vector<qint64> passAtUs;

    protected:
        void paintEvent(QPaintEvent* e) override {
            CountedWindow::paintEvent(e);
            passAtUs.push_back(clock.nsecsElapsed() / 1000);
        }
    };
    for (const bool lineComes : {false, true}) {
        SCOPED_TRACE(lineComes ? "the line comes" : "no line comes");
        qint64 best = std::numeric_limits<qint64>::max(), frameUs = 0;
        int trials = 0;
        for (int attempt = 0; attempt < 10 && trials < 3; ++attempt) {
            TimedWindow w;
            auto* pacer = new FramePacer(&w);
            frameUs = pacer->FrameMs() * 1000;
            const auto line = [&] {  // as a list does when a line comes: its row is to be drawn
                w.update(QRect(0, 20, 10, 10));
                pacer->LineCame();
                pacer->BeforePass(&w, [] {});
            };
            const auto nowUs = [&] { return w.clock.nsecsElapsed() / 1000; };
            line();
            ASSERT_TRUE(WaitUntil([&] { return w.passes == 1; }, 10000));
            const qint64 firstUs = w.passAtUs.at(0);
            // A change right after the pass falls due two frames after it; a
            // line half a frame before then holds it for the next line.
            w.update(QRect(0, 0, 10, 10));
            ASSERT_TRUE(WaitUntil([&] { return nowUs() >= firstUs + 3 * frameUs / 2; }, 10000));
            const qint64 dueUs = firstUs + 2 * frameUs;
            if (nowUs() > dueUs - frameUs / 4 || w.passes != 1) continue;  // too late to hold: no trial
            line();
            if (!lineComes) {
                ASSERT_TRUE(WaitUntil([&] { return w.passes == 2; }, 10000)) << "drawn, though no later line came";
                const qint64 afterDue = w.passAtUs.at(1) - dueUs;
                EXPECT_GE(afterDue, frameUs / 2) << "held for the next line";
                best = std::min(best, afterDue);
                ++trials;
                continue;
            }
            ASSERT_TRUE(WaitUntil([&] { return nowUs() >= dueUs + 3000; }, 10000));
            if (nowUs() < dueUs + frameUs / 2) { EXPECT_EQ(w.passes, 1) << "held for the next line"; }
            if (w.passes != 1) continue;
            line();
            const qint64 lineUs = nowUs();
            ASSERT_TRUE(WaitUntil([&] { return w.passes == 2; }, 10000));
            best = std::min(best, w.passAtUs.at(1) - lineUs);
            ++trials;
        }
        ASSERT_GT(trials, 0) << "the machine never let a line come in time";
        if (!lineComes) {
            EXPECT_LE(best, frameUs + frameUs / 2) << "a frame at most";
        } else {
            EXPECT_LE(best, std::max<qint64>(5000, frameUs / 2)) << "drawn as the line came";
        }
    }
}

TEST(QtApp, DoEventsRunsQueuedHandlersAndDrawsAfterwards) {
    CountedWindow w;
    QtApp app;
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    w.update();
    app.DoEvents();
    EXPECT_TRUE(ran);
    EXPECT_EQ(w.passes, 0) << "drawing waits for the handler that called DoEvents";
    EXPECT_TRUE(WaitUntil([&] { return w.passes == 1; }, 1000)) << "and is not lost";
}

// The run indicator on a background of its own shows, lit and dark turn
// about, what one drawn straight onto its parent's background of that colour
// shows.
namespace {

// Backgrounds a palette may give, each as the toolkit fills it.
struct Behind {
    const char* name;
    QBrush brush;
};
std::vector<Behind> Backgrounds() {
    QPixmap tile(7, 5);
    tile.fill(QColor(250, 240, 200));
    {
        QPainter p(&tile);
        p.fillRect(0, 0, 3, 2, QColor(30, 90, 160));
    }
    QLinearGradient logical(0, 0, 0, 60);
    logical.setColorAt(0, QColor(255, 255, 255));
    logical.setColorAt(1, QColor(120, 160, 200));
    QLinearGradient boxed(0, 0, 1, 1);
    boxed.setCoordinateMode(QGradient::ObjectBoundingMode);
    boxed.setColorAt(0, QColor(240, 250, 240));
    boxed.setColorAt(1, QColor(60, 120, 60));
    return {{"one colour", QBrush(QColor(255, 255, 224))},
            {"a tiled picture", QBrush(tile)},
            {"a gradient of the widget's coordinates", QBrush(logical)},
            {"a gradient of the widget's box", QBrush(boxed)}};
}

}  // namespace

TEST(QtShape, AnIndicatorOnItsOwnBackgroundLooksAsOneDrawnOnItsParent) {
    for (const bool toolkitFills : {true, false})
        for (const QSize size : {QSize(17, 17), QSize(31, 20), QSize(12, 25)}) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                         (toolkitFills ? ", the toolkit fills it" : ", it fills it itself"));
            QWidget window;
            QPalette behind = window.palette();
            behind.setColor(QPalette::Window, QColor(212, 208, 200));
            window.setPalette(behind);
            window.setAutoFillBackground(true);
            window.resize(100, 60);
            auto* own = new RunIndicator(&window);  // fills its own background, as the window's does
            if (toolkitFills) own->setAutoFillBackground(true);
            else SetOwnBackground(*own, true);
            own->setGeometry(QRect(QPoint(5, 5), size));
            auto* bare = new RunIndicator(&window);
            bare->setGeometry(QRect(QPoint(50, 5), size));
            window.show();
            const auto shown = [&](QWidget* w) {
                return window.screen()
                    ->grabWindow(window.winId(), w->x(), w->y(), w->width(), w->height())
                    .toImage()
                    .convertToFormat(QImage::Format_RGB32);
            };
            for (const QColor fill : {QColor(255, 0, 0), QColor(128, 0, 0), QColor(255, 0, 0), QColor(0, 128, 0)}) {
                own->setFillColor(fill);
                bare->setFillColor(fill);
                Spin(30);
                EXPECT_EQ(shown(own), shown(bare)) << fill.name().toStdString();
            }
        }
}

// An indicator that fills its own background shows what one the toolkit
// fills shows, whatever the palette's brush.
TEST(QtShape, AnIndicatorFillingItsOwnBackgroundLooksAsOneTheToolkitFills) {
    for (const Behind& b : Backgrounds()) {
        SCOPED_TRACE(b.name);
        QWidget window;
        window.resize(100, 60);
        QPalette palette = window.palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setBrush(group, QPalette::Window, b.brush);
        auto* toolkit = new RunIndicator(&window);
        toolkit->setPalette(palette);
        toolkit->setAutoFillBackground(true);
        toolkit->setGeometry(5, 5, 31, 20);
        auto* own = new RunIndicator(&window);
        own->setPalette(palette);
        SetOwnBackground(*own, true);
        own->setGeometry(50, 5, 31, 20);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto shown = [&](QWidget* w) {
            return window.screen()
                ->grabWindow(window.winId(), w->x(), w->y(), w->width(), w->height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        for (const QColor fill : {QColor(255, 0, 0), QColor(128, 0, 0)}) {
            toolkit->setFillColor(fill);
            own->setFillColor(fill);
            Spin(30);
            EXPECT_EQ(shown(own), shown(toolkit)) << fill.name().toStdString();
        }
    }
}

TEST(QtShape, FillColourReadsBackWhatWasSet) {
    RunIndicator indicator;
    QtShape shape(&indicator);
    EXPECT_EQ(shape.FillColor(), 128);
    for (Long c : {255, 128, 0x00C0FFFF, 0}) {
        shape.FillColor(c);
        EXPECT_EQ(shape.FillColor(), c);
    }
    EXPECT_EQ(indicator.fillColor(), QColor(0, 0, 0));
    shape.FillColor(255);
    EXPECT_EQ(indicator.fillColor(), QColor(255, 0, 0));
}

TEST(QtClock, DateAndTimeWithSeconds) {
    QtClock clock;
    const std::string time = clock.TimeText();
    EXPECT_FALSE(clock.DateText().empty());
    // Hours, minutes and seconds: at least two separators.
    EXPECT_GE(std::count(time.begin(), time.end(), ':') + std::count(time.begin(), time.end(), '.'), 2) << time;
    // The texts are kept for a second at most: the time of day moves on.
    QThread::msleep(2000);
    EXPECT_NE(clock.TimeText(), time);
}

namespace {

// What each locale's date and time are written in: its short date, and its
// short time with the seconds. The texts expected are what the toolkit's
// locale writes in these formats, so that a change of the locale data (its
// digits, its words for AM and PM) changes them alike.
const struct LocaleCase {
    const char* locale;
    const char* dateFormat;
    const char* timeFormat;
    const char* time = nullptr;  // the text itself, where it is the point
} kLocales[] = {
    {"C", "d MMM yyyy", "HH:mm:ss"},
    {"en_US", "M/d/yy", "h:mm:ss AP"},
    {"fi_FI", "d.M.yyyy", "H.mm.ss", "14.05.09"},
    {"ko_KR", "yy. M. d.", "AP h:mm:ss"},
    {"ar_EG", "d\u200f/M\u200f/yyyy", "h:mm:ss AP"},
    {"de_DE", "dd.MM.yy", "HH:mm:ss"},
    // Hours and minutes apart by a word, "HH 'h' mm": the seconds as the
    // locale writes them itself, not after a colon ("14 h 05:09").
    {"fr_CA", "yyyy-MM-dd", "HH 'h' mm 'min' ss 's'", "14 h 05 min 09 s"},
};

QLocale LocaleOf(const LocaleCase& c) {
    return c.locale == std::string("C") ? QLocale::c() : QLocale(QString::fromLatin1(c.locale));
}

}  // namespace

TEST(QtClock, TheLocalesOwnTextsWithSeconds) {
    for (const auto& c : kLocales) {
        SCOPED_TRACE(c.locale);
        const QLocale locale = LocaleOf(c);
        const QDate date(2026, 12, 20);
        const QTime time(14, 5, 9);
        EXPECT_EQ(QtClock::DateTextOf(locale, date), locale.toString(date, QString::fromUtf8(c.dateFormat)));
        EXPECT_EQ(QtClock::TimeTextOf(locale, time), locale.toString(time, QString::fromUtf8(c.timeFormat)));
        if (c.time) { EXPECT_EQ(QtClock::TimeTextOf(locale, time), QString::fromUtf8(c.time)); }
        // The texts reach the logic whole: nothing becomes "?".
        const QtClock clock(locale);
        EXPECT_EQ(clock.TimeText().find('?'), std::string::npos);
        EXPECT_EQ(QString::fromStdString(clock.DateText()), QtClock::DateTextOf(locale, QDate::currentDate()));
    }
}

// A note's time of day is the line's time text with the ms after its
// seconds, in every locale: a line and its tooltip read the same time.
TEST(QtClock, TimeOfDayIsTheTimeTextToTheMillisecond) {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = now - now % 1000;
    for (const auto& c : kLocales) {
        SCOPED_TRACE(c.locale);
        const QLocale locale = LocaleOf(c);
        QString format = QString::fromUtf8(c.timeFormat);
        format.insert(format.lastIndexOf(QLatin1String("ss")) + 2, QStringLiteral(".zzz"));
        const QtClock clock(locale);
        // Within one second, across its end, and a second again after another.
        for (const qint64 ms : {now, second + 999, second + 1000, second + 1, now - 86'400'000, second + 7}) {
            const QTime time = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().time();
            const QString text = QString::fromStdString(clock.TimeOfDay(ms));
            EXPECT_EQ(text, locale.toString(time, format)) << ms;
            QString withoutMs = text;
            withoutMs.remove(locale.toString(time, QStringLiteral("'.'zzz")));
            EXPECT_EQ(withoutMs, QtClock::TimeTextOf(locale, time)) << ms;
        }
    }
    // The line's time and its note's, read together, are the same text.
    const QtClock fi(QLocale(QStringLiteral("fi_FI")));
    const std::int64_t ms = fi.EpochMs();
    const std::string line = fi.TimeText(), note = fi.TimeOfDay(ms);
    if (QDateTime::currentMSecsSinceEpoch() / 1000 == ms / 1000) { EXPECT_EQ(note.substr(0, line.size()), line); }
}

// Clocks of different locales side by side, each read in turn for the same
// seconds: each writes its own locale's texts, however the others read.
TEST(QtClock, ClocksOfDifferentLocalesReadTheSameSecondsEachInItsOwnTexts) {
    std::vector<std::unique_ptr<QtClock>> clocks;
    std::vector<QLocale> locales;
    for (const auto& c : kLocales) {
        locales.push_back(LocaleOf(c));
        clocks.push_back(std::make_unique<QtClock>(locales.back()));
        clocks.push_back(std::make_unique<QtClock>(locales.back()));  // two alike share
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const qint64 ms : {now, now + 1, now - 3'600'000, now + 2}) {
        const QTime time = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().time();
        for (std::size_t i = 0; i < clocks.size(); ++i) {
            const QLocale& locale = locales[i / 2];
            QString withoutMs = QString::fromStdString(clocks[i]->TimeOfDay(ms));
            withoutMs.remove(locale.toString(time, QStringLiteral("'.'zzz")));
            EXPECT_EQ(withoutMs, QtClock::TimeTextOf(locale, time)) << locale.name().toStdString() << " " << ms;
        }
    }
}

TEST(Dispatch, AnErrorInAnUnguardedHandlerIsReportedAndTheLoopGoesOn) {
    testsupport::ErrorRecorder errors;
    QtTimer timer(10);
    int ticks = 0;
    timer.OnTimer({"tmrFails_Timer", [&] {
                       ++ticks;
                       throw RuntimeError("Overflow");
                   }});
    timer.Enabled(true);
    EXPECT_TRUE(WaitUntil([&] { return ticks >= 3; }, 2000));
    ASSERT_GE(errors.errors.size(), 3u);
    EXPECT_EQ(errors.errors[0].handler, "tmrFails_Timer");
    EXPECT_EQ(errors.errors[0].description, "Overflow");
}

TEST(Dispatch, TheProgramsMessageIsOneWindowThatRepeatsUpdate) {
    QWidget w;
    w.show();
    testing::internal::CaptureStderr();
    ShowErrorMessage("cmdX_Click", "Type mismatch");
    ShowErrorMessage("cmdX_Click", "Type mismatch");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Type mismatch (run-time error in cmdX_Click)"), std::string::npos);
    int boxes = 0;
    QString text;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == "runtimeErrorMessage" && top->isVisible()) {
            ++boxes;
            text = top->findChild<QLabel*>("qt_msgbox_label")->text();
            EXPECT_FALSE(top->isModal());
        }
    }
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(text.contains("cmdX_Click"));
    EXPECT_TRUE(text.contains("2 times"));
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "runtimeErrorMessage") top->close();
}

// The message belongs to the main window, however the program stood when the
// error came: closing the main window ends the program with a message shown.
TEST(Dispatch, TheMessageIsTheMainWindowsAndClosingThatWindowEndsTheProgram) {
    auto* main = new QWidget;
    main->setAttribute(Qt::WA_DeleteOnClose);
    main->show();
    QWidget other;  // another window of the program is the active one
    other.show();
    other.activateWindow();
    SetMessageOwner(main);
    testing::internal::CaptureStderr();
    ShowErrorMessage("cmdX_Click", "Overflow");
    testing::internal::GetCapturedStderr();
    QWidget* box = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == "runtimeErrorMessage" && top->isVisible()) box = top;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), main);
    other.close();
    // The program's own loop, as main runs it: it ends when the main window
    // closes, or is ended by the guard with another code.
    QTimer::singleShot(50, main, [main] { main->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(3000);
    EXPECT_EQ(QApplication::exec(), 0) << "the message kept the program alive";
    SetMessageOwner(nullptr);
}

TEST(QtListBox, LinesKeepTheirTextAndShowLineEndsOnOneLine) {
    LogView view;
    view.resize(300, 120);
    QtListBox list(&view);
    list.AddItem("plain");
    list.AddItem("reply 19256\r\n");
    list.AddItem(std::string("\xe9\xff", 2));
    EXPECT_EQ(list.List(1), "reply 19256\r\n") << "the line itself is unchanged";
    EXPECT_EQ(list.List(2), std::string("\xe9\xff", 2)) << "one character per byte";
    EXPECT_EQ(LogView::ShownText(view.Line(1)), "reply 19256<CR><LF>");
    EXPECT_EQ(LogView::ShownText(view.LineBytes(2)), "<xE9><xFF>") << "bytes that are no text, marked";
    const QString longLine(1000, QLatin1Char('7'));
    EXPECT_EQ(LogView::ShownText(longLine), QString(400, QLatin1Char('7')) + QStringLiteral("… (1000 characters)"));
    EXPECT_EQ(list.ListIndex(), -1) << "appending selects nothing";
    list.ListIndex(1);
    EXPECT_EQ(view.CurrentRow(), 1);
    for (int bad : {3, -2}) EXPECT_THROW(list.ListIndex(bad), RuntimeError) << bad;
    EXPECT_THROW(list.List(3), RuntimeError);
    list.Clear();
    EXPECT_EQ(list.ListCount(), 0);
    EXPECT_EQ(list.ListIndex(), -1);
}

namespace {

// Counts the drawing passes of a widget.
struct PassCounter : QObject {
    explicit PassCounter(QWidget* widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++passes;
            for (const QRect& r : static_cast<QPaintEvent*>(event)->region()) pixels += qint64(r.width()) * r.height();
        }
        return false;
    }
    int passes = 0;
    qint64 pixels = 0;  // drawn, over all passes
};

// A list six lines high in a window on the screen.
struct ShownList {
    ShownList() {
        window.resize(320, 140);
        view->setGeometry(0, 0, 300, 6 * 16);
        window.show();
    }
    QWidget window;
    LogView* view = new LogView(&window);
    QtListBox list{view};
    ListCommands* commands = new ListCommands(view);
};

}  // namespace

// What the writers rely on: appending leaves the selection where it was;
// selecting a line scrolls it into view; the operator selects with the mouse
// and the keys and copies the selected line (with the list's commands).
TEST(QtListBox, SelectionScrollingAndCopy) {
    ShownList shown;
    LogView* view = shown.view;
    QtListBox& list = shown.list;
    for (int i = 0; i < 50; ++i) list.AddItem("line " + std::to_string(i));
    list.ListIndex(49);
    EXPECT_GT(view->TopRow(), 40);
    EXPECT_LE(view->TopRow(), 49);
    EXPECT_LT(49, view->TopRow() + view->RowsInView() + 1) << "the newest line is in view";
    list.ListIndex(3);
    EXPECT_EQ(view->TopRow(), 3);
    list.AddItem("line 50");
    EXPECT_EQ(list.ListIndex(), 3) << "appending keeps the selection";

    view->setFocus();
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(view->CurrentRow(), 4);
    QTest::keyClick(view, Qt::Key_End);
    EXPECT_EQ(view->CurrentRow(), 50);
    QTest::keyClick(view, Qt::Key_Home);
    EXPECT_EQ(view->CurrentRow(), 0);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->RowRect(2).center());
    EXPECT_EQ(view->CurrentRow(), 2);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "line 2");
}

// Lists whose writers do not select still show a new line when the view was
// at its end, as log views do; a view scrolled up to read stays put; the
// selection is never changed by it.
TEST(QtListBox, AViewAtItsEndFollowsNewLinesAndOneScrolledUpStaysPut) {
    ShownList shown;
    LogView* view = shown.view;
    QtListBox& list = shown.list;
    const auto newestInView = [&] { return view->TopRow() + view->RowsInView() >= view->Count(); };
    for (int i = 0; i < 40; ++i) list.AddItem("line " + std::to_string(i));
    QCoreApplication::processEvents();
    EXPECT_TRUE(newestInView()) << view->TopRow();
    EXPECT_EQ(list.ListIndex(), -1) << "following selects nothing";

    list.ListIndex(37);
    list.AddItem("line 40");
    QCoreApplication::processEvents();
    EXPECT_TRUE(newestInView());
    EXPECT_EQ(list.ListIndex(), 37);

    view->verticalScrollBar()->setValue(5);  // the operator scrolls up to read
    for (int i = 41; i < 60; ++i) list.AddItem("line " + std::to_string(i));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->TopRow(), 5);
    EXPECT_EQ(list.ListIndex(), 37);

    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());  // and back to the end
    list.AddItem("line 60");
    QCoreApplication::processEvents();
    EXPECT_TRUE(newestInView());
    EXPECT_EQ(list.ListIndex(), 37);

    // A line wider than the list brings in the sideways scroll bar, under
    // the lines: the newest stays in view above it.
    list.AddItem(std::string(200, 'W'));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(view->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(newestInView());
}

// A list that runs for weeks: past its bound of 1,000,000 lines its oldest
// lines go, a tenth at a time, the selection stays on its line, a view
// scrolled up to read goes on showing the lines it showed (only the numbering
// of the rows moves), and what assistive technology reads is the lines that
// are there.
TEST(QtListBox, APastItsBoundListDropsItsOldestTenth) {
    ShownList shown;
    LogView& view = *shown.view;
    QtListBox& list = shown.list;
    constexpr int kBound = 1'000'000;  // as the README has it
    for (int i = 0; i < kBound; ++i) view.AddLine("20.12.2026 10:00:00 ==>" + std::to_string(i));
    list.ListIndex(kBound - 1);
    QCoreApplication::processEvents();
    view.verticalScrollBar()->setValue(500'000);  // the operator scrolls up to read
    QStringList shownLines;
    for (int row = view.TopRow(); row < view.TopRow() + view.RowsInView(); ++row) shownLines << view.Line(row);
    ASSERT_EQ(shownLines.first(), "20.12.2026 10:00:00 ==>500000");
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(acc, nullptr);
    QAccessibleInterface* oldest = acc->child(0);
    ASSERT_NE(oldest, nullptr);
    EXPECT_TRUE(oldest->isValid());
    Spin(50);
    PassCounter passes(view.viewport());

    list.AddItem("the newest line");
    QCoreApplication::processEvents();
    Spin(50);
    EXPECT_EQ(passes.passes, 0) << "what the view shows is as it was: not drawn again";
    EXPECT_EQ(list.ListCount(), kBound - kBound / 10 + 1);
    EXPECT_EQ(list.List(list.ListCount() - 1), "the newest line");
    EXPECT_EQ(list.ListIndex(), list.ListCount() - 2) << "the selection stays on its line";
    EXPECT_EQ(view.LineNumber(0), static_cast<std::uint64_t>(kBound / 10));
    EXPECT_EQ(view.TopRow(), 500'000 - kBound / 10) << "the rows' numbering moved";
    QStringList after;
    for (int row = view.TopRow(); row < view.TopRow() + view.RowsInView(); ++row) after << view.Line(row);
    EXPECT_EQ(after, shownLines) << "the view shows the lines it showed";
    EXPECT_EQ(acc->childCount(), list.ListCount());
    EXPECT_EQ(acc->child(list.ListCount() - 1)->text(QAccessible::Name), "the newest line");
}

// The other bound, 32 MB of text, reached for real: about a thousand lines of 40 KB.
TEST(QtListBox, APastItsTextBoundListDropsItsOldestLines) {
    LogView view;
    constexpr std::size_t kTextBound = 32u * 1024 * 1024;  // as the README has it
    const std::string line(40 * 1024, '7');
    std::size_t dropped = 0, droppedAt = 0;
    for (std::size_t i = 1; i <= 1000 && dropped == 0; ++i) {
        dropped = view.AddLine(line);
        droppedAt = i;
    }
    ASSERT_GT(dropped, 0u) << "the bound was reached";
    EXPECT_EQ(droppedAt, kTextBound / line.size() + 1) << "at the first line past 32 MB";
    EXPECT_GE(dropped, kTextBound / 10 / line.size()) << "a tenth of the bound at least";
    EXPECT_LE(static_cast<std::size_t>(view.Count()) * line.size(), kTextBound);
    EXPECT_EQ(view.LineBytes(view.Count() - 1), line);
}

TEST(QtListBox, ToAssistiveTechnologyAListOfItsLines) {
    QWidget window;
    auto* view = new LogView(&window);
    view->setAccessibleName("Receive");
    view->setGeometry(0, 0, 300, 100);
    window.show();
    QtListBox list(view);
    list.AddItem("first");
    list.AddItem("19256\r\n");
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(acc, nullptr);
    EXPECT_EQ(acc->role(), QAccessible::List);
    EXPECT_EQ(acc->text(QAccessible::Name), "Receive");
    ASSERT_EQ(acc->childCount(), 2);
    QAccessibleInterface* second = acc->child(1);
    EXPECT_EQ(second->role(), QAccessible::ListItem);
    EXPECT_EQ(second->text(QAccessible::Name), "19256\r\n");
    EXPECT_EQ(second->parent(), acc);
    EXPECT_EQ(acc->indexOfChild(second), 1);
    EXPECT_EQ(acc->child(1), second) << "the same item each time it is asked for";
    EXPECT_FALSE(second->state().selected);
    list.ListIndex(1);
    EXPECT_TRUE(second->state().selected);
    EXPECT_TRUE(second->state().selectable);
    EXPECT_EQ(acc->childAt(second->rect().center().x(), second->rect().center().y()), second);
    list.Clear();
    EXPECT_EQ(acc->childCount(), 0);
}

// The desktop's accessibility bus carries text only up to a NUL: a line or
// note with that byte reaches a screen reader whole, the byte written as the
// list shows it, and every other character as it came.
TEST(QtListBox, ALineWithANulByteReachesAssistiveTechnologyWhole) {
    QWidget window;
    auto* view = new LogView(&window);
    view->setGeometry(0, 0, 300, 100);
    window.show();
    QtListBox list(view);
    using namespace std::string_literals;
    const struct {
        std::string line;
        std::string reason;
        const char* name;
        const char* description;
    } cases[] = {
        {"19256\r\n", "", "19256\r\n", "14:05:09.123"},
        {"==>\0\00112.5\r\n\0"s, "", "==><x00>\00112.5\r\n<x00>", "14:05:09.123"},
        {"\0"s, "data: \0ERR"s, "<x00>", "14:05:09.123, data: <x00>ERR"},
    };
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(acc, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        LineNote note;
        note.time = "14:05:09.123";
        note.reason = c.reason;
        list.AddItem(c.line, note);
        QAccessibleInterface* item = acc->child(static_cast<int>(i));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(QAccessible::Name), QString::fromUtf8(c.name));
        EXPECT_EQ(item->text(QAccessible::Description), QString::fromUtf8(c.description));
        EXPECT_EQ(list.List(static_cast<int>(i)), c.line) << "the line itself stays as it came";
    }
}

namespace {

// What assistive technology hears: every event the toolkit would pass on to
// it, while a listener is on the bus.
struct Heard {
    struct Event {
        QAccessible::Event type;
        QString name;  // of the line, for a line's event
    };
    Heard() {
        events.clear();
        QAccessible::setActive(true);
#if __has_include(<qpa/qplatformaccessibility.h>)
        // As a listener coming on the bus turns the platform's bridge on.
        if (QPlatformAccessibility* bridge = QGuiApplicationPrivate::platformIntegration()->accessibility())
            bridge->setActive(true);
#endif
        previous = QAccessible::installUpdateHandler(&Heard::Handle);
    }
    ~Heard() {
        QAccessible::installUpdateHandler(previous);
#if __has_include(<qpa/qplatformaccessibility.h>)
        if (QPlatformAccessibility* bridge = QGuiApplicationPrivate::platformIntegration()->accessibility())
            bridge->setActive(false);
#endif
        QAccessible::setActive(false);
    }
    int Count(QAccessible::Event type) const {
        return static_cast<int>(
            std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.type == type; }));
    }
    QString LastFocus() const {
        const auto last =
            std::find_if(events.rbegin(), events.rend(), [](const Event& e) { return e.type == QAccessible::Focus; });
        return last == events.rend() ? QString() : last->name;
    }
    static void Handle(QAccessibleEvent* event) {
        QString name;
        if (event->type() == QAccessible::Focus || event->type() == QAccessible::Selection)
            if (QAccessibleInterface* item = event->accessibleInterface()) name = item->text(QAccessible::Name);
        events.push_back({event->type(), name});
    }
    static inline std::vector<Event> events;
    QAccessible::UpdateHandler previous = nullptr;
};

// A list that has the focus, in a window that draws at most once a frame.
struct FocusedList {
    explicit FocusedList(bool paced) {
        if (paced) pacer = new FramePacer(&window);
        window.resize(320, 140);
        view->setGeometry(0, 0, 300, 6 * 16);
        window.show();
        window.activateWindow();
        view->setFocus();
        WaitUntil([&] { return view->hasFocus(); }, 2000);
        Spin(30);
    }
    // As the writers do with a reply: append its line and select it.
    void Reply(int i) {
        view->AddLine("reply " + std::to_string(i));
        view->SetCurrentRow(view->Count() - 1);
    }
    QWidget window;
    FramePacer* pacer = nullptr;
    LogView* view = new LogView(&window);
};

}  // namespace

// A list where the operator is (Receive, focused) tells assistive technology
// of its newest selected line once a frame, however fast replies come; each
// line is there to read the moment it is added, and no line item still shown
// is withdrawn.
TEST(QtListBox, AssistiveTechnologyHearsOfTheSelectionOnceAFrame) {
    FocusedList shown(true);
    ASSERT_TRUE(shown.view->hasFocus());
    Heard heard;
    // The toolkit passes events on only where the platform has a bridge to
    // assistive technology (under X; the headless platform has none).
    if (!QAccessible::isActive())
        GTEST_SKIP() << "no bridge to assistive technology on " << qPrintable(QGuiApplication::platformName());
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(shown.view);
    ASSERT_NE(acc, nullptr);
    QElapsedTimer t;
    t.start();
    int replies = 0;
    while (t.elapsed() < 300) {
        shown.Reply(replies);
        QAccessibleInterface* newest = acc->child(shown.view->Count() - 1);
        ASSERT_NE(newest, nullptr);
        EXPECT_EQ(newest->text(QAccessible::Name), QString("reply %1").arg(replies)) << "readable at once";
        EXPECT_TRUE(newest->state().selected);
        ++replies;
        Spin(1);
    }
    const qint64 spent = t.elapsed();
    Spin(3 * shown.pacer->FrameMs());
    const qint64 frames = spent / shown.pacer->FrameMs() + 2;
    ASSERT_GT(replies, 2 * frames) << "faster than the frames";
    for (auto type : {QAccessible::Focus, QAccessible::Selection}) {
        EXPECT_GE(heard.Count(type), 1) << type;
        EXPECT_LE(heard.Count(type), frames) << type << ": " << replies << " replies";
    }
    EXPECT_EQ(heard.Count(QAccessible::ObjectDestroyed), 0) << "every line is still in the list";
    EXPECT_EQ(heard.LastFocus(), QString("reply %1").arg(replies - 1)) << "of the line selected then";

    // Outside a paced window the event comes once the handler at work is done.
    FocusedList plain(false);
    ASSERT_TRUE(plain.view->hasFocus());
    heard.events.clear();
    for (int i = 0; i < 10; ++i) plain.Reply(i);
    EXPECT_EQ(heard.Count(QAccessible::Focus), 0) << "not while the handler runs";
    QCoreApplication::processEvents();
    EXPECT_EQ(heard.Count(QAccessible::Focus), 1);
    EXPECT_EQ(heard.Count(QAccessible::Selection), 1);
    EXPECT_EQ(heard.LastFocus(), "reply 9");
}

// However many lines assistive technology walks through, the items of the
// lines in view and of the current line stay the same items while their lines
// are in the list.
TEST(QtListBox, TheItemsOfLinesShownStayWhileAReaderWalksTheList) {
    FocusedList shown(false);
    Heard heard;
    QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(shown.view);
    for (int i = 0; i < 3 * LineInterfaces::kKept; ++i) shown.view->AddLine("line " + std::to_string(i));
    shown.view->SetCurrentRow(10);
    QCoreApplication::processEvents();
    std::vector<std::pair<int, QAccessible::Id>> kept;
    for (int row : {10, shown.view->TopRow(), shown.view->TopRow() + shown.view->RowsInView() - 1})
        kept.emplace_back(row, QAccessible::uniqueId(acc->child(row)));
    for (int row = 0; row < shown.view->Count(); ++row) ASSERT_NE(acc->child(row), nullptr);
    for (const auto& [row, id] : kept) {
        EXPECT_NE(QAccessible::accessibleInterface(id), nullptr) << row;
        EXPECT_EQ(acc->child(row), QAccessible::accessibleInterface(id)) << row;
    }
}

namespace {

// A list in a window that draws as the program's does, its last line partly shown.
struct PacedList {
    PacedList() {
        new FramePacer(&window);
        window.resize(320, 140);
        view->setGeometry(0, 0, 300, 6 * 16 + 7);
        window.show();
        Spin(30);
    }
    // What the screen shows of the list's lines: the window's own picture,
    // not the list drawn afresh.
    QImage Shown() {
        Spin(50);
        return Grab();
    }
    QImage Grab() {
        const QPoint at = view->viewport()->mapTo(&window, QPoint(0, 0));
        return window.screen()
            ->grabWindow(window.winId(), at.x(), at.y(), view->viewport()->width(), view->viewport()->height())
            .toImage();
    }
    QWidget window;
    LogView* view = new LogView(&window);
};

// Waits until two lists show the same picture, as they do once both have
// drawn what they hold; false when they still differ after a generous while.
bool ShowTheSame(PacedList& a, PacedList& b) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (a.Grab() == b.Grab()) return true;
        QThread::msleep(5);
    }
    return false;
}

// Waits until the list has drawn what it was set up with and none of the
// counted widgets has drawn for a while since, within a generous deadline;
// then counts them from nothing.
bool Settled(QWidget& window, PassCounter& rows, std::initializer_list<PassCounter*> counted) {
    if (!QTest::qWaitForWindowExposed(&window)) return false;
    auto total = [&] {
        int n = rows.passes;
        for (const PassCounter* c : counted) n += c->passes;
        return n;
    };
    QElapsedTimer deadline, quiet;
    deadline.start();
    quiet.start();
    int seen = total();
    while (deadline.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (total() != seen) {
            seen = total();
            quiet.restart();
        } else if (rows.passes > 0 && quiet.elapsed() >= 100) {
            rows.passes = 0;
            for (PassCounter* c : counted) c->passes = 0;
            return true;
        }
        QThread::msleep(5);
    }
    return false;
}

}  // namespace

// A list that follows its newest line, scrolling with each reply (moving what
// it showed on the screen), shows exactly what a list filled at once shows:
// with its newest line selected or with none, and scrolled sideways.
TEST(QtListBox, AFollowingListShowsWhatAListFilledAtOnceShows) {
    for (const bool select : {false, true}) {
        PacedList followed, filled;
        for (int i = 0; i < 300; ++i) {
            followed.view->AddLine("reply " + std::to_string(i) + std::string(i % 7 * 9, 'x') + "\r\n");
            if (select) followed.view->SetCurrentRow(followed.view->Count() - 1);
            if (i % 3 == 0) QCoreApplication::processEvents();
            if (i % 50 == 0 || i > 260) Spin(20);  // a pass now and then; the last a pass each
        }
        for (int i = 0; i < 300; ++i)
            filled.view->AddLine("reply " + std::to_string(i) + std::string(i % 7 * 9, 'x') + "\r\n");
        if (select) filled.view->SetCurrentRow(filled.view->Count() - 1);
        EXPECT_TRUE(ShowTheSame(followed, filled)) << "selected " << select;
        ASSERT_EQ(followed.view->TopRow(), filled.view->TopRow());

        followed.view->horizontalScrollBar()->setValue(40);
        QCoreApplication::processEvents();
        followed.view->horizontalScrollBar()->setValue(25);
        filled.view->horizontalScrollBar()->setValue(25);
        EXPECT_TRUE(ShowTheSame(followed, filled)) << "sideways, selected " << select;
        followed.view->verticalScrollBar()->setValue(100);
        Spin(20);
        followed.view->verticalScrollBar()->setValue(followed.view->verticalScrollBar()->value() + 3);
        Spin(20);
        followed.view->verticalScrollBar()->setValue(followed.view->verticalScrollBar()->value() - 1);
        filled.view->verticalScrollBar()->setValue(102);
        EXPECT_TRUE(ShowTheSame(followed, filled)) << "scrolled up, selected " << select;
    }
}

// A reply's pass draws the list's rows that changed and nothing around them:
// not the window under the list, not the list's frame, and not its scroll bar
// while the bar's handle stays where it was; and the scroll bar on the screen,
// whether its handle moved or not, is the one drawn afresh. A list that
// scrolls to its new line draws that line's row once, where the scroll put
// it, and the row of the line it unselects, and not the empty part of a row
// below its last line, which the scroll leaves empty.
TEST(QtListBox, ALineDrawsItsRowsAndNothingAroundThem) {
    const struct {
        const char* name;
        int before;
        bool select;
        bool handleMoves;
        int rowsAReply;  // drawn, at most; 0 for not counted
    } cases[] = {{"a list not yet full", 2, false, false, 1},
                 {"a list just full: the handle moves with each line", 8, true, true, 0},
                 {"a long list following its newest line", 1000, false, false, 1},
                 {"the same, its newest line selected", 1000, true, false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacedList shown;
        LogView* view = shown.view;
        for (int i = 0; i < c.before; ++i) view->AddLine("line " + std::to_string(i));
        if (c.select) view->SetCurrentRow(view->Count() - 1);
        PassCounter window(&shown.window), frame(view), bar(view->verticalScrollBar()), rows(view->viewport());
        // The passes of the set-up are not the replies'.
        ASSERT_TRUE(Settled(shown.window, rows, {&window, &frame, &bar}));
        ASSERT_NE(view->viewport()->height() % view->LineHeight(), 0) << "a part of a row shows below the rows";
        rows.pixels = 0;
        for (int i = 0; i < 3; ++i) {
            const int drawn = rows.passes;
            view->AddLine("reply " + std::to_string(i));
            if (c.select) view->SetCurrentRow(view->Count() - 1);
            ASSERT_TRUE(WaitUntil([&] { return rows.passes > drawn; }, 5000)) << i;
        }
        Spin(50);
        if (c.rowsAReply > 0) {
            EXPECT_LE(rows.pixels, 3LL * c.rowsAReply * view->LineHeight() * view->viewport()->width());
        }
        if (c.handleMoves) {
            EXPECT_GT(bar.passes, 0);  // and what is under it, the bar not being opaque
        } else {
            EXPECT_EQ(window.passes, 0);
            EXPECT_EQ(frame.passes, 0);
            EXPECT_EQ(bar.passes, 0);
        }
        QScrollBar* v = view->verticalScrollBar();
        if (v->isVisible()) {
            const QPoint at = v->mapTo(&shown.window, QPoint(0, 0));
            const QImage onScreen = shown.window.screen()
                                        ->grabWindow(shown.window.winId(), at.x(), at.y(), v->width(), v->height())
                                        .toImage();
            EXPECT_EQ(onScreen.convertToFormat(QImage::Format_RGB32),
                      v->grab().toImage().convertToFormat(QImage::Format_RGB32));
        }
    }
}

// Each line is drawn as the painter draws its shown text in its row: at the
// same place, cut at the same edge, as plain text whatever tags a reply
// holds, and selected in the colours of a selection.
TEST(QtListBox, ALineLooksAsThePainterDrawsItsText) {
    // The list is as wide as its widest line measured; a line as long but
    // wider than that one (measured by its length) is cut at the edge.
    const std::string lines[] = {std::string(450, 'i'),
                                 std::string(450, 'W'),
                                 "20/12/2026 14:05:09 ==>42.5\r\n",
                                 "<b>bold</b> <i>42.5</i>",
                                 "office affine fjord AVA Wy",
                                 "",
                                 "\x02"
                                 "42.5\x03"};
    QWidget window;
    window.resize(320, 200);
    auto* view = new LogView(&window);
    view->setGeometry(0, 0, 300, 8 * 16);
    for (const std::string& line : lines) view->AddLine(line);
    view->SetCurrentRow(2);
    window.show();
    Spin(30);
    // From the lines' start, and where the cut line ends.
    for (const bool atEnd : {false, true}) {
        SCOPED_TRACE(atEnd ? "scrolled to the end" : "from the start");
        view->horizontalScrollBar()->setValue(atEnd ? view->horizontalScrollBar()->maximum() : 0);
        Spin(30);
        const QImage drawn = view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QImage expected(view->viewport()->size(), QImage::Format_RGB32);
        const QPalette& pal = view->palette();
        expected.fill(pal.color(QPalette::Inactive, QPalette::Base));
        {
            QPainter p(&expected);
            p.setFont(view->font());
            for (int row = 0; row < view->Count(); ++row) {
                const QRect rect = view->RowRect(row);
                const bool selected = row == view->CurrentRow();
                if (selected) p.fillRect(rect, pal.brush(QPalette::Inactive, QPalette::Highlight));
                p.setPen(pal.color(QPalette::Inactive, selected ? QPalette::HighlightedText : QPalette::Text));
                p.drawText(rect.adjusted(3, 0, -3, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                           LogView::ShownText(view->LineBytes(row)));
            }
        }
        for (int row = 0; row < view->Count(); ++row) {
            const QRect rect = view->RowRect(row) & expected.rect();
            EXPECT_EQ(drawn.copy(rect), expected.copy(rect)) << "row " << row << ": " << view->Line(row).toStdString();
        }
    }
}

// A list fills its own background with the painter that draws its rows:
// what shows under and between its rows is what the toolkit's own fill of
// the same list shows, whatever the palette's brush, after a pass that draws
// the whole list, one that draws a row and one after the list is emptied.
TEST(QtListBox, ItsBackgroundIsTheToolkitsFill) {
    for (const Behind& behind : Backgrounds()) {
        SCOPED_TRACE(behind.name);
        QWidget window;
        window.resize(320, 140);
        QPalette palette = window.palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            palette.setBrush(group, QPalette::Base, behind.brush);
        window.setPalette(palette);
        auto* view = new LogView(&window);
        view->setGeometry(0, 0, 150, 6 * 16 + 7);
        auto* toolkits = new LogView(&window);  // the same list, its background filled by the toolkit
        SetOwnBackground(*toolkits->viewport(), false);
        toolkits->viewport()->setAutoFillBackground(true);
        toolkits->setGeometry(160, 0, 150, 6 * 16 + 7);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto shown = [&](LogView* v) {
            const QPoint at = v->viewport()->mapTo(&window, QPoint(0, 0));
            return window.screen()
                ->grabWindow(window.winId(), at.x(), at.y(), v->viewport()->width(), v->viewport()->height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        };
        const auto both = [&](const std::function<void(LogView*)>& act) {
            act(view);
            act(toolkits);
            Spin(30);
        };
        both([](LogView*) {});
        EXPECT_EQ(shown(view), shown(toolkits)) << "drawn whole";
        both([](LogView* v) { v->AddLine(""); });  // a row drawn alone
        EXPECT_EQ(shown(view), shown(toolkits)) << "a row drawn";
        both([](LogView* v) {
            v->AddLine("x");
            v->SetCurrentRow(1);
            v->Clear();
        });
        EXPECT_EQ(shown(view), shown(toolkits)) << "emptied";
    }
}

// A line put together from its kept pieces has the glyphs, the places and
// the reach that the toolkit's laying out of the whole line gives, in fonts
// that kern and join letters, and in one that kerns a blank with a letter
// (a line with that pair is laid out whole); a log's lines, and lines after
// them that share their pieces, are put together so. So are lines with runs
// of digits not met before (each second of a time of day), from the digits
// alone, without laying out anything more once every pair of digits has
// been laid out, in every font here but Liberation Sans, which kerns a pair
// of digits (and lays such runs out whole).
TEST(LineShaper, ALineGoesTogetherWhereTheToolkitLaysItOut) {
    const QString lines[] = {QStringLiteral("20/12/2026 14:05:09 ==>42.5<CR><LF>"),
                             QStringLiteral("20/12/2026 14:05:10 ==>42.5<CR><LF>"),
                             QStringLiteral("01:6:20/12/2026 14:05:16"),
                             QStringLiteral("00: Connected from port 50312"),
                             QStringLiteral("      @ 20/12/2026 14:05:16"),
                             QStringLiteral("office affine fjord AVA Wy"),
                             QStringLiteral("To. Ta, W. Yo AV AT LT P. \"V\" f) 'A' 7A 1 1"),
                             QStringLiteral("<b>bold</b>  <i>42.5</i>"),
                             QStringLiteral("<x02>42.5<x03> Error: Receive data from M4410 timeOut !"),
                             QStringLiteral(" leading and trailing blanks  "),
                             QStringLiteral("x")};
    const int logLines = 5;  // the first ones: a log's own lines
    QFont serif(QStringLiteral("DejaVu Serif"), 13);
    QFont italic(QStringLiteral("DejaVu Sans"), 11);
    italic.setItalic(true);
    const QFont spaceKerned(QStringLiteral("Liberation Sans"), 12);  // kerns a blank and an A
    for (const QFont& font : {QApplication::font(), serif, italic, spaceKerned}) {
        SCOPED_TRACE(font.toString().toStdString());
        LineShaper shaper;
        shaper.SetFont(font);
        // Whether the line went together from pieces; if so, as laid out whole.
        const auto together = [&](const QString& text) {
            SCOPED_TRACE(text.toStdString());
            QTextLayout layout(text, font);
            QTextOption oneLine;
            oneLine.setWrapMode(QTextOption::NoWrap);
            layout.setTextOption(oneLine);
            layout.beginLayout();
            QTextLine line = layout.createLine();
            line.setLeadingIncluded(true);
            line.setLineWidth(1e7);
            line.setPosition(QPointF(0, 0));
            layout.endLayout();
            const QList<QGlyphRun> whole = layout.glyphRuns();
            QGlyphRun run;
            qreal advance = 0;
            if (!shaper.Shape(text, run, advance)) return false;
            EXPECT_EQ(whole.size(), 1);
            if (whole.size() != 1) return true;
            EXPECT_EQ(run.glyphIndexes(), whole.front().glyphIndexes());
            EXPECT_EQ(run.positions(), whole.front().positions());
            EXPECT_TRUE(run.rawFont() == whole.front().rawFont());
            EXPECT_EQ(advance, line.horizontalAdvance());
            EXPECT_EQ(shaper.Height(), layout.boundingRect().height());
            return true;
        };
        int pieced = 0;
        for (int pass = 0; pass < 2; ++pass) {  // the second time from pieces kept
            for (int i = 0; i < static_cast<int>(std::size(lines)); ++i) {
                if (together(lines[i])) ++pieced;
                else EXPECT_GE(i, logLines) << "a log's line is laid out whole: " << lines[i].toStdString();
            }
        }
        EXPECT_GE(pieced, 2 * logLines);
        const int shaped = shaper.Shaped();
        for (int second = 0; second < 60; ++second) {
            const QString line = QStringLiteral("21/12/2026 14:%1:%2 ==>42.5<CR><LF>")
                                     .arg(59 - second, 2, 10, QLatin1Char('0'))
                                     .arg(second, 2, 10, QLatin1Char('0'));
            EXPECT_TRUE(together(line)) << line.toStdString();
        }
        // Once: the ten digits, and the text of every pair of them.
        if (font.family() != spaceKerned.family()) {
            EXPECT_LE(shaper.Shaped() - shaped, 11) << "digits laid out anew";
        }
    }
}

// Nothing is drawn again while nothing in view changes: a line appended
// below the lines of a list scrolled up, or lines selected out of its view.
TEST(QtListBox, AListDrawsOnlyWhatChangesInView) {
    PacedList shown;
    LogView* view = shown.view;
    for (int i = 0; i < 100; ++i) view->AddLine("line " + std::to_string(i));
    view->SetCurrentRow(99);
    Spin(50);
    view->verticalScrollBar()->setValue(20);  // the operator scrolls up to read
    Spin(50);
    const QImage before = shown.Shown();
    PassCounter viewport(view->viewport());
    for (int i = 100; i < 150; ++i) {
        view->AddLine("line " + std::to_string(i));
        QCoreApplication::processEvents();
    }
    view->SetCurrentRow(-1);
    Spin(50);
    EXPECT_EQ(viewport.passes, 0);
    EXPECT_EQ(view->TopRow(), 20);
    EXPECT_EQ(shown.Shown(), before);

    view->SetCurrentRow(21);  // a line in view: drawn again
    Spin(50);
    EXPECT_GT(viewport.passes, 0);
}
