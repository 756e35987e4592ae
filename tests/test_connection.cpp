// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "SimFixture.h"

using namespace tolvane;

using ConnectionSwitch = SimTest;

// The recorded call list pins the order: address and port go to the client before Connect, because
// Connect uses whatever was set by then. Only the watchdog runs at this point. The send and
// receive timers have no connection to work on yet, and a fresh attempt writes no line of its own.
TEST_F(ConnectionSwitch, TickConnectsToTheFieldsAndStartsTheWatchdog) {
    f.txtPort.Text("40000");
    f.chkConnect.Click();
    EXPECT_EQ(f.Winsock1.Calls(), (std::vector<std::string>{"RemoteHost 127.0.0.1", "RemotePort 40000", "Connect"}));
    EXPECT_TRUE(f.tmrReConnectTimeOut.Enabled());
    EXPECT_FALSE(f.tmrSendData.Enabled());
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    EXPECT_TRUE(f.lstReConnectTimeOut.Lines().empty());
    EXPECT_TRUE(f.chkConnect.Enabled());
}

TEST_F(ConnectionSwitch, TickDoesNothingUnlessTheClientIsClosed) {
    // One form serves all five states, so each round has to end with the box at 0 and the call
    // list empty. Otherwise the next round would start from a ticked box or count an old call.
    for (Integer state : {sckOpen, sckConnecting, sckConnected, sckClosing, sckError}) {
        f.Winsock1.SetState(state);
        f.chkConnect.Value(1);
        EXPECT_TRUE(f.Winsock1.Calls().empty()) << state;
        EXPECT_FALSE(f.tmrReConnectTimeOut.Enabled());
        f.chkConnect.Value(0);  // unticking afterwards closes the client
        EXPECT_EQ(f.Winsock1.Calls(), std::vector<std::string>{"Close"});
        f.Winsock1.ClearCalls();
    }
}

// Starts from a connection with one request still unanswered, the state in which the receive timer
// is running, so that the untick has a live timer to stop.
TEST_F(ConnectionSwitch, UntickClosesAndStopsEveryTimerWithoutALine) {
    ConnectAndSend();
    ASSERT_TRUE(f.tmrReceiveTimeOut.Enabled());
    const auto before = f.State();
    f.chkConnect.Click();
    EXPECT_EQ(f.Winsock1.Calls().back(), "Close");
    EXPECT_FALSE(f.tmrSendData.Enabled());
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    EXPECT_FALSE(f.tmrReConnectTimeOut.Enabled());
    // The two lines are those the connect event wrote; the untick adds none.
    EXPECT_EQ(f.lstReConnectTimeOut.ListCount(), 2);
    EXPECT_EQ(f.State().blnReadyToSend, before.blnReadyToSend);
    // A minute is longer than the 500 ms send, 5000 ms receive and 7000 ms watchdog intervals, so
    // a timer left running would have fired by now. The single sent request is the one made before
    // the untick.
    f.platform.AdvanceMs(60000);
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
}

