// SPDX-License-Identifier: Apache-2.0
#include <QRegularExpression>
#include <map>

#include "E2eSupport.h"

using testsupport::Spin;
using testsupport::WaitUntil;

// Drives the real window against a simulator process and compares what the window's lists show
// with what the simulator logged and summed up. Each test starts its own simulator, ticks Connect
// through ConnectTo and waits for enough traffic before it judges. Where fault counts must agree
// exactly, the faults are stopped first and the window gets time to catch up before Connect is
// unticked; a fault still under way would otherwise stand in the simulator's tally alone.
TEST_F(Operator, TheCycleAgainstTheSimulator) {
    DevSim sim({"--answer", "echo", "--crlf"});
    ASSERT_TRUE(sim.Started());
    ConnectTo(sim, "100");
    ASSERT_TRUE(WaitUntil([&] { return Count(ui().lstReceive) >= 5; }, 10000));
    EXPECT_TRUE(Lines(ui().lstReceive).last().endsWith(" ==>19256\r\n"));
    EXPECT_TRUE(Lines(ui().lstReConnectTimeOut)[0].startsWith("00: Connected from port "));
    Click(ui().chkConnect);
    const QJsonObject summary = sim.Stop();
    EXPECT_EQ(summary["connections"].toInt(), 1);
    EXPECT_GE(summary["requests"].toInt(), 5);
    // The simulator logs a request without its line end, so the bare text is compared.
    for (const QJsonObject& line : sim.Log())
        if (line["event"] == "request") { EXPECT_EQ(line["data"].toString(), "19256"); }
    EXPECT_TRUE(errors.errors.empty());
}

// The value 50 with a range of 50 spans 0 to 100, the same band the answers are drawn from, so the
// injected outband answers alone should fill the check-fault list.
TEST_F(Operator, ValueTestWithInjectedFaults) {
    DevSim sim({"--answer", "band:0:100", "--crlf", "--p-outband", "0.2", "--p-garbage", "0.1", "--seed", "7"});
    ASSERT_TRUE(sim.Started());
    Type(ui().txtTolvane, "50");
    Type(ui().txtValueRange, "50");
    Click(ui().chkTolvane);
    ConnectTo(sim, "20");
    // At 60 requests the shares of 0.2 and 0.1 come to about 12 outband and 6 garbage answers,
    // enough for both to be above zero.
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("request") >= 60; }, 15000));
    sim.StopFaults();
    // Lets the faulty answers already sent reach the window's lists while it is still connected.
    Spin(200);
    Click(ui().chkConnect);
    const QJsonObject faults = sim.Stop()["faults"].toObject();
    EXPECT_GT(faults["outband"].toInt(), 0);
    EXPECT_GT(faults["garbage"].toInt(), 0);
    EXPECT_EQ(Count(ui().lstCheckFault), faults["outband"].toInt());
    // One entry takes several lines, so entries are counted by their handler line and not by the
    // length of the list.
    EXPECT_EQ(SubErrorEntries(ui().lstSubError, "  Winsock_DataArrival"), faults["garbage"].toInt());
    EXPECT_TRUE(Lines(ui().lstSubError).contains("  Type mismatch"));
    EXPECT_TRUE(Lines(ui().lstSubError).contains("  ERR\r\n"));
    // Clearing the fault list restarts its numbering; the operator's clicks do it.
    Click(ui().cmdClearCheckFault);
    Click(ui().cmdClearSubError);
    EXPECT_EQ(Count(ui().lstCheckFault), 0);
    EXPECT_EQ(Count(ui().lstSubError), 0);
    EXPECT_EQ(window.Logic().State().intCheckFaultCount, 0);
}

