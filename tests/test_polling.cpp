// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "SimFixture.h"

using namespace tolvane;

using SendTick = SimTest;

// Drives a simulated form through its polling cycle: the tests raise socket events, move the
// simulated clock and read the widgets back. While the socket is connected, a 500 ms tick sends
// one request, starts the receive time-out, toggles the indicator and sets the ready flag to 0. A
// reply sets the flag back to -1, which lets the next tick send. The later tests let the 5000 ms
// time-out run out instead and check the reconnect that follows. A connection must be reported
// before the clock is moved, since a tick without one sends nothing.
TEST_F(SendTick, RequestText) {
    // The box's caption names the line end a tick appends.
    const struct {
        // The request as typed; it must go out byte for byte, blanks and bytes above 7F included.
        const char* text;
        // Value of the check box: 1 appends the chosen ending, 0 sends the text alone whatever
        // ending is chosen.
        int withCR;
        const char* ending;
        std::string sent;
    } cases[] = {
        {"19256", 0, "CR", "19256"},   {"19256", 1, "CR", "19256\r"},     {"", 0, "CR", ""},
        {"", 1, "CR", "\r"},           {"  a b  ", 0, "CR", "  a b  "},   {"\xe9\xff", 0, "CR", "\xe9\xff"},
        {"19256", 1, "LF", "19256\n"}, {"19256", 1, "CRLF", "19256\r\n"}, {"19256", 0, "CRLF", "19256"},
    };
    for (const auto& c : cases) {
        // A new form per case keeps the count of sent requests at one and starts the indicator
        // from the same colour.
        tolvane::sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.txtSendData.Text(c.text);
        // The chosen ending is the monitor's own: the caption plays no part.
        g.chkWithCR.Caption("CR");
        // Looks the ending up by its name, so the table can stay in plain text.
        for (const LineEnding e : kLineEndings)
            if (LineEndingName(e) == c.ending) g.form.ChooseLineEnding(e);
        g.chkWithCR.Value(c.withCR);
        g.chkConnect.Click();
        g.Winsock1.RaiseConnect();
        // One full tick: the first request goes 500 ms after the connection is reported.
        g.platform.AdvanceMs(500);
        ASSERT_EQ(g.Winsock1.Sent().size(), 1u) << c.text;
        EXPECT_EQ(g.Winsock1.Sent()[0], c.sent);
        // The empty request still starts the wait and toggles the indicator.
        EXPECT_TRUE(g.tmrReceiveTimeOut.Enabled());
        // The first send turns the indicator from 128 to 255.
        EXPECT_EQ(g.shpRun.FillColor(), 255);
        // The flag holds 0 for false and -1 for true; 0 here means a reply is awaited.
        EXPECT_EQ(g.State().blnReadyToSend, 0);
    }
}

// Checks both sides of the limit: nothing at 499 ms, one request at 500 ms.
TEST_F(SendTick, FirstRequestOneIntervalAfterConnectThenOneOutstanding) {
    Connect();
    f.platform.AdvanceMs(499);
    EXPECT_TRUE(f.Winsock1.Sent().empty());
    f.platform.AdvanceMs(1);
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
    // Ticks while the reply is awaited send nothing, however many come.
    f.txtInterval.Text("typed");
    // Eight ticks pass, yet 4000 ms stays below the 5000 ms time-out, so no reconnect disturbs the
    // count.
    f.platform.AdvanceMs(4000);
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
    // The ticks put the interval in force back over what was typed, even while they send nothing.
    EXPECT_EQ(f.txtInterval.Text(), "500");
    EXPECT_EQ(f.txtReceiveTimeOut.Text(), "5000");
    // A reply releases the next request at the following tick, not before.
    f.Winsock1.RaiseDataArrival("1");
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
    f.platform.AdvanceMs(500);
    EXPECT_EQ(f.Winsock1.Sent().size(), 2u);
}

