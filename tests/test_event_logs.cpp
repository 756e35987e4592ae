/*
 * Checks the small pieces that log lines are built from, then the clear buttons on a complete
 * simulated form. OneOfEach drives that form through each kind of failure once, and the tests then
 * press the buttons and look at what is left. Clearing a list and resetting its counter are
 * separate matters: two buttons do both, the others only empty their list, so later lines there
 * carry on the old numbering. Time is simulated, so each step depends on the timers and connection
 * state left by the one before.
 */
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "logs/EventLogs.h"

using namespace tolvane;

// Two digits is a minimum width, not a limit: 100 and 40000 are written in full.
TEST(LinePieces, TwoDigitCountAndStateNumber) {
    const struct {
        std::int64_t n;
        const char* text;
    } counts[] = {{0, "00"}, {1, "01"}, {9, "09"}, {10, "10"}, {100, "100"}, {123, "123"}, {32767, "32767"},
                  {40000, "40000"}};
    for (const auto& c : counts) EXPECT_EQ(logs::TwoDigitCount(c.n), c.text);

    sim::SimPlatform p;
    sim::SimTcpClient client(p);
    for (Integer s : {0, 6, 7, 9}) {
        client.SetState(s);
        EXPECT_EQ(logs::StateNumber(client), std::to_string(s));
    }
}

TEST(LinePieces, SelectNewestSelectsTheLastLine) {
    sim::SimListBox list;
    list.AddItem("a");
    list.AddItem("b");
    logs::SelectNewest(list);
    EXPECT_EQ(list.ListIndex(), 1);
}

class ClearCommands : public SimTest {
protected:
    // Produces one line in each of the six lists, every counter at 1.
    void OneOfEach() {
        f.chkTolvane.Click();
        ConnectAndSend();
        f.Winsock1.RaiseDataArrival("5");       // value fault
        f.platform.AdvanceMs(500);               // next request
        f.Winsock1.RaiseDataArrival("ABC");     // sub error
        // Lets a third request go out, which is then left unanswered. That is what allows the
        // receive time-out 5000 ms later.
        f.platform.AdvanceMs(500);
        f.platform.AdvanceMs(5000);              // receive time-out, reconnect
        // Nothing raises a connect event after the time-out's reconnect, so the attempt hangs
        // until the watchdog ticks. The error that follows starts another attempt, which is left
        // hanging too.
        f.platform.AdvanceMs(7000);              // watchdog tick
        f.Winsock1.RaiseError();                 // client error
    }
};

TEST_F(ClearCommands, EachEmptiesOnlyItsListAndTwoResetTheirCounter) {
    const struct {
        const char* name;
        sim::SimCommandButton sim::SimForm::*button;
        sim::SimListBox sim::SimForm::*list;
    } cases[] = {
        {"Receive", &sim::SimForm::cmdClearReceive, &sim::SimForm::lstReceive},
        {"CheckFault", &sim::SimForm::cmdClearCheckFault, &sim::SimForm::lstCheckFault},
        {"ReConnectTimeOut", &sim::SimForm::cmdClearReConnectTimeOut, &sim::SimForm::lstReConnectTimeOut},
        {"ReceiveTimeOut", &sim::SimForm::cmdClearReceiveTimeOut, &sim::SimForm::lstReceiveTimeOut},
        {"WinsockError", &sim::SimForm::cmdWinsockError, &sim::SimForm::lstWinsockError},
        {"SubError", &sim::SimForm::cmdClearSubError, &sim::SimForm::lstSubError},
    };
    OneOfEach();
    ASSERT_TRUE(f.platform.Errors().empty());
    std::vector<sim::SimListBox sim::SimForm::*> lists;
    for (const auto& c : cases) {
        // A list that was empty from the start would pass the checks below without proving
        // anything.
        ASSERT_GT((f.*c.list).ListCount(), 0) << c.name;
        lists.push_back(c.list);
    }
    const auto before = f.State();
    EXPECT_EQ(before.intCheckFaultCount, 1);
    EXPECT_EQ(before.intSubErrorCount, 1);
    for (const auto& c : cases) {
        std::vector<int> counts;
        // Counted anew before each click, because the rounds before have already emptied some of
        // the lists.
        for (auto l : lists) counts.push_back((f.*l).ListCount());
        (f.*c.button).Click();
        for (std::size_t i = 0; i < lists.size(); ++i) {
            if (lists[i] == c.list) {
                EXPECT_EQ((f.*lists[i]).ListCount(), 0) << c.name;
                EXPECT_EQ((f.*lists[i]).ListIndex(), -1) << c.name;
            } else {
                EXPECT_EQ((f.*lists[i]).ListCount(), counts[i]) << c.name << " touched another list";
            }
        }
    }
    const auto after = f.State();
    EXPECT_EQ(after.intCheckFaultCount, 0);
    EXPECT_EQ(after.intSubErrorCount, 0);
    // These three counters keep their value although their lists were emptied.
    EXPECT_EQ(after.intReceiveTimeOutCount, before.intReceiveTimeOutCount);
    EXPECT_EQ(after.intWinsockErrorCount, before.intWinsockErrorCount);
    EXPECT_EQ(after.intReConnectTimeOutCount, before.intReConnectTimeOutCount);
}

TEST_F(ClearCommands, NumberingAfterClear) {
    OneOfEach();
    for (auto* b : {&f.cmdClearCheckFault, &f.cmdClearSubError, &f.cmdClearReceiveTimeOut, &f.cmdWinsockError,
                    &f.cmdClearReConnectTimeOut})
        b->Click();
    // The reconnect after the error hangs: the watchdog numbering goes on (02),
    f.platform.AdvanceMs(7000);
    // The attempt left hanging by OneOfEach reaches its tick. The count is still 1 from before, as
    // no connection has come up to reset it.
    EXPECT_EQ(Last(f.lstReConnectTimeOut).substr(0, 5), "02:6:");
    f.Winsock1.RaiseError();
    EXPECT_EQ(Last(f.lstWinsockError).substr(0, 5), "02:0:");
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(500);
    // The request sent after the new connection gets no reply, giving the second time-out. It
    // forces one more reconnect, which the next connect event completes.
    f.platform.AdvanceMs(5000);
    EXPECT_EQ(Last(f.lstReceiveTimeOut).substr(0, 5), "02:0:");
    // while the two cleared with their counters start again at 01.
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(500);
    f.Winsock1.RaiseDataArrival("7");
    EXPECT_EQ(Last(f.lstCheckFault).substr(0, 4), "01: ");
    f.platform.AdvanceMs(500);
    f.Winsock1.RaiseDataArrival("x");
    // The number stands on the first line of the entry, so index 0 is read here and not the last
    // line.
    EXPECT_EQ(f.lstSubError.List(0).substr(0, 3), "01:");
}

TEST_F(ClearCommands, ClearingAnEmptyListStillResetsItsCounter) {
    OneOfEach();
    f.cmdClearCheckFault.Click();
    f.cmdClearCheckFault.Click();
    EXPECT_EQ(f.lstCheckFault.ListCount(), 0);
    EXPECT_EQ(f.State().intCheckFaultCount, 0);
    // Empties the list behind the button's back, so the counter is still 1 when the button is
    // pressed and the reset cannot depend on there being lines to remove.
    f.lstSubError.Clear();
    f.cmdClearSubError.Click();
    EXPECT_EQ(f.State().intSubErrorCount, 0);
}