// A bad port is refused with one of two messages: text that does not read as a whole number, and a
// number outside 1 to 65535. "99999999999" belongs to the second kind although it is beyond 32
// bits, and " 5000 " is accepted with its blanks dropped.
TEST_F(ConnectionSwitch, PortField) {
    const struct {
        const char* port;
        const char* call;  // the RemotePort call made, if any
        const char* error;
    } cases[] = {
        {"10000", "RemotePort 10000", nullptr},
        {"1", "RemotePort 1", nullptr},
        {"40000", "RemotePort 40000", nullptr},
        {"65535", "RemotePort 65535", nullptr},
        {" 5000 ", "RemotePort 5000", nullptr},
        {"0", nullptr, "Port: \"0\" is not a port: a number from 1 to 65535"},
        {"65536", nullptr, "Port: \"65536\" is not a port: a number from 1 to 65535"},
        {"-1", nullptr, "Port: \"-1\" is not a port: a number from 1 to 65535"},
        {"99999999999", nullptr, "Port: \"99999999999\" is not a port: a number from 1 to 65535"},
        {"", nullptr, "Port: \"\" is not a number"},
        {"abc", nullptr, "Port: \"abc\" is not a number"},
        {"10000.5", nullptr, "Port: \"10000.5\" is not a number"},
    };
    for (const auto& c : cases) {
        // Each row gets its own form, because the checks below index into the call and error lists
        // from their start and would otherwise see what earlier rows left.
        tolvane::sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.txtPort.Text(c.port);
        g.chkConnect.Click();
        SCOPED_TRACE(c.port);
        // The host is set before the port text is read, so this call is recorded even when the
        // port is refused.
        EXPECT_EQ(g.Winsock1.Calls().front(), "RemoteHost 127.0.0.1");
        if (c.error) {
            EXPECT_EQ(g.Winsock1.Count("Connect"), 0) << "no attempt is made";
            EXPECT_FALSE(g.tmrReConnectTimeOut.Enabled());
            EXPECT_EQ(g.chkConnect.Value(), 0) << "the box does not claim a connection";
            // This one is an ASSERT because the next two lines read element 0, which must exist.
            ASSERT_EQ(g.platform.Errors().size(), 1u);
            EXPECT_EQ(g.platform.Errors()[0].handler, "chkConnect_Click");
            EXPECT_EQ(g.platform.Errors()[0].description, c.error);
        } else {
            EXPECT_EQ(g.Winsock1.Calls()[1], c.call);
            EXPECT_EQ(g.Winsock1.Calls()[2], "Connect");
            EXPECT_EQ(g.chkConnect.Value(), 1);
            EXPECT_TRUE(g.platform.Errors().empty());
        }
    }
}

// A forced reconnect that cannot start, after the port was spoilt while
// polling: the box goes back to unticked, and mending the port and ticking
// resumes the polling.
namespace {

// What forces a reconnect, each made to happen to a form.
const struct ReconnectCause {
    // Serves as the trace label and also as a key: the watchdog test further down compares this
    // text to leave out the receive time-out, so the two must be changed together.
    const char* cause;
    // The receive time-out entry works only on a form that is waiting for a reply, since it just
    // lets that timer's interval pass. The other two raise their event at once.
    void (*fail)(tolvane::sim::SimForm&);
} kReconnectCauses[] = {
    {"client error", [](tolvane::sim::SimForm& g) { g.Winsock1.RaiseError(); }},
    {"device close", [](tolvane::sim::SimForm& g) { g.Winsock1.RaiseClose(); }},
    {"receive time-out", [](tolvane::sim::SimForm& g) { g.platform.AdvanceMs(g.tmrReceiveTimeOut.Interval()); }},
};

}  // namespace

// The form is first brought to the point where one request is unanswered, because that is the only
// state in which all three causes can occur.
TEST_F(ConnectionSwitch, AReconnectThatCannotStartUnticksTheBox) {
    for (const auto& c : kReconnectCauses) {
        SCOPED_TRACE(c.cause);
        tolvane::sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.chkConnect.Click();
        g.Winsock1.RaiseConnect();
        g.platform.AdvanceMs(g.tmrSendData.Interval());
        ASSERT_EQ(g.Winsock1.Sent().size(), 1u);
        // Editing the field leaves the live connection alone; the bad text is met only when the
        // forced reconnect reads it.
        g.txtPort.Text("abc");
        g.Winsock1.ClearCalls();
        c.fail(g);
        EXPECT_EQ(g.Winsock1.Count("Connect"), 0);
        EXPECT_EQ(g.chkConnect.Value(), 0);
        EXPECT_TRUE(g.chkConnect.Enabled());
        EXPECT_FALSE(g.tmrReConnectTimeOut.Enabled());
        ASSERT_EQ(g.platform.Errors().size(), 1u);
        EXPECT_EQ(g.platform.Errors()[0].description, "Port: \"abc\" is not a number");

        g.txtPort.Text("10000");
        g.chkConnect.Click();
        EXPECT_EQ(g.Winsock1.Count("Connect"), 1);
        g.Winsock1.RaiseConnect();
        g.platform.AdvanceMs(g.tmrSendData.Interval());
        // ClearCalls does not touch the sent requests, so the total of 2 is one from before the
        // failure and one from after it.
        EXPECT_EQ(g.Winsock1.Sent().size(), 2u) << "polling resumes";
    }
}

