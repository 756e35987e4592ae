// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "SimFixture.h"

using namespace tolvane;

// Starts from an open connection with one request sent, then hands replies to the form and reads
// its lists. A reply ends the wait, sets the ready flag and is shown in the receive list. If the
// value test is armed, its first seven characters are read as a number and their magnitude is held
// against the band. A value outside goes to the fault list, and text that is no number goes to the
// error list. The band is latched when the box is ticked, so the fields must be filled before
// that.
class Reply : public SimTest {
protected:
    // Gives each test a request awaiting its reply, with the receive time-out running.
    Reply() { ConnectAndSend(); }
    // Arms the value test with the given target and tolerance.
    void Arm(const char* target, const char* tolerance) {
        f.txtTolvane.Text(target);
        f.txtValueRange.Text(tolerance);
        // A click toggles the box, and it is the change to ticked that latches. A box already
        // ticked is therefore unticked first, or the next click would turn the test off.
        if (f.chkTolvane.Value() == 1) f.chkTolvane.Click();
        f.chkTolvane.Click();
    }
};

TEST_F(Reply, LineStopsTheWaitAndReleasesTheNextRequest) {
    f.platform.AdvanceMs(100);
    f.Winsock1.RaiseDataArrival("19256\r\n");
    // The reply is shown as it came, its line end included.
    EXPECT_EQ(Last(f.lstReceive), Today() + " " + Now() + " ==>19256\r\n");
    EXPECT_EQ(f.lstReceive.ListIndex(), 0);
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    // The flag is back at -1, so the next tick may send.
    EXPECT_EQ(f.State().blnReadyToSend, -1);
    EXPECT_TRUE(f.lstCheckFault.Lines().empty());
    // Unarmed, a reply that is no number is only shown.
    f.Winsock1.RaiseDataArrival("ABC");
    EXPECT_TRUE(f.lstSubError.Lines().empty());
}

TEST_F(Reply, ListEmptiesItselfBeyond100Lines) {
    // Replies may follow one another without requests between them; each still makes its line.
    for (int i = 1; i <= 100; ++i) f.Winsock1.RaiseDataArrival(std::to_string(i));
    EXPECT_EQ(f.lstReceive.ListCount(), 100);
    f.Winsock1.RaiseDataArrival("101");
    EXPECT_EQ(f.lstReceive.ListCount(), 101);
    EXPECT_EQ(f.lstReceive.ListIndex(), 100);
    f.Winsock1.RaiseDataArrival("102");
    EXPECT_EQ(f.lstReceive.ListCount(), 1);
    EXPECT_EQ(f.lstReceive.ListIndex(), 0);
    EXPECT_EQ(Last(f.lstReceive).substr(Last(f.lstReceive).size() - 7), " ==>102");
}

TEST_F(Reply, ValueTestBand) {
    const struct {
        // Text for the target field; the band is built around its magnitude, so -10 with tolerance
        // 1 gives 9 to 11.
        const char* target;
        // Half the width of the band. With -1 the band around 5 runs from 6 down to 4, which no
        // value meets.
        const char* tolerance;
        // Read up to seven characters: "123.4567" is read as 123.456 and passes at tolerance 0.
        const char* reply;
        const char* faultText;  // nullptr when it passes
    } cases[] = {
        // Defaults: band -1..1.
        {"0", "1", "0.5", nullptr},
        {"0", "1", "-1", nullptr},
        {"0", "1", "1", nullptr},
        {"0", "1", "1.5", "1.5"},
        {"0", "1", "-2", "-2"},
        // A negative target is its magnitude; both bounds included.
        {"-10", "1", "9", nullptr},
        {"-10", "1", "9.5", nullptr},
        {"-10", "1", "-10.5", nullptr},
        {"-10", "1", "11", nullptr},
        {"-10", "1", "8.9", "8.9"},
        {"-10", "1", "11.1", "11.1"},
        // The reply's magnitude is tested, its sign logged.
        {"10", "1", "-10.5", nullptr},
        {"10", "1", "-12", "-12"},
        // Tolerance 0 passes the exact magnitude only; a negative one fails everything.
        {"5", "0", "5", nullptr},
        {"5", "0", "-5", nullptr},
        {"5", "0", "5.0001", "5.0001"},
        {"5", "-1", "5", "5"},
        {"1", "5", "0", nullptr},
        // Only the first seven characters count.
        {"123.456", "0", "123.4567", nullptr},
        {"1234567", "0", "1234567.8", nullptr},
        {"0", "1", "0.9\r\n", nullptr},
        {"19256", "10", "19256\r\n", nullptr},
        {"0", "1", "12345678", "1234567"},
    };
    for (const auto& c : cases) {
        // Latches the band anew for each case; the box is still ticked from the case before.
        Arm(c.target, c.tolerance);
        // Restarts the numbering, so that a fault in any case is number 01.
        f.cmdClearCheckFault.Click();
        f.cmdClearSubError.Click();
        f.Winsock1.RaiseDataArrival(c.reply);
        SCOPED_TRACE(std::string(c.target) + "+-" + c.tolerance + " reply " + c.reply);
        // The replies in the table all read as numbers, so a fault must not show up as an error
        // too.
        EXPECT_TRUE(f.lstSubError.Lines().empty());
        if (c.faultText) {
            ASSERT_EQ(f.lstCheckFault.ListCount(), 1);
            // The value keeps its sign in the line: -12 fails as 12 against 9 to 11, but is logged
            // as -12.
            EXPECT_EQ(f.lstCheckFault.List(0), "01: " + Today() + " " + Now() + ": " + c.faultText);
            EXPECT_EQ(f.lstCheckFault.ListIndex(), -1) << "the selection is left alone";
        } else {
            EXPECT_EQ(f.lstCheckFault.ListCount(), 0);
        }
    }
}