// Runs one window through three simulators, each of which meets every request with one kind of
// fault (probability 1). A member pointer names the list that must record it, and is applied to
// the window's form once the run is over.
TEST_F(Operator, ReceiveTimeOutResetAndCloseEachReconnect) {
    const struct {
        const char* fault;
        tolvane::qt::LogView* Ui::frmTolvane::*list;
    } cases[] = {
        {"--p-drop", &Ui::frmTolvane::lstReceiveTimeOut},
        {"--p-reset", &Ui::frmTolvane::lstWinsockError},
        {"--p-close", &Ui::frmTolvane::lstWinsockError},
    };
    // The counters go on across the Clear buttons: each list's numbering
    // continues from the lines it held before.
    std::map<tolvane::qt::LogView*, int> before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        for (auto* l : {ui().lstReceiveTimeOut, ui().lstWinsockError, ui().lstReceive}) l->Clear();
        DevSim sim({"--answer", "echo", "--crlf", c.fault, "1"});
        ASSERT_TRUE(sim.Started());
        ConnectTo(sim, "20", "200");
        ASSERT_TRUE(WaitUntil([&] { return sim.Count("connection") >= 3; }, 15000));
        // The last fault is logged before the operator unticks.
        sim.StopFaults();
        // Longer than the 200 ms time-out, so that an answer dropped just before the faults
        // stopped still gets its line.
        Spin(700);
        Click(ui().chkConnect);
        Spin(100);
        const QJsonObject summary = sim.Stop();
        const QStringList lines = Lines(ui().*c.list);
        ASSERT_FALSE(lines.isEmpty());
        // Starts at 0 for a list not yet seen, so its first line is "01:0:". The reset and close
        // cases share lstWinsockError: if the first leaves 3 lines, the second must begin with
        // "04:0:".
        int& numbered = before[ui().*c.list];
        for (int i = 0; i < lines.size(); ++i) {
            const QString count = QString("%1").arg(numbered + i + 1, 2, 10, QChar('0'));
            EXPECT_TRUE(lines[i].startsWith(count + ":0:")) << lines[i].toStdString();
        }
        numbered += static_cast<int>(lines.size());
        // Every injected fault is one line; each was followed by a new connection.
        const int injected = summary["faults"].toObject()[QString(c.fault).mid(4)].toInt();
        EXPECT_EQ(lines.size(), injected);
        EXPECT_GE(summary["connections"].toInt(), injected);
    }
    EXPECT_TRUE(errors.errors.empty());
}

TEST_F(Operator, ARefusingPortThenAConnection) {
    DevSim sim({"--answer", "echo", "--refuse-ms", "2500"});
    ASSERT_TRUE(sim.Started());
    ConnectTo(sim, "100");
    // Requests can be logged only once a connection stands, so by now the refusals are over and
    // their lines can be counted.
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("request") >= 2; }, 10000));
    const QStringList errorsLogged = Lines(ui().lstWinsockError);
    // About one refused attempt a second until the device listens again.
    EXPECT_GE(errorsLogged.size(), 1);
    // 2500 ms at about one attempt a second makes two or three refusals; the bounds leave one to
    // spare on either side.
    EXPECT_LE(errorsLogged.size(), 4);
    EXPECT_EQ(Lines(ui().lstReConnectTimeOut).filter("00: Connected from port ").size(), 1)
        << Lines(ui().lstReConnectTimeOut).join(" | ").toStdString() << " / "
        << Lines(ui().lstWinsockError).join(" | ").toStdString() << " port " << sim.Port();
    Click(ui().chkConnect);
}

TEST_F(Operator, TheClearButtonsAndTheChangeButtonsWhileRunning) {
    DevSim sim({"--answer", "echo", "--crlf", "--p-drop", "0.3", "--seed", "3"});
    ASSERT_TRUE(sim.Started());
    ConnectTo(sim, "20", "200");
    // With about three answers in ten dropped, one run brings both time-outs and replies, so each
    // list has something to clear.
    ASSERT_TRUE(WaitUntil([&] { return Count(ui().lstReceiveTimeOut) >= 2 && Count(ui().lstReceive) >= 5; }, 15000));
    // Change the send interval while running: the display follows at the next tick.
    Type(ui().txtNewInterval, "300");
    Click(ui().cmdChangeTimeInterval);
    // The timer and the time-out, 200 until now, change within the click itself, so both are
    // checked without waiting.
    EXPECT_EQ(window.SendTimer().Interval(), 300);
    EXPECT_EQ(ui().txtReceiveTimeOut->text(), "1300") << "the time-out rises to the interval plus 1000";
    ASSERT_TRUE(WaitUntil([&] { return ui().txtInterval->text() == "300"; }, 5000));
    Type(ui().txtNewReceiveTimeout, "2000");
    Click(ui().cmdChangeTimeOut);
    EXPECT_EQ(window.ReceiveTimer().Interval(), 2000);
    for (QPushButton* clear :
         {ui().cmdClearReceive, ui().cmdClearReceiveTimeOut, ui().cmdClearReConnectTimeOut, ui().cmdWinsockError}) {
        Click(clear);
    }
    EXPECT_EQ(Count(ui().lstReceiveTimeOut), 0);
    EXPECT_EQ(Count(ui().lstReConnectTimeOut), 0);
    // The lists fill again as the link goes on; the time-out numbering continues.
    const auto before = window.Logic().State().intReceiveTimeOutCount;
    // A new line now takes a dropped answer and then the 2000 ms time-out set above, hence the
    // long limit.
    ASSERT_TRUE(WaitUntil([&] { return Count(ui().lstReceiveTimeOut) >= 1; }, 20000));
    // If the count stood at 4, the first new line must start with "05:0:". This Clear button
    // empties the list but keeps the counter, unlike cmdClearCheckFault, which sets its own back
    // to 0.
    EXPECT_TRUE(Lines(ui().lstReceiveTimeOut)[0].startsWith(QString("%1:0:").arg(before + 1, 2, 10, QChar('0'))));
    Click(ui().chkConnect);
    EXPECT_TRUE(errors.errors.empty());
}