// New field values do not disturb an open connection; they apply from the next attempt, here the
// one forced by an error. Close comes first in the list because the client was still connected.
TEST_F(ConnectionSwitch, FieldsAreReadAfreshAtEachAttempt) {
    Connect();
    f.txtIP.Text("::1");
    f.txtPort.Text("10001");
    f.Winsock1.ClearCalls();
    f.Winsock1.RaiseError();
    EXPECT_EQ(f.Winsock1.Calls(), (std::vector<std::string>{"Close", "RemoteHost ::1", "RemotePort 10001", "Connect"}));
}

using Watchdog = SimTest;

// A line is the two-digit count, the client's state number (6 while connecting) and the date and
// time. The box stays enabled until the first tick, so an operator can cancel freely during the
// first 7000 ms.
TEST_F(Watchdog, NumberedLineEvery7000msWithTheBoxDisabled) {
    f.chkConnect.Click();
    f.platform.AdvanceMs(6999);
    EXPECT_EQ(f.lstReConnectTimeOut.ListCount(), 0);
    EXPECT_TRUE(f.chkConnect.Enabled());
    for (const char* n : {"01", "02", "03"}) {
        // The first round starts at 6999 ms, which is no multiple of 7000, so it advances 1 ms and
        // lands on the tick. The later rounds start on a tick and advance a full interval, ending
        // at 21000 ms.
        f.platform.AdvanceMs(f.platform.NowUs() % 7000000 == 0 ? 7000 : 1);
        EXPECT_EQ(Last(f.lstReConnectTimeOut), std::string(n) + ":6:" + Today() + " " + Now());
        EXPECT_EQ(f.lstReConnectTimeOut.ListIndex(), f.lstReConnectTimeOut.ListCount() - 1);
        EXPECT_FALSE(f.chkConnect.Enabled());
    }
    EXPECT_EQ(f.platform.NowUs(), 21000000);
    // A disabled box ignores the operator.
    f.chkConnect.Click();
    EXPECT_EQ(f.chkConnect.Value(), 1);
    EXPECT_EQ(f.Winsock1.Count("Close"), 0);
}

TEST_F(Watchdog, AConnectionResetsTheNumbering) {
    f.chkConnect.Click();
    // Two ticks, at 7000 and 14000, bring the count to 2 and disable the box. The connection that
    // follows sets the count to 0 and enables the box again, without which the clicks below would
    // be ignored.
    f.platform.AdvanceMs(14000);
    f.Winsock1.RaiseConnect();
    EXPECT_FALSE(f.tmrReConnectTimeOut.Enabled());
    EXPECT_EQ(f.State().intReConnectTimeOutCount, 0);
    f.chkConnect.Click();  // untick
    f.chkConnect.Click();  // tick: a hanging attempt
    f.platform.AdvanceMs(7000);
    EXPECT_EQ(Last(f.lstReConnectTimeOut).substr(0, 5), "01:6:");
}

TEST_F(Watchdog, AnErrorRestartsTheWatchdogButKeepsTheNumbering) {
    f.chkConnect.Click();
    f.platform.AdvanceMs(10000);  // one tick at 7000
    f.Winsock1.RaiseError();      // at 10000: reconnect, watchdog from zero
    // The old schedule would have ticked at 14000. After the restart at 10000 the next tick is due
    // at 17000, so at 16999 there is still one line. That tick is numbered 02, since only a
    // connection resets the count.
    f.platform.AdvanceMs(6999);
    EXPECT_EQ(f.lstReConnectTimeOut.ListCount(), 1);
    f.platform.AdvanceMs(1);
    EXPECT_EQ(Last(f.lstReConnectTimeOut).substr(0, 5), "02:6:");
    EXPECT_TRUE(f.chkConnect.Value() == 1);
}

using ConnectEvent = SimTest;