TEST_F(Reply, ArmingLatchesThePairWhenTicked) {
    Arm("10", "1");
    f.txtTolvane.Text("100");  // editing while ticked changes nothing
    // 10 passes against the latched 9 to 11; against the edited 100 it would be a fault.
    f.Winsock1.RaiseDataArrival("10");
    EXPECT_EQ(f.lstCheckFault.ListCount(), 0);
    f.chkTolvane.Click();  // untick: test off, pair kept
    f.Winsock1.RaiseDataArrival("50");
    EXPECT_EQ(f.lstCheckFault.ListCount(), 0);
    // Unticking stops the test but leaves the latched numbers as they were.
    EXPECT_EQ(f.State().sngTargetValue, 10.0f);
    f.chkTolvane.Click();  // tick again: latches 100
    f.Winsock1.RaiseDataArrival("10");
    // The same reply is now outside 99 to 101.
    EXPECT_EQ(f.lstCheckFault.ListCount(), 1);
}

TEST_F(Reply, ArmingWithABadField) {
    Arm("10", "1");
    // Unticks the box, so that the next click latches again.
    f.chkTolvane.Click();
    f.txtTolvane.Text("x");
    f.chkTolvane.Click();
    // The target is the bad field here, and neither number of the old pair has changed.
    EXPECT_EQ(f.State().sngTargetValue, 10.0f);
    EXPECT_EQ(f.State().sngValueRange, 1.0f);
    f.chkTolvane.Click();
    f.txtTolvane.Text("20");
    f.txtValueRange.Text("");
    f.chkTolvane.Click();
    // The target is stored before the tolerance is read, so a bad tolerance leaves a mixed pair:
    // 20 with the old 1.
    EXPECT_EQ(f.State().sngTargetValue, 20.0f) << "the new target stays beside the old tolerance";
    EXPECT_EQ(f.State().sngValueRange, 1.0f);
    // Errors of this handler are reported through the platform, one per bad field.
    ASSERT_EQ(f.platform.Errors().size(), 2u);
    EXPECT_EQ(f.platform.Errors()[0].handler, "chkTolvane_Click");
    EXPECT_EQ(f.platform.Errors()[0].description,
              "Target value: \"x\" is not a number (digits with a point, as in 2.5)");
    EXPECT_EQ(f.platform.Errors()[1].description, "Tolerance: \"\" is not a number (digits with a point, as in 2.5)");
    // The box stays ticked after the error, so the test is on with whatever pair is latched.
    EXPECT_EQ(f.chkTolvane.Value(), 1);
}

TEST_F(Reply, ErrorPathCarriesTheReply) {
    Arm("0", "1");
    f.lstSubError.AddItem("x");
    f.lstSubError.ListIndex(0);
    // Neither text is a number; the empty one shows that an empty reply is an error too when the
    // test is armed.
    for (const char* reply : {"ABC", ""}) {
        f.Winsock1.RaiseDataArrival(reply);
        // The reply is shown even though reading its value fails.
        EXPECT_EQ(Last(f.lstReceive), Today() + " " + Now() + " ==>" + reply);
        EXPECT_EQ(f.lstReceive.ListIndex(), f.lstReceive.ListCount() - 1);
    }
    // An entry has four lines here, the last being the reply behind two blanks; for the empty
    // reply just the blanks remain.
    EXPECT_EQ(f.lstSubError.Lines(),
              (std::vector<std::string>{"x", "01:" + Today() + " " + Now(), "  Winsock_DataArrival", "  Type mismatch",
                                        "  ABC", "02:" + Today() + " " + Now(), "  Winsock_DataArrival",
                                        "  Type mismatch", "  "}));
    EXPECT_EQ(f.lstSubError.ListIndex(), 0);
    EXPECT_TRUE(f.lstCheckFault.Lines().empty());
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    // An unreadable value still counts as an answer: the wait is over and the next request may go.
    EXPECT_EQ(f.State().blnReadyToSend, -1);
}

