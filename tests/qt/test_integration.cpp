// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QTest>
#include <QTimer>
#include "platform/widgets/LogView.h"

#include <QAbstractButton>
#include <QWindow>
#include <string>
#include <vector>

#if __has_include(<qpa/qwindowsysteminterface.h>)
#include <qpa/qwindowsysteminterface.h>
#else
// The toolkit's interface to the window system, where its private headers are
// not installed: the one call used here, as the toolkit declares it.
class QWindowSystemInterface {
public:
    struct AsynchronousDelivery {};
    template <typename Delivery>
    static bool handleMouseEvent(QWindow* window, const QPointF& local, const QPointF& global, Qt::MouseButtons state,
                                 Qt::MouseButton button, QEvent::Type type, Qt::KeyboardModifiers mods,
                                 Qt::MouseEventSource source);
};
#endif

#include "QtTestSupport.h"
#include "WindowFixture.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

using namespace tolvane;
using testsupport::Lines;
using testsupport::LoopbackDevice;
using testsupport::Spin;
using testsupport::WaitUntil;

using Monitor = testsupport::WindowTest;

TEST_F(Monitor, ADeviceThatAnswers) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer, "5\r\n");
    Open(device.Port());
    ui().chkTolvane->click();  // target 0, tolerance 1: every reply of 5 is a fault
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return device.requestsMs.size() >= 10; }, 10000));
    const QStringList connectLines = Lines(ui().lstReConnectTimeOut);
    ASSERT_GE(connectLines.size(), 2);
    EXPECT_TRUE(connectLines[0].startsWith("00: Connected from port "));
    EXPECT_EQ(connectLines[0].mid(24).toInt(), window.Client().LocalPort());
    EXPECT_TRUE(connectLines[1].startsWith("      @ "));
    EXPECT_EQ(ui().lstReConnectTimeOut->CurrentRow(), 1);
    // One request per send interval, each after the reply to the one before.
    for (std::size_t i = 2; i < device.requestsMs.size(); ++i) {
        const qint64 gap = device.requestsMs[i] - device.requestsMs[i - 1];
        EXPECT_GE(gap, 30) << i;
        EXPECT_LE(gap, 400) << i;
    }
    EXPECT_TRUE(device.received.startsWith("1925619256"));
    const QStringList replies = Lines(ui().lstReceive);
    ASSERT_FALSE(replies.isEmpty());
    EXPECT_TRUE(replies.last().endsWith(" ==>5\r\n"));
    EXPECT_GE(ui().lstCheckFault->Count(), 5);
    EXPECT_TRUE(Lines(ui().lstCheckFault).first().startsWith("01: "));
    EXPECT_TRUE(Lines(ui().lstCheckFault).first().endsWith(": 5"));
    EXPECT_EQ(ui().lstReceiveTimeOut->Count(), 0);
    EXPECT_EQ(ui().lstWinsockError->Count(), 0);
    EXPECT_EQ(ui().lstSubError->Count(), 0);
    EXPECT_EQ(device.connections, 1);
    EXPECT_TRUE(errors.errors.empty());
    // Unticking closes the link and stops the polling.
    TickConnect();
    const auto seen = device.requestsMs.size();
    Spin(300);
    EXPECT_LE(device.requestsMs.size(), seen + 1);
    EXPECT_FALSE(window.SendTimer().Enabled());
}

TEST_F(Monitor, ADeviceThatNeverAnswers) {
    LoopbackDevice device(LoopbackDevice::Mode::Silent);
    Open(device.Port());
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceiveTimeOut->Count() >= 2; }, 10000));
    EXPECT_TRUE(Lines(ui().lstReceiveTimeOut)[0].startsWith("01:0:"));
    EXPECT_TRUE(Lines(ui().lstReceiveTimeOut)[1].startsWith("02:0:"));
    EXPECT_TRUE(Lines(ui().lstReceive)[0].endsWith(" Error: Receive data from M4410 timeOut !"));
    ASSERT_TRUE(WaitUntil([&] { return device.connections >= 3; }, 5000));
    EXPECT_TRUE(ui().chkConnect->isChecked());
    EXPECT_TRUE(errors.errors.empty());
}