TEST_F(ConnectEvent, TwoLinesTheSecondSelectedAndTheCycleStarts) {
    f.chkConnect.Click();
    // One watchdog tick comes first, so the list already holds a line and the connect event's two
    // lines land at index 1 and 2. It also leaves the box disabled, which lets the test see it
    // enabled again.
    f.platform.AdvanceMs(7000);
    ASSERT_FALSE(f.chkConnect.Enabled());
    f.Winsock1.RaiseConnect(49152);
    ASSERT_EQ(f.lstReConnectTimeOut.ListCount(), 3);
    EXPECT_EQ(f.lstReConnectTimeOut.List(1), "00: Connected from port 49152");
    EXPECT_EQ(f.lstReConnectTimeOut.List(2), "      @ " + Today() + " " + Now());
    EXPECT_EQ(f.lstReConnectTimeOut.ListIndex(), 2);
    EXPECT_TRUE(f.chkConnect.Enabled());
    EXPECT_TRUE(f.tmrSendData.Enabled());
    EXPECT_FALSE(f.tmrReConnectTimeOut.Enabled());
    // The flag is -1 when a request may go out and 0 while a reply is awaited.
    EXPECT_EQ(f.State().blnReadyToSend, -1);
}

using ClientError = SimTest;

TEST_F(ClientError, ForcedReconnectInOrder) {
    ConnectAndSend();
    // One second is well inside the 5000 ms receive time-out, so the error is the only thing that
    // forces the reconnect.
    f.platform.AdvanceMs(1000);
    f.Winsock1.ClearCalls();
    f.lstWinsockError.AddItem("operator's line");
    f.lstWinsockError.ListIndex(0);
    f.Winsock1.RaiseError();
    EXPECT_EQ(f.Winsock1.Calls(),
              (std::vector<std::string>{"Close", "RemoteHost 127.0.0.1", "RemotePort 10000", "Connect"}));
    // The state number reads 0, closed, because the line is written after the client has been
    // closed.
    EXPECT_EQ(Last(f.lstWinsockError), "01:0:" + Now());
    EXPECT_EQ(f.lstWinsockError.ListIndex(), 0) << "the selection is left alone";
    EXPECT_EQ(f.App.DoEventsCalls(), 1);
    EXPECT_EQ(f.chkConnect.Value(), 1);
    EXPECT_TRUE(f.chkConnect.Enabled());
    EXPECT_FALSE(f.tmrSendData.Enabled());
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    EXPECT_TRUE(f.tmrReConnectTimeOut.Enabled());
    EXPECT_EQ(f.State().blnReadyToSend, 0) << "the flag survives the reconnect";
    // No request goes out before the new connection is up.
    f.platform.AdvanceMs(6000);
    // 6000 ms would cover many send intervals but stays short of the 7000 ms watchdog tick, so
    // nothing else happens during the wait.
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(500);
    EXPECT_EQ(f.Winsock1.Sent().size(), 2u);
}

TEST_F(ClientError, WhileUntickedTheBoxIsTickedAndAnAttemptStarts) {
    f.Winsock1.PostError();  // found in state 0
    f.platform.RunPending();
    EXPECT_EQ(f.chkConnect.Value(), 1);
    EXPECT_EQ(Last(f.lstWinsockError), "01:0:" + Now());
    // No Close appears here, since the client was already closed when the error came in.
    EXPECT_EQ(f.Winsock1.Calls(), (std::vector<std::string>{"RemoteHost 127.0.0.1", "RemotePort 10000", "Connect"}));
}

TEST_F(ClientError, OperatorTickDuringPendingEventsMakesOneAttempt) {
    Connect();
    // The operator's click is queued; it runs inside the pending-event processing.
    f.platform.Post([this] { f.chkConnect.Click(); });
    f.Winsock1.ClearCalls();
    f.Winsock1.RaiseError();
    // Click toggles the box. One Connect and a final value of 1 mean the queued click found the
    // box already unticked by the reconnect and ticked it, and that the handler then neither
    // toggled it back nor connected a second time.
    EXPECT_EQ(f.Winsock1.Count("Connect"), 1);
    EXPECT_EQ(f.chkConnect.Value(), 1);
}

