// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "SimFixture.h"

using namespace tolvane;

using TimingChange = SimTest;

// Checks what the two change buttons do to the send interval and the receive time-out. Each test
// types an entry, clicks, and then reads timers, displays and recorded errors. The table tests
// build a new form for each row, because one change sets the limits for the next. The later tests
// use the fixture's form and advance simulated time, since the displays mostly follow at a send
// tick. A send interval above the time-out pulls the time-out up to the interval plus 1000: 5001
// gives 6001, while 5000 equals the time-out and leaves it.
TEST_F(TimingChange, SendInterval) {
    const struct {
        const char* entry;
        Long send;
        Long receive;
        const char* receiveText;
        const char* error;
    } cases[] = {
        {"6000", 6000, 7000, "7000", nullptr},
        {"5000", 5000, 5000, "5000", nullptr},
        {"5001", 5001, 6001, "6001", nullptr},
        {"0", 0, 5000, "5000", nullptr},
        {"32000", 32000, 5000, "5000",
         "New Time Interval (ms): 32000 leaves the time-out no room: it must be at least the interval plus 1000 ms, "
         "at most 32767"},
        {"40000", 500, 5000, "5000", "New Time Interval (ms): \"40000\" is not a whole number from -32768 to 32767"},
        {"abc", 500, 5000, "5000", "New Time Interval (ms): \"abc\" is not a whole number from -32768 to 32767"},
        {"-5", 500, 5000, "5000", "New Time Interval (ms): -5 is not an interval: a number of ms from 0 to 32767"},
    };
    for (const auto& c : cases) {
        tolvane::sim::SimForm g;
        g.Load();
        g.txtNewInterval.Text(c.entry);
        g.cmdChangeTimeInterval.Click();
        SCOPED_TRACE(c.entry);
        // In the 32000 row the send timer keeps the new value although an error is reported: 32000
        // plus 1000 is 33000, above 32767, so only the time-out stays at 5000.
        EXPECT_EQ(g.tmrSendData.Interval(), c.send);
        EXPECT_EQ(g.tmrReceiveTimeOut.Interval(), c.receive);
        EXPECT_EQ(g.txtReceiveTimeOut.Text(), c.receiveText);
        // Shown at the next send tick; an interval of 0 stops the ticks, so it shows at once.
        EXPECT_EQ(g.txtInterval.Text(), c.send == 0 ? "0" : "500");
        EXPECT_EQ(g.txtNewInterval.Text(), c.entry);
        if (c.error) {
            ASSERT_EQ(g.platform.Errors().size(), 1u);
            EXPECT_EQ(g.platform.Errors()[0].handler, "cmdChangeTimeInterval_Click");
            EXPECT_EQ(g.platform.Errors()[0].description, c.error);
        } else {
            EXPECT_TRUE(g.platform.Errors().empty());
        }
    }
}

// An entry below the running send interval of 500 is replaced by the interval plus 1000, so 300
// and 0 both give 1500 and the display changes at once. An entry of 500 or more is taken as it is,
// and the display keeps "5000" because no tick runs here.
TEST_F(TimingChange, ReceiveTimeOut) {
    const struct {
        const char* entry;
        Long receive;
        const char* receiveText;
        const char* error;
    } cases[] = {
        {"300", 1500, "1500", nullptr},
        {"500", 500, "5000", nullptr},
        {"0", 1500, "1500", nullptr},
        {"20000", 20000, "5000", nullptr},
        {"40000", 5000, "5000", "New Time Out (ms): \"40000\" is not a whole number from -32768 to 32767"},
        {"abc", 5000, "5000", "New Time Out (ms): \"abc\" is not a whole number from -32768 to 32767"},
    };
    for (const auto& c : cases) {
        tolvane::sim::SimForm g;
        g.Load();
        g.txtNewReceiveTimeout.Text(c.entry);
        g.cmdChangeTimeOut.Click();
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(g.tmrSendData.Interval(), 500);
        EXPECT_EQ(g.tmrReceiveTimeOut.Interval(), c.receive);
        EXPECT_EQ(g.txtReceiveTimeOut.Text(), c.receiveText);
        EXPECT_EQ(g.txtNewReceiveTimeout.Text(), c.entry);
        EXPECT_EQ(g.platform.Errors().size(), c.error ? 1u : 0u);
        if (c.error) { EXPECT_EQ(g.platform.Errors()[0].description, c.error); }
    }
}