// A device that resets the connection after each request, and one that
// closes it: each end is a line in "Winsock Error:" that says which it was,
// counted under its own name, and the monitor reconnects at once.
TEST_F(Monitor, ADeviceThatResetsOrClosesTheConnection) {
    struct Case {
        const char* name;
        LoopbackDevice::Mode mode;
        const char* note;  // what each line's note says
        bool reset;
    };
    for (const Case& c :
         {Case{"reset", LoopbackDevice::Mode::ResetAfterRequest, "10054: Connection reset by peer", true},
          Case{"close", LoopbackDevice::Mode::CloseAfterRequest, "closed by the device", false}}) {
        SCOPED_TRACE(c.name);
        qt::MainWindow w;
        LoopbackDevice device(c.mode);
        w.Form().txtInterval->setText("50");
        w.Load();
        w.show();
        w.Form().txtIP->setText("127.0.0.1");
        w.Form().txtPort->setText(QString::number(device.Port()));
        QTest::mouseClick(w.Form().chkConnect, Qt::LeftButton);
        ASSERT_TRUE(
            WaitUntil([&] { return w.Form().lstWinsockError->Count() >= 2 && device.connections >= 3; }, 10000));
        QTest::mouseClick(w.Form().chkConnect, Qt::LeftButton);
        const QStringList lines = Lines(w.Form().lstWinsockError);
        EXPECT_TRUE(lines[0].startsWith("01:0:")) << lines[0].toStdString();
        EXPECT_TRUE(lines[1].startsWith("02:0:"));
        for (int row = 0; row < lines.size(); ++row)
            EXPECT_TRUE(w.Form().lstWinsockError->NoteText(row).contains(QLatin1String(c.note)))
                << w.Form().lstWinsockError->NoteText(row).toStdString();
        const RunFigures& figures = w.Logic().Statistics().sinceOpen;
        EXPECT_EQ(figures.socketErrors, c.reset ? lines.size() : 0);
        EXPECT_EQ(figures.closes, c.reset ? 0 : lines.size());
        EXPECT_EQ(w.Form().lstReceiveTimeOut->Count(), 0) << "reconnected at once, no time-out needed";
    }
    EXPECT_TRUE(errors.errors.empty());
}

TEST_F(Monitor, APortThatRefuses) {
    Open(testsupport::RefusingPort());
    TickConnect();
    Spin(3500);
    const QStringList lines = Lines(ui().lstWinsockError);
    // About one attempt a second, never a flood.
    EXPECT_GE(lines.size(), 2);
    EXPECT_LE(lines.size(), 4);
    if (!lines.isEmpty()) { EXPECT_TRUE(lines[0].startsWith("01:0:")); }
    EXPECT_TRUE(ui().chkConnect->isChecked());
    EXPECT_TRUE(errors.errors.empty());
}

TEST_F(Monitor, ADeviceThatAcceptsNothing) {
    testsupport::HangingListener listener;
    Open(listener.Port());
    TickConnect();
    Spin(6800);
    EXPECT_EQ(ui().lstReConnectTimeOut->Count(), 0);
    EXPECT_TRUE(ui().chkConnect->isEnabled());
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReConnectTimeOut->Count() == 1; }, 3000));
    EXPECT_TRUE(Lines(ui().lstReConnectTimeOut)[0].startsWith("01:6:"));
    EXPECT_FALSE(ui().chkConnect->isEnabled());
    // The disabled box ignores the operator.
    TickConnect();
    EXPECT_TRUE(ui().chkConnect->isChecked());
}

