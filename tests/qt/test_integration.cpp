#include <gtest/gtest.h>

#include "platform/qt/LogView.h"
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "QtTestSupport.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

using namespace tolvane;
using testsupport::LoopbackDevice;
using testsupport::Spin;
using testsupport::Lines;
using testsupport::WaitUntil;

namespace {


// The real window on loopback with short intervals; the operator ticks Connect.
class Monitor : public ::testing::Test {
protected:
    void Open(quint16 port, const char* interval = "50", const char* receiveTimeOut = "300") {
        ui().txtInterval->setText(interval);
        ui().txtReceiveTimeOut->setText(receiveTimeOut);
        window.Load();
        window.show();
        ui().txtIP->setText("127.0.0.1");
        ui().txtPort->setText(QString::number(port));
    }
    void TickConnect() { QTest::mouseClick(ui().chkConnect, Qt::LeftButton); }
    Ui::frmTolvane& ui() { return window.Form(); }

    testsupport::ErrorRecorder errors;
    qt::MainWindow window;
};

}  // namespace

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

TEST_F(Monitor, ADeviceThatResetsOrClosesTheConnection) {
    for (auto mode : {LoopbackDevice::Mode::ResetAfterRequest, LoopbackDevice::Mode::CloseAfterRequest}) {
        qt::MainWindow w;
        LoopbackDevice device(mode);
        w.Form().txtInterval->setText("50");
        w.Load();
        w.show();
        w.Form().txtIP->setText("127.0.0.1");
        w.Form().txtPort->setText(QString::number(device.Port()));
        QTest::mouseClick(w.Form().chkConnect, Qt::LeftButton);
        ASSERT_TRUE(WaitUntil([&] { return w.Form().lstWinsockError->Count() >= 2 && device.connections >= 3; },
                              10000));
        const QStringList lines = Lines(w.Form().lstWinsockError);
        EXPECT_TRUE(lines[0].startsWith("01:0:")) << lines[0].toStdString();
        EXPECT_TRUE(lines[1].startsWith("02:0:"));
        EXPECT_EQ(w.Form().lstReceiveTimeOut->Count(), 0) << "reconnected at once, no time-out needed";
        QTest::mouseClick(w.Form().chkConnect, Qt::LeftButton);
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
    if (!lines.isEmpty()) {
        EXPECT_TRUE(lines[0].startsWith("01:0:"));
    }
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
    beat.start(10);
    Spin(3000);
    beat.stop();
    EXPECT_GT(device.BytesSent(), 1000000);
    EXPECT_LT(worstGap, 500) << "the event loop was held";
    EXPECT_GT(ui().lstReceive->Count(), 1);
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