TEST_F(Reply, FailingReadLeavesTheReplyLineEmpty) {
    // Makes the read itself fail, so there is no text to show or to test.
    f.Winsock1.getDataFails = "Wrong protocol or connection state";
    f.Winsock1.RaiseDataArrival("19256");
    EXPECT_EQ(f.lstSubError.Lines(), (std::vector<std::string>{"01:" + Today() + " " + Now(), "  Winsock_DataArrival",
                                                               "  Wrong protocol or connection state", "  "}));
    // With nothing read, no line is added, unlike a reply that was read but is no number.
    EXPECT_TRUE(f.lstReceive.Lines().empty());
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    // Polling goes on after a failed read as after a good one.
    EXPECT_EQ(f.State().blnReadyToSend, -1);
}

TEST_F(Reply, BandBeyondTheSingleRangeTakesTheErrorPath) {
    // Both numbers fit a Single, whose largest value is about 3.4e38, but the upper bound of 6e38
    // does not.
    Arm("3e38", "3e38");
    f.Winsock1.RaiseDataArrival("1");
    EXPECT_EQ(f.lstSubError.List(2), "  Overflow");
}

// Faults go on being recorded past 32767, numbered on; nothing overflows.
TEST_F(Reply, FaultCountGoesOnPast32767) {
    Arm("0", "1");
    // 5 is outside -1 to 1, so each reply adds one fault.
    for (int i = 0; i < 32767; ++i) f.Winsock1.RaiseDataArrival("5");
    EXPECT_EQ(f.State().intCheckFaultCount, 32767);
    EXPECT_EQ(Last(f.lstCheckFault).substr(0, 7), "32767: ");
    f.Winsock1.RaiseDataArrival("5");
    EXPECT_EQ(f.State().intCheckFaultCount, 32768);
    EXPECT_EQ(f.lstCheckFault.ListCount(), 32768);
    EXPECT_EQ(Last(f.lstCheckFault).substr(0, 7), "32768: ");
    // Passing 32767 must not raise an overflow error, which would be listed here.
    EXPECT_TRUE(f.lstSubError.Lines().empty());
    f.cmdClearCheckFault.Click();
    f.Winsock1.RaiseDataArrival("5");
    EXPECT_EQ(Last(f.lstCheckFault).substr(0, 4), "01: ");
}

TEST_F(Reply, PiecesMakeOneLineEach) {
    Arm("0", "1");
    f.Winsock1.RaiseDataArrival("0.");
    f.Winsock1.RaiseDataArrival("5\r\n");
    EXPECT_EQ(f.lstReceive.ListCount(), 2);
    // "0." reads as 0 and passes, while "5" is outside -1 to 1. Joined, 0.5 would have passed.
    EXPECT_EQ(f.lstCheckFault.ListCount(), 1) << "the second piece is tested alone";
    EXPECT_EQ(Last(f.lstCheckFault).substr(Last(f.lstCheckFault).size() - 3), ": 5");
}

// The band the test uses latches when the box is ticked: its tooltip and
// every fault's note say which band is in force and since when, and whether
// the fields now say otherwise.
TEST_F(Reply, TheBandInForceIsShown) {
    EXPECT_EQ(f.chkTolvane.DetailsText(), "No band latched yet: ticking Tolvane latches the target and the tolerance");
    // Moves the clock so the latch time differs from the send: 500 ms and 1234 ms make the 01.734
    // below.
    f.platform.AdvanceMs(1234);
    Arm("0", "1");
    const std::string band =
        "band in force 0 \u00b1 1 (-1 to 1), latched at 10:00:01.734";  // the fixture connected and sent at 0.5 s
    EXPECT_EQ(f.chkTolvane.DetailsText(), band);
    f.txtTolvane.Text("50");
    f.txtValueRange.Text("30");
    const std::string differ = band + "; the fields read 50 \u00b1 30, which take effect when Tolvane is ticked again";
    // Editing the fields changes the tooltip at once, but not the band it reports as in force.
    EXPECT_EQ(f.chkTolvane.DetailsText(), differ);
    f.Winsock1.RaiseDataArrival("57");
    // 57 lies within 20 to 80, the band of the fields, so a fault shows that -1 to 1 was used.
    EXPECT_EQ(Last(f.lstCheckFault).substr(0, 4), "01: ") << "judged against the band in force";
    // The note repeats the tooltip's words, so a fault keeps the band it was judged by.
    EXPECT_EQ(f.lstCheckFault.Note(0).reason, "outside the " + differ);
    // This click unticks the box; the band stays latched and the text adds that the test is off.
    f.chkTolvane.Click();
    EXPECT_EQ(f.chkTolvane.DetailsText(), differ + "; the test is off");
}
