// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "Version.h"

#include "SimFixture.h"

using namespace tolvane;
using tolvane::sim::SimForm;

// Checks the simulated form around its start and end: the state right after Load, how Load takes
// the two interval texts, and when Unload closes the socket. Each case builds its own SimForm, so
// no timer, counter or recorded error carries over. Texts go in before Load, which turns them into
// timer intervals. Results are read from the timers, from the calls recorded by Winsock1 and from
// the errors kept by the platform.
TEST(StartUp, WindowDefaults) {
    SimForm f;
    f.Load();
    EXPECT_EQ(f.Me.Caption(), "Tolvane   Ver " TOLVANE_VERSION_TEXT);
    EXPECT_EQ(f.tmrSendData.Interval(), 500);
    EXPECT_EQ(f.tmrReceiveTimeOut.Interval(), 5000);
    EXPECT_EQ(f.tmrReConnectTimeOut.Interval(), 7000);
    EXPECT_FALSE(f.tmrSendData.Enabled());
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    EXPECT_FALSE(f.tmrReConnectTimeOut.Enabled());
    const auto& s = f.State();
    EXPECT_EQ(s.intReConnectTimeOutCount, 0);
    EXPECT_EQ(s.intWinsockErrorCount, 0);
    EXPECT_EQ(s.intReceiveTimeOutCount, 0);
    EXPECT_EQ(s.intSubErrorCount, 0);
    EXPECT_EQ(s.intCheckFaultCount, 0);
    EXPECT_EQ(s.blnReadyToSend, 0);
    EXPECT_EQ(f.chkConnect.Value(), 0);
    EXPECT_TRUE(f.chkConnect.Enabled());
    EXPECT_EQ(f.Winsock1.State(), sckClosed);
    EXPECT_TRUE(f.Winsock1.Calls().empty());
    EXPECT_TRUE(f.platform.Errors().empty());
    // Nothing happens until the operator ticks the box.
    f.platform.AdvanceMs(60000);
    // The simulated minute is longer than each of the three intervals, so a timer left running
    // would have fired by now.
    EXPECT_TRUE(f.Winsock1.Calls().empty());
}

TEST(StartUp, IntervalTextsAtTheEdgeOfTheIntegerRange) {
    const struct {
        const char* receiveTimeOut;
        const char* interval;
        Long expectedReceive;
        Long expectedSend;
        const char* error;
    } cases[] = {
        {"32767", "500", 32767, 500, nullptr},
        // fails at the first conversion: nothing after it runs
        {"32768", "500", 1000, 1000, "Time Out (ms): \"32768\" is not a whole number from -32768 to 32767"},
        {"abc", "500", 1000, 1000, "Time Out (ms): \"abc\" is not a whole number from -32768 to 32767"},
        {"5000", "-1", 5000, 1000, "Time Interval (ms): -1 is not an interval: a number of ms from 0 to 32767"},
        {"0", "0", 0, 0, nullptr},
    };
    // The receive text is converted first. In the "5000"/"-1" row it has already reached its timer
    // when the send text fails, so only the send timer still reads 1000.
    for (const auto& c : cases) {
        SimForm f;
        f.txtReceiveTimeOut.Text(c.receiveTimeOut);
        f.txtInterval.Text(c.interval);
        f.Load();
        SCOPED_TRACE(c.receiveTimeOut + std::string("/") + c.interval);
        EXPECT_EQ(f.tmrReceiveTimeOut.Interval(), c.expectedReceive);
        EXPECT_EQ(f.tmrSendData.Interval(), c.expectedSend);
        if (c.error) {
            // ASSERT ends the test here when no error was recorded; the lines below index element
            // 0.
            ASSERT_EQ(f.platform.Errors().size(), 1u);
            EXPECT_EQ(f.platform.Errors()[0].handler, "Form_Load");
            EXPECT_EQ(f.platform.Errors()[0].description, c.error);
            // The version joins the caption only in a load that got through both intervals.
            EXPECT_EQ(f.Me.Caption(), "Tolvane");
        } else {
            EXPECT_TRUE(f.platform.Errors().empty());
            EXPECT_EQ(f.Me.Caption(), "Tolvane   Ver " TOLVANE_VERSION_TEXT);
        }
    }
}

TEST(ShutDown, ClosesTheClientOnlyWhenOpen) {
    const struct {
        Integer state;
        int closes;
    } cases[] = {{sckClosed, 0}, {sckOpen, 1}, {sckConnecting, 0}, {sckConnected, 0}};
    for (const auto& c : cases) {
        SimForm f;
        f.Load();
        f.Winsock1.SetState(c.state);
        EXPECT_EQ(f.Me.Unload(), 0) << "the cancel flag is never set";
        EXPECT_EQ(f.Winsock1.Count("Close"), c.closes) << "state " << c.state;
        // The total equals the Close count, so unloading makes no other socket call.
        EXPECT_EQ(f.Winsock1.Calls().size(), static_cast<std::size_t>(c.closes));
    }
}