TEST_F(ClientError, ASecondQueuedErrorWritesItsLineAndMakesTheAttempt) {
    Connect();
    f.Winsock1.ClearCalls();
    f.Winsock1.PostError();
    // The posted error is still queued when this one is raised, so it is handled inside the first
    // one's pending-event processing. Both are numbered and logged, yet the client gets a single
    // Connect.
    f.Winsock1.RaiseError();
    EXPECT_EQ(f.lstWinsockError.Lines(), (std::vector<std::string>{"01:0:" + Now(), "02:0:" + Now()}));
    EXPECT_EQ(f.Winsock1.Count("Connect"), 1);
}

TEST_F(ClientError, CountsPast32767AndStillReconnects) {
    f.chkConnect.Click();
    for (int i = 0; i < 32768; ++i) f.Winsock1.RaiseError();
    EXPECT_EQ(Last(f.lstWinsockError), "32768:0:" + Now());
    // One attempt from the tick plus one for each of the 32768 errors. A count held to the 16-bit
    // limit of 32767 would have failed on the last error and shown up in Errors.
    EXPECT_EQ(f.Winsock1.Count("Connect"), 32769);
    EXPECT_EQ(f.State().intWinsockErrorCount, 32768);
    EXPECT_TRUE(f.platform.Errors().empty());
}

TEST_F(Watchdog, CountsPast32767) {
    f.chkConnect.Click();
    f.platform.AdvanceMs(7000LL * 32768);
    EXPECT_EQ(Last(f.lstReConnectTimeOut).substr(0, 8), "32768:6:");
    EXPECT_TRUE(f.platform.Errors().empty());
}

using PeerClose = SimTest;

TEST_F(PeerClose, IsReconnectedLikeAnErrorWhetherOrNotAReplyIsAwaited) {
    for (bool awaiting : {false, true}) {
        tolvane::sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.chkConnect.Click();
        g.Winsock1.RaiseConnect();
        g.platform.AdvanceMs(500);
        // A reply ends the wait, so the two rounds differ only in whether the receive timer is
        // running when the peer closes.
        if (!awaiting) g.Winsock1.RaiseDataArrival("1");
        g.Winsock1.ClearCalls();
        g.Winsock1.RaiseClose();
        SCOPED_TRACE(awaiting);
        EXPECT_EQ(g.Winsock1.Calls(),
                  (std::vector<std::string>{"Close", "RemoteHost 127.0.0.1", "RemotePort 10000", "Connect"}));
        ASSERT_EQ(g.lstWinsockError.ListCount(), 1);
        // This form has run 500 ms on its own clock, so the expected time comes from it and not
        // from the fixture's form.
        EXPECT_EQ(g.lstWinsockError.List(0), "01:0:" + g.Clock.TimeText());
        EXPECT_TRUE(g.tmrReConnectTimeOut.Enabled());
        EXPECT_FALSE(g.tmrReceiveTimeOut.Enabled());
        // Polling resumes on the new connection.
        g.Winsock1.RaiseConnect();
        g.platform.AdvanceMs(500);
        EXPECT_EQ(g.Winsock1.Sent().size(), 2u);
    }
}

// Whatever forces the reconnect, the box the watchdog disabled is enabled
// again, so the operator can untick it.
TEST_F(Watchdog, AForcedReconnectEnablesTheBoxTheWatchdogDisabled) {
    // While connecting no reply is awaited, so no time-out can come.
    for (const auto& c : kReconnectCauses) {
        // The std::string is needed for a comparison by content; two const char pointers would be
        // compared by address.
        if (c.cause == std::string("receive time-out")) continue;
        SCOPED_TRACE(c.cause);
        tolvane::sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.chkConnect.Click();
        g.platform.AdvanceMs(7000);
        ASSERT_FALSE(g.chkConnect.Enabled());
        c.fail(g);
        EXPECT_TRUE(g.chkConnect.Enabled());
        EXPECT_EQ(g.chkConnect.Value(), 1);
        // One attempt from the operator's tick and one from the forced reconnect.
        EXPECT_EQ(g.Winsock1.Count("Connect"), 2);
        g.chkConnect.Click();  // the operator can untick it now
        EXPECT_EQ(g.chkConnect.Value(), 0);
        EXPECT_EQ(g.Winsock1.State(), sckClosed);
    }
}