TEST_F(Monitor, ADeviceThatFloodsTheLinkDoesNotHoldTheWindow) {
    testsupport::FloodingDevice device(3000);
    Open(device.Port());
    TickConnect();
    // A timer of the window's own keeps its beat while the flood comes in.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worstGap = 0;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        worstGap = std::max(worstGap, clock.elapsed() - last);
        last = clock.elapsed();
    });
    // The receive list empties itself past 101 lines: count the replies as they come.
    int replies = 0;
    QObject::connect(ui().lstReceive, &qt::LogView::LineAdded, &beat, [&] { ++replies; });
    beat.start(10);
    Spin(3000);
    beat.stop();
    EXPECT_GT(device.BytesSent(), 1000000);
    EXPECT_LT(worstGap, 500) << "the event loop was held";
    EXPECT_GT(replies, 1) << "the flood came in as replies in turn, not as one";
    EXPECT_LE(ui().lstReceive->Count(), 101);
    EXPECT_TRUE(errors.errors.empty());
}

TEST_F(Monitor, ABadPortIsReportedAndTheProgramGoesOn) {
    LoopbackDevice device;
    Open(device.Port());
    ui().txtPort->setText("abc");
    TickConnect();
    ASSERT_EQ(errors.errors.size(), 1u);
    EXPECT_EQ(errors.errors[0].handler, "chkConnect_Click");
    EXPECT_EQ(errors.errors[0].description, "Port: \"abc\" is not a number");
    EXPECT_FALSE(window.WatchdogTimer().Enabled());
    EXPECT_FALSE(ui().chkConnect->isChecked()) << "no attempt, so the box is unticked";
    // Fix the port, tick again: the tool works.
    ui().txtPort->setText(QString::number(device.Port()));
    TickConnect();
    EXPECT_TRUE(WaitUntil([&] { return device.requestsMs.size() >= 2; }, 5000));
}

// The port spoilt while polling, then the device closes: the forced reconnect
// cannot start, so the box goes back to unticked and no attempt is made.
TEST_F(Monitor, AReconnectThatCannotStartLeavesTheBoxUnticked) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer);
    Open(device.Port());
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return device.requestsMs.size() >= 2; }, 5000));
    ui().txtPort->setText("abc");
    device.SetMode(LoopbackDevice::Mode::CloseAfterRequest);
    ASSERT_TRUE(WaitUntil([&] { return !errors.errors.empty(); }, 5000));
    EXPECT_EQ(errors.errors[0].description, "Port: \"abc\" is not a number");
    EXPECT_FALSE(ui().chkConnect->isChecked());
    EXPECT_TRUE(ui().chkConnect->isEnabled());
    EXPECT_EQ(window.Client().State(), sckClosed);
    EXPECT_FALSE(window.WatchdogTimer().Enabled());
    const int connections = device.connections;
    Spin(300);
    EXPECT_EQ(device.connections, connections);
    EXPECT_EQ(errors.errors.size(), 1u);
}

// Tick, untick and tick again within a second against a port that refuses:
// the attempt the untick closed raises nothing later, and the records are
// those of one attempt.
TEST_F(Monitor, AnAttemptClosedByTheOperatorRaisesNothingLater) {
    Open(testsupport::RefusingPort());
    TickConnect();
    Spin(200);
    TickConnect();
    EXPECT_FALSE(ui().chkConnect->isChecked());
    EXPECT_EQ(window.Client().State(), sckClosed);
    Spin(200);
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return ui().lstWinsockError->Count() >= 1; }, 3000));
    Spin(300);
    TickConnect();  // before the next attempt's error is due
    EXPECT_EQ(window.Client().State(), sckClosed);
    Spin(1500);
    EXPECT_EQ(ui().lstWinsockError->Count(), 1);
    EXPECT_EQ(window.Client().Attempts(), 2u) << "the first tick's attempt, closed, and the second's";
    EXPECT_TRUE(errors.errors.empty());
}