// With a 50 ms reply the flag is back before the next tick, so sends are 500 ms apart. With 700 ms
// the tick at 500 finds the reply still due and sends nothing, and the one at 1000 sends.
TEST_F(SendTick, ReplyTimesSetTheRequestRate) {
    // A device answering in 50 ms gets a request every 500 ms; in 700 ms, every 1000 ms.
    for (int delay : {50, 700}) {
        tolvane::sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.chkConnect.Click();
        g.Winsock1.RaiseConnect();
        std::vector<std::int64_t> sentAt;
        std::size_t seen = 0;
        // Steps of 1 ms give the exact millisecond of a send, and let the reply come between two
        // ticks.
        for (int ms = 0; ms < 10000; ++ms) {
            g.platform.AdvanceMs(1);
            if (g.Winsock1.Sent().size() > seen) {
                seen = g.Winsock1.Sent().size();
                sentAt.push_back(g.platform.NowUs() / 1000);
            }
            // The clock moves on with each step, so this equality holds once per request and one
            // reply is raised for it.
            if (!sentAt.empty() && g.platform.NowUs() / 1000 == sentAt.back() + delay) g.Winsock1.RaiseDataArrival("1");
        }
        // Without enough sends the loop below would compare little or nothing and still pass.
        ASSERT_GE(sentAt.size(), 5u);
        for (std::size_t i = 1; i < sentAt.size(); ++i)
            EXPECT_EQ(sentAt[i] - sentAt[i - 1], delay < 500 ? 500 : 1000) << "delay " << delay;
    }
}

TEST_F(SendTick, NoSendUnlessConnected) {
    Connect();
    for (Integer state : {sckClosed, sckConnecting, sckClosing, sckError}) {
        f.Winsock1.SetState(state);
        // One tick passes in each state. The ready flag is still -1, so it is the socket's state
        // that holds the send back.
        f.platform.AdvanceMs(500);
        EXPECT_TRUE(f.Winsock1.Sent().empty());
        EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
        EXPECT_EQ(f.shpRun.FillColor(), 128);
        EXPECT_EQ(f.State().blnReadyToSend, -1);
    }
}

TEST_F(SendTick, RunIndicatorToggles) {
    Connect();
    std::vector<Long> colours;
    for (int i = 0; i < 3; ++i) {
        f.platform.AdvanceMs(500);
        colours.push_back(f.shpRun.FillColor());
        // Without a reply the next tick would send nothing, and the colour would stay as it is.
        f.Winsock1.RaiseDataArrival("1");
    }
    EXPECT_EQ(colours, (std::vector<Long>{255, 128, 255}));
    // The rule is that 128 becomes 255 and other colours become 128; green shows the second half
    // apart from 255.
    f.shpRun.FillColor(0x00FF00);
    f.platform.AdvanceMs(500);
    EXPECT_EQ(f.shpRun.FillColor(), 128) << "any other colour turns dark red";
}

TEST_F(SendTick, ErrorPathWritesThreeLinesAndSendsAgainNextTick) {
    Connect();
    f.lstSubError.AddItem("x");
    // Selects a line beforehand, to show that new error lines leave the selection where it was.
    f.lstSubError.ListIndex(0);
    f.Winsock1.sendDataFails = "Wrong protocol or connection state";
    f.platform.AdvanceMs(500);
    // Taken before the clock moves on, because the second failure carries a later time.
    const std::string stamp = Today() + " " + Now();
    f.platform.AdvanceMs(500);
    // A failure adds three lines: its number with the time, the handler's name and the error's
    // description.
    EXPECT_EQ(f.lstSubError.Lines(),
              (std::vector<std::string>{"x", "01:" + stamp, "  SendData_Timer", "  Wrong protocol or connection state",
                                        "02:" + Today() + " " + Now(), "  SendData_Timer",
                                        "  Wrong protocol or connection state"}));
    EXPECT_EQ(f.lstSubError.ListIndex(), 0);
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled()) << "no wait after a failed send";
    EXPECT_EQ(f.shpRun.FillColor(), 128);
    // The flag stays at -1 after a failed send; that is what lets the next tick try again without
    // a reply.
    EXPECT_EQ(f.State().blnReadyToSend, -1);
    f.Winsock1.sendDataFails.reset();
    f.platform.AdvanceMs(500);
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
}

// A send that keeps failing is recorded for as long as it fails: the count
// goes on past 32767 and its entries keep their numbers.
TEST_F(SendTick, ErrorsAreCountedPast32767) {
    Connect();
    f.Winsock1.sendDataFails = "fails";
    // One failure per tick: 32768 ticks of 500 ms are 16,384,000 ms of simulated time.
    f.platform.AdvanceMs(500LL * 32768);
    EXPECT_EQ(f.State().intSubErrorCount, 32768);
    EXPECT_TRUE(f.platform.Errors().empty());
    EXPECT_EQ(f.lstSubError.ListCount(), 3 * 32768);
    EXPECT_EQ(f.lstSubError.List(3 * 32767), "32768:" + Today() + " " + Now());
    f.cmdClearSubError.Click();
    f.platform.AdvanceMs(500);
    // Clearing restarts the numbering as well as emptying the list.
    EXPECT_EQ(f.lstSubError.List(0).substr(0, 3), "01:");
}