// The first click fails but leaves 32000 in the send timer. The second puts 100 in the time-out
// timer, finds it below 32000 and works out 33000. That number reaches the display before it is
// refused, so display and timer differ afterwards.
TEST_F(TimingChange, LargeSendIntervalThenShortTimeOutFailsOnTheWayBack) {
    f.txtNewInterval.Text("32000");
    f.cmdChangeTimeInterval.Click();
    f.txtNewReceiveTimeout.Text("100");
    f.cmdChangeTimeOut.Click();
    EXPECT_EQ(f.tmrSendData.Interval(), 32000);
    EXPECT_EQ(f.tmrReceiveTimeOut.Interval(), 100);
    EXPECT_EQ(f.txtReceiveTimeOut.Text(), "33000");
    ASSERT_EQ(f.platform.Errors().size(), 2u);
    EXPECT_EQ(f.platform.Errors()[1].handler, "cmdChangeTimeOut_Click");
    EXPECT_EQ(f.platform.Errors()[1].description,
              "Time Out (ms): 33000 is more than 32767: the time-out must be at least the interval plus 1000 ms");
}

TEST_F(TimingChange, WhileRunningTheDisplaysCatchUpAtTheNextTick) {
    Connect();
    f.txtNewInterval.Text("1000");
    f.cmdChangeTimeInterval.Click();
    EXPECT_TRUE(f.tmrSendData.Enabled());
    // 999 ms and then 1 ms pin the tick to the full new interval, counted from the click.
    f.platform.AdvanceMs(999);
    EXPECT_TRUE(f.Winsock1.Sent().empty());
    f.platform.AdvanceMs(1);
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
    EXPECT_EQ(f.txtInterval.Text(), "1000");
    EXPECT_EQ(f.txtReceiveTimeOut.Text(), "5000");
}

// The send tick writes both displays from the timers on every tick, also
// after a change and over text the operator typed into them.
TEST_F(TimingChange, EveryTickShowsTheTimersAfterAChange) {
    Connect();
    f.txtNewReceiveTimeout.Text("7000");
    f.cmdChangeTimeOut.Click();
    f.txtNewInterval.Text("600");
    f.cmdChangeTimeInterval.Click();
    // The change to 9000 is made after the checks of tick 1, so tick 1 still shows 7000 and tick 2
    // is the first to show 9000.
    for (int tick = 0; tick < 3; ++tick) {
        f.txtInterval.Text("typed");
        f.txtReceiveTimeOut.Text("typed");
        f.platform.AdvanceMs(600);
        EXPECT_EQ(f.txtInterval.Text(), "600") << tick;
        EXPECT_EQ(f.txtReceiveTimeOut.Text(), tick < 2 ? "7000" : "9000") << tick;
        if (tick == 1) {
            f.txtNewReceiveTimeout.Text("9000");
            f.cmdChangeTimeOut.Click();
            f.Winsock1.RaiseDataArrival("1");
        }
    }
}

// An interval of 0 leaves the send timer idle: polling stops, and both the
// display and the run indicator say so, until another interval is applied.
TEST_F(TimingChange, AnIntervalOfZeroPausesPollingVisibly) {
    ConnectAndSend();
    f.Winsock1.RaiseDataArrival("1");
    f.txtNewInterval.Text("0");
    f.cmdChangeTimeInterval.Click();
    EXPECT_EQ(f.txtInterval.Text(), "0");
    // A find position of 0 means the details begin with this line; finding it further down would
    // not pass.
    EXPECT_EQ(f.shpRun.DetailsText().rfind("polling paused: interval 0\n", 0), 0u) << f.shpRun.DetailsText();
    f.platform.AdvanceMs(10'000);
    // The one request is the one sent by ConnectAndSend; ten seconds at interval 0 add none.
    EXPECT_EQ(f.Winsock1.Sent().size(), 1u);
    f.txtNewInterval.Text("500");
    f.cmdChangeTimeInterval.Click();
    EXPECT_EQ(f.shpRun.DetailsText().find("polling paused"), std::string::npos);
    // One whole new interval passes before the second request goes out.
    f.platform.AdvanceMs(500);
    EXPECT_EQ(f.Winsock1.Sent().size(), 2u);
    EXPECT_EQ(f.txtInterval.Text(), "500");
}
