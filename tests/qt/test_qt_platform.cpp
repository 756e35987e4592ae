#include <gtest/gtest.h>
#include <unistd.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QElapsedTimer>
#include <QThread>
#include <string>
#include <vector>

#include "QtTestSupport.h"
#include "platform/RuntimeError.h"
#include "platform/qt/FramePacer.h"
#include "platform/qt/OneLineDelegate.h"
#include "platform/qt/PeriodicTicker.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtTcpClient.h"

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

TEST(QtTimer, IntervalRules) {
    QtTimer timer(1000);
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

TEST(QtTextField, WritingTheTextItAlreadyHoldsLeavesTheFieldAlone) {
    // The send tick rewrites the interval displays on every tick.
    QLineEdit edit;
    QtTextField field(&edit);
    field.Text("500");
    edit.selectAll();
    field.Text("500");
    EXPECT_EQ(edit.selectedText(), "500") << "the operator's selection survives the tick";
    field.Text("50\xe9");
    EXPECT_EQ(edit.text(), QString::fromLatin1("50\xe9"));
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

TEST(PeriodicTicker, HandlersThatTakeTimeDoNotPushTheScheduleBack) {
    Ticks t;
    PeriodicTicker ticker([&] {
        t.Note();
        QThread::msleep(8);
    });
    ticker.Start(20);
    ASSERT_TRUE(WaitUntil([&] { return t.at.size() >= 10; }, 3000));
    ticker.Stop();
    EXPECT_NEAR(t.at[0], 20, 15);
    EXPECT_NEAR(t.at[9], 200, 40) << "a timer restarted after each handler would tick the tenth time at 280 ms";
}

TEST(PeriodicTicker, TicksMissedWhileTheLoopWasHeldUpComeAsOne) {
    Ticks t;
    PeriodicTicker ticker([&] {
        t.Note();
        if (t.at.size() == 1) QThread::msleep(70);  // past the ticks due at 40, 60 and 80 ms
    });
    ticker.Start(20);
    ASSERT_TRUE(WaitUntil([&] { return t.at.size() >= 4; }, 3000));
    ticker.Stop();
    EXPECT_GE(t.at[1], 85);
    EXPECT_GE(t.at[2] - t.at[1], 4) << "one late tick, not three at once";
    EXPECT_NEAR(t.at[3] - t.at[2], 20, 12) << "then on with the schedule";
}

TEST(PeriodicTicker, AStopOrRestartForgetsATickNotYetHandled) {
    int ticks = 0;
    PeriodicTicker ticker([&] { ++ticks; });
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
    PeriodicTicker ta([&] { ++a, pa->Stop(), pb->Start(500); });
    PeriodicTicker tb([&] { ++b, pb->Stop(), pa->Start(500); });
    pa = &ta, pb = &tb;
    ta.Start(5), tb.Start(5);
    QThread::msleep(30);
    Spin(60);
    EXPECT_EQ(a + b, 1);
}

TEST(PeriodicTicker, AHandlerThatStopsOrRestartsItsTimerIsObeyed) {
    int ticks = 0;
    PeriodicTicker* self = nullptr;
    PeriodicTicker stops([&] {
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
    PeriodicTicker restarts([&] {
        t.Note();
        if (t.at.size() == 1) again->Start(100);
    });
    again = &restarts;
    restarts.Start(10);
    ASSERT_TRUE(WaitUntil([&] { return t.at.size() >= 2; }, 3000));
    restarts.Stop();
    EXPECT_NEAR(t.at[1] - t.at[0], 100, 40) << "the new period counts from the restart";
}

TEST(PeriodicTicker, AReplyThatCameInAsTheTickFellDueIsHandledFirst) {
    // The send tick must find the reply to the last request already read.
    std::vector<std::string> order;
    PeriodicTicker* self = nullptr;
    PeriodicTicker ticker([&] {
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
        QMetaObject::invokeMethod(&context, [&] { order.push_back("reply"); }, Qt::QueuedConnection);
    });
    ticker.Start(5);
    ASSERT_EQ(::write(pipe[1], "x", 1), 1);
    QThread::msleep(20);  // both due before the loop looks
    ASSERT_TRUE(WaitUntil([&] { return order.size() >= 2; }, 2000));
    EXPECT_EQ(order, (std::vector<std::string>{"reply", "tick"}));
    ::close(pipe[0]);
    ::close(pipe[1]);
}

TEST(PeriodicTicker, WaitsOutAtMostATenthOfAShortPeriod) {
    int ticks = 0;
    PeriodicTicker ticker([&] { ++ticks; });
    ticker.Start(1);
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 50; }, 3000));
    ticker.Stop();
    EXPECT_LE(ticker.LeadNs(), 100'000);
    EXPECT_GE(ticker.LeadNs(), PeriodicTicker::kMinLeadNs);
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
    EXPECT_NE(err.find("run-time error in cmdX_Click: Type mismatch"), std::string::npos);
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
    QListWidget widget;
    widget.setItemDelegate(new OneLineDelegate(&widget));
    QtListBox list(&widget);
    list.AddItem("plain");
    list.AddItem("reply 19256\r\n");
    EXPECT_EQ(list.List(1), "reply 19256\r\n") << "the line itself is unchanged";
    EXPECT_EQ(list.ListIndex(), -1) << "appending selects nothing";
    list.ListIndex(1);
    EXPECT_EQ(widget.currentRow(), 1);
    EXPECT_THROW(list.ListIndex(2), RuntimeError);
    QStyleOptionViewItem option;
    option.initFrom(&widget);
    const QModelIndex plain = widget.model()->index(0, 0), reply = widget.model()->index(1, 0);
    EXPECT_EQ(widget.itemDelegate()->sizeHint(option, reply).height(),
              widget.itemDelegate()->sizeHint(option, plain).height());
    list.Clear();
    EXPECT_EQ(list.ListCount(), 0);
    EXPECT_EQ(list.ListIndex(), -1);
}