using ReceiveTimeOut = SimTest;

TEST_F(ReceiveTimeOut, ForcedReconnectInOrder) {
    ConnectAndSend();
    // Drops the calls of the first connection, so that the list below holds the reconnect alone.
    f.Winsock1.ClearCalls();
    f.platform.AdvanceMs(4999);
    EXPECT_TRUE(f.lstReceiveTimeOut.Lines().empty());
    f.platform.AdvanceMs(1);
    EXPECT_EQ(Last(f.lstReceive), Today() + " " + Now() + " Error: Receive data from M4410 timeOut !");
    EXPECT_EQ(f.lstReceive.ListIndex(), f.lstReceive.ListCount() - 1);
    EXPECT_EQ(Last(f.lstReceiveTimeOut), "01:0:" + Now());
    EXPECT_EQ(f.lstReceiveTimeOut.ListIndex(), 0);
    // The old connection is closed before the address is set and the new one is asked for.
    EXPECT_EQ(f.Winsock1.Calls(),
              (std::vector<std::string>{"Close", "RemoteHost 127.0.0.1", "RemotePort 10000", "Connect"}));
    EXPECT_EQ(f.App.DoEventsCalls(), 1);
    EXPECT_FALSE(f.tmrSendData.Enabled());
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    EXPECT_TRUE(f.tmrReConnectTimeOut.Enabled());
    EXPECT_TRUE(f.chkConnect.Enabled());
    // The flag is still 0 here, yet a request goes at the first tick after the new connection is
    // reported.
    EXPECT_EQ(f.State().blnReadyToSend, 0);
    // The receive time-out is counted from the send, not from the tick period.
    f.Winsock1.RaiseConnect();
    f.txtNewReceiveTimeout.Text("700");
    f.cmdChangeTimeOut.Click();
    f.platform.AdvanceMs(500);
    const auto sentAt = f.platform.NowUs();
    // 700 is no multiple of the 500 ms tick, so a time-out tied to the ticks would show at 500 or
    // 1000 instead.
    f.platform.AdvanceMs(700);
    EXPECT_EQ(f.lstReceiveTimeOut.ListCount(), 2);
    EXPECT_EQ(f.platform.NowUs() - sentAt, 700000);
}

TEST_F(ReceiveTimeOut, ReconnectWorksAfterTheBoxWasDisabledAndCountsPast32767) {
    // A round is connect, send at 500 ms, then time-out 5000 ms later, which itself asks for the
    // next connection.
    for (int i = 0; i < 32768; ++i) {
        f.chkConnect.Value(1);
        f.Winsock1.RaiseConnect();
        f.platform.AdvanceMs(500);
        f.platform.AdvanceMs(5000);
    }
    EXPECT_EQ(f.State().intReceiveTimeOutCount, 32768);
    EXPECT_EQ(Last(f.lstReceiveTimeOut).substr(0, 8), "32768:0:");
    EXPECT_TRUE(f.tmrReConnectTimeOut.Enabled());
    // One call from ticking the box in the first round and one from each of the 32768 time-outs;
    // setting the box to 1 again adds none.
    EXPECT_EQ(f.Winsock1.Count("Connect"), 32769);
    EXPECT_TRUE(f.platform.Errors().empty());
    EXPECT_GT(f.lstReceive.ListCount(), 101) << "time-out lines skip the line-count check";
}

TEST_F(ReceiveTimeOut, ClearClickedDuringPendingEventsEmptiesTheListAfterItsLine) {
    ConnectAndSend();
    // The click is already queued when the time-out tick runs.
    f.platform.Post([this] { f.cmdClearReceiveTimeOut.Click(); });
    // The handler lets pending events run once, so the queued click is handled inside this call,
    // after the time-out line was added.
    f.form.tmrReceiveTimeOut_Timer();
    EXPECT_EQ(f.lstReceiveTimeOut.ListCount(), 0);
    EXPECT_EQ(f.lstReceive.ListCount(), 1);
}