// A device that answers and closes at once: the reply is in its list before
// the close is handled.
TEST_F(Monitor, AReplyBeforeTheCloseIsShownBeforeTheCloseIsHandled) {
    LoopbackDevice device(LoopbackDevice::Mode::AnswerAndClose, "42.5\r\n");
    Open(device.Port());
    std::vector<std::string> order;
    QObject::connect(ui().lstReceive, &qt::LogView::LineAdded, &window, [&] { order.push_back("reply"); });
    QObject::connect(ui().lstWinsockError, &qt::LogView::LineAdded, &window, [&] { order.push_back("close"); });
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return order.size() >= 4; }, 5000));
    TickConnect();
    EXPECT_EQ(order, (std::vector<std::string>{"reply", "close", "reply", "close"}));
    EXPECT_TRUE(Lines(ui().lstReceive)[0].endsWith(" ==>42.5\r\n"));
    EXPECT_TRUE(errors.errors.empty());
}

// The forced reconnect lets events already queued run between its close and
// its reconnect, the operator's input among them: a click on Clear that the
// window system has queued empties the list after the time-out's line was
// written. (A click posted as an event of the program's own would run even
// where the operator's input were held back; this one comes as the window
// system delivers a real click.)
TEST_F(Monitor, AClickQueuedBeforeAForcedReconnectRunsInsideIt) {
    LoopbackDevice device(LoopbackDevice::Mode::Silent);
    Open(device.Port(), "50", "5000");
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return !device.requestsMs.empty(); }, 5000));
    std::vector<std::string> order;
    QObject::connect(ui().lstReceive, &qt::LogView::LineAdded, &window, [&] { order.push_back("line"); });
    QObject::connect(ui().cmdClearReceive, &QAbstractButton::clicked, &window, [&] { order.push_back("click"); });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWindow* handle = window.windowHandle();
    ASSERT_NE(handle, nullptr);
    const QPointF at = ui().cmdClearReceive->mapTo(&window, ui().cmdClearReceive->rect().center());
    const QPointF global = window.mapToGlobal(at);
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        ASSERT_TRUE(QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, at, global, type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::LeftButton, type,
            Qt::NoModifier, Qt::MouseEventNotSynthesized));
    }
    EXPECT_TRUE(order.empty()) << "the click waits in the window system's queue";
    window.Logic().tmrReceiveTimeOut_Timer();  // the time-out falls due with the click queued
    EXPECT_EQ(order, (std::vector<std::string>{"line", "click"}))
        << "the click ran inside the reconnect, after the line";
    EXPECT_EQ(ui().lstReceive->Count(), 0);
    EXPECT_EQ(ui().lstReceiveTimeOut->Count(), 1);
    EXPECT_TRUE(ui().chkConnect->isChecked());
    EXPECT_EQ(window.Client().State(), sckConnecting);
    TickConnect();
}

// A device that answers but never reads, polled at 1 ms with a long request:
// what waits unsent stays bounded, and each send it refuses is logged.
TEST_F(Monitor, ADeviceThatAnswersButNeverReadsKeepsTheBacklogBounded) {
    testsupport::ChattyDeafDevice device(4000);
    Open(device.Port(), "1", "5000");
    ui().txtSendData->setText(QString(32000, QLatin1Char('7')));
    [[maybe_unused]] const long rssBefore = testsupport::RssKb();
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return Lines(ui().lstSubError).contains("  Out of buffer space"); }, 3000));
    Spin(1000);
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer holds freed memory back for a while, so there the
    // process grows with what it has allocated and freed.)
    EXPECT_LT(testsupport::RssKb() - rssBefore, 24 * 1024) << "kB: the requests did not pile up";
#endif
    const QStringList sub = Lines(ui().lstSubError);
    EXPECT_TRUE(sub.contains("  SendData_Timer"));
    EXPECT_EQ(sub.filter("Winsock_DataArrival").size(), 0);
    TickConnect();
    EXPECT_TRUE(errors.errors.empty());
}
