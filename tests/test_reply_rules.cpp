// SPDX-License-Identifier: Apache-2.0
// Devices that answer otherwise: requests in hex, the value by a pattern, an
// expected reply, and replies framed by an end of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "SimFixture.h"
#include "lines/EventLogs.h"

using namespace tolvane;

namespace {

struct Told : IMonitorObserver {
    std::vector<std::string> expectFaults;  // the replies
    std::vector<std::string> replies;
    std::vector<std::int64_t> roundTrips;
    std::vector<Single> values;
    void ExpectFault(const std::string& reply, const std::string&, std::int64_t) override {
        expectFaults.push_back(reply);
    }
    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t) override {
        replies.push_back(reply);
        roundTrips.push_back(roundTripUs);
    }
    void ValueTested(Single value, bool fault, std::int64_t) override {
        if (fault) values.push_back(value);
    }
};

}  // namespace

class ReplyRulesTest : public SimTest {
protected:
    ReplyRulesTest() { f.form.AddObserver(&told); }
    ~ReplyRulesTest() override { f.form.RemoveObserver(&told); }
    void Arm(const char* target, const char* tolerance) {
        f.txtTolvane.Text(target);
        f.txtValueRange.Text(tolerance);
        f.chkTolvane.Click();
    }
    static std::shared_ptr<ReplyPattern> Pattern(const char* text) { return std::make_shared<ReplyPattern>(text); }
    std::string Stamp() const { return Today() + " " + Now(); }
    Told told;
};

TEST_F(ReplyRulesTest, ARequestInHexGoesOutAsItsBytes) {
    const struct {
        const char* field;
        bool cr;
        std::string sent;  // empty: refused
    } cases[] = {
        {"02 31 03", false,
         "\x02"
         "1\x03"},
        {"023103", true,
         "\x02"
         "1\x03\r"},
        // The client's text is a character a byte: it sends these as 00 FF and E9.
        {"00FF", false, std::string("\0\xc3\xbf", 3)},
        {"E9", false, "\xc3\xa9"},
        {"zz", false, ""},
    };
    ReplyRules rules;
    rules.requestHex = true;
    f.form.SetReplyRules(rules);
    Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        f.txtSendData.Text(c.field);
        if ((f.chkWithCR.Value() == 1) != c.cr) f.chkWithCR.Click();
        const std::size_t sent = f.Winsock1.Sent().size();
        const std::size_t errors = f.lstSubError.Lines().size();
        f.platform.AdvanceMs(f.tmrSendData.Interval());
        if (c.sent.empty()) {
            EXPECT_EQ(f.Winsock1.Sent().size(), sent);
            ASSERT_EQ(f.lstSubError.Lines().size(), errors + 3);
            EXPECT_EQ(f.lstSubError.Lines()[errors + 2],
                      "  Send Data: \"zz\" is not hex: two hex digits a byte, as in 02 31 03");
        } else {
            ASSERT_EQ(f.Winsock1.Sent().size(), sent + 1);
            EXPECT_EQ(f.Winsock1.Sent().back(), c.sent);
            f.Winsock1.RaiseDataArrival("OK");  // the next request may go
        }
    }
}

TEST_F(ReplyRulesTest, TheValueByAPatternAgainstTheBand) {
    const struct {
        const char* pattern;
        const char* reply;
        const char* line;    // the Check Fault line after the stamp; nullptr: none
        const char* reason;  // how the line's note begins
    } cases[] = {
        {"VAL=([-+0-9.]+)", "VAL=42.5\r\n", nullptr, nullptr},
        {"VAL=([-+0-9.]+)", "VAL=44\r\n", ": 44", "outside the band"},
        {"VAL=([-+0-9.]+)", "ERR\r\n", ": no value: ERR\r\n", "no match for VAL=([-+0-9.]+); outside the band"},
        {"[-+][0-9.]+", "+0042.50 V", nullptr, nullptr},
        {"[-+][0-9.]+", "-0050.00 V", ": -50", "outside the band"},
        {"^OK (.*)$", "OK 41", nullptr, nullptr},
    };
    Arm("42", "1");
    ConnectAndSend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        ReplyRules rules;
        rules.valuePattern = Pattern(c.pattern);
        f.form.SetReplyRules(rules);
        const std::size_t faults = f.lstCheckFault.Lines().size();
        f.Winsock1.RaiseDataArrival(c.reply);
        EXPECT_TRUE(f.lstSubError.Lines().empty());
        if (!c.line) {
            EXPECT_EQ(f.lstCheckFault.Lines().size(), faults);
            continue;
        }
        ASSERT_EQ(f.lstCheckFault.Lines().size(), faults + 1);
        EXPECT_EQ(Last(f.lstCheckFault),
                  logs::TwoDigitCount(static_cast<std::int64_t>(faults + 1)) + ": " + Stamp() + c.line);
        EXPECT_EQ(f.lstCheckFault.Note(static_cast<int>(faults)).reason.rfind(c.reason, 0), 0u)
            << f.lstCheckFault.Note(static_cast<int>(faults)).reason;
    }
    // A value fault with no value tells its observers NaN.
    ASSERT_EQ(told.values.size(), 3u);
    EXPECT_TRUE(std::isnan(told.values[1]));
    // What the pattern finds must be a number, as the first seven characters must.
    ReplyRules rules;
    rules.valuePattern = Pattern("VAL=(\\S+)");
    f.form.SetReplyRules(rules);
    f.Winsock1.RaiseDataArrival("VAL=abc");
    ASSERT_EQ(f.lstSubError.Lines().size(), 4u);
    EXPECT_EQ(f.lstSubError.Lines()[2], "  Type mismatch");
    EXPECT_EQ(f.form.ReadValue("VAL=12.5"), 12.5f);
}

TEST_F(ReplyRulesTest, AReplyThatIsNotAsExpectedIsAnExpectFault) {
    ReplyRules rules;
    rules.expect = Pattern("^OK");
    rules.valuePattern = Pattern("([0-9.]+)$");
    f.form.SetReplyRules(rules);
    Arm("0", "1");
    ConnectAndSend();
    f.Winsock1.RaiseDataArrival("OK 0.5");
    EXPECT_TRUE(f.lstCheckFault.Lines().empty());
    f.Winsock1.RaiseDataArrival("ERR 3");  // a value fault too: 3 is outside the band
    f.Winsock1.RaiseDataArrival("OK 0");
    f.Winsock1.RaiseDataArrival(std::string("\x02\xff", 2));
    const std::vector<std::string> expected = {
        "01: " + Stamp() + ": no match: ERR 3",
        "02: " + Stamp() + ": 3",
        "03: " + Stamp() + ": no match: \x02\xff",
        "04: " + Stamp() + ": no value: \x02\xff",
    };
    EXPECT_EQ(f.lstCheckFault.Lines(), expected);
    EXPECT_EQ(f.lstCheckFault.Note(0).reason, "no match for ^OK");
    EXPECT_EQ(told.expectFaults, (std::vector<std::string>{"ERR 3", std::string("\x02\xff", 2)}));
    EXPECT_EQ(f.form.Statistics().sinceOpen.expectFaults, 2);
    EXPECT_NE(f.form.Statistics().Text().find("expect faults 2"), std::string::npos);
    int marks = 0;
    const RoundTripRecord& record = f.form.Statistics().record;
    for (std::size_t i = 0; i < record.Size(); ++i) marks += record[i].kind == RoundTripPoint::kExpectFault;
    EXPECT_EQ(marks, 2);
    // The list's count numbers both kinds, and its Clear starts both again.
    f.cmdClearCheckFault.Click();
    f.Winsock1.RaiseDataArrival("NO");
    EXPECT_EQ(f.lstCheckFault.Lines().front().substr(0, 4), "01: ");
}

TEST_F(ReplyRulesTest, WithoutAnExpectedPatternTheFiguresSayNothingOfIt) {
    ConnectAndSend();
    f.Winsock1.RaiseDataArrival("ERR");
    EXPECT_EQ(f.form.Statistics().Text().find("expect"), std::string::npos);
}

TEST_F(ReplyRulesTest, FramedRepliesAreJoinedAndSplit) {
    ReplyRules rules;
    rules.replyEnd = "\x03";
    f.form.SetReplyRules(rules);
    ConnectAndSend();
    f.platform.AdvanceMs(3);
    f.Winsock1.RaiseDataArrival(
        "\x02"
        "4");
    // A piece that ends no frame: no line, the time-out runs on, no request may go.
    EXPECT_TRUE(f.lstReceive.Lines().empty());
    EXPECT_TRUE(f.tmrReceiveTimeOut.Enabled());
    EXPECT_EQ(f.State().blnReadyToSend, 0);
    f.platform.AdvanceMs(2);
    f.Winsock1.RaiseDataArrival("2\x03");
    ASSERT_EQ(f.lstReceive.Lines().size(), 1u);
    EXPECT_EQ(Last(f.lstReceive), Stamp() +
                                      " ==>\x02"
                                      "42\x03");
    EXPECT_FALSE(f.tmrReceiveTimeOut.Enabled());
    EXPECT_EQ(f.State().blnReadyToSend, -1);
    // Its round trip ends at its first piece.
    EXPECT_EQ(told.roundTrips.back(), 3000);
    // Two frames and the start of a third in one read: two lines, one round trip.
    f.platform.AdvanceMs(f.tmrSendData.Interval());
    f.platform.AdvanceMs(1);
    f.Winsock1.RaiseDataArrival(
        "A\x03"
        "B\x03"
        "C");
    EXPECT_EQ(told.replies, (std::vector<std::string>{"\x02"
                                                      "42\x03",
                                                      "A\x03", "B\x03"}));
    ASSERT_EQ(told.roundTrips.size(), 3u);
    EXPECT_GT(told.roundTrips[1], 0);
    EXPECT_EQ(told.roundTrips[2], -1);
    // The frame part-way in ends with its connection.
    f.chkConnect.Click();
    Connect();
    f.Winsock1.RaiseDataArrival("D\x03");
    EXPECT_EQ(told.replies.back(), "D\x03");
}

// Without a frame end, a reply is what one read brings, split or joined.
TEST_F(ReplyRulesTest, WithoutAFrameEndAReplyIsOneRead) {
    ConnectAndSend();
    f.Winsock1.RaiseDataArrival("4");
    f.Winsock1.RaiseDataArrival(
        "2\x03"
        "A\x03");
    EXPECT_EQ(told.replies, (std::vector<std::string>{"4",
                                                      "2\x03"
                                                      "A\x03"}));
}

// A hostile pattern against a 64 KB reply does not hold the monitor up: the
// reply is handled within the pattern's bound, and the fault says it gave up.
TEST_F(ReplyRulesTest, AHostilePatternOnALongReplyGivesUpAndSaysSo) {
    ReplyRules rules;
    rules.expect = Pattern("(a|aa){1,18}c?$");
    rules.valuePattern = Pattern("(a|aa){1,18}c?$");
    f.form.SetReplyRules(rules);
    Arm("0", "1");
    ConnectAndSend();
    const std::string reply = std::string(65535, 'a') + "!";
    const auto start = std::chrono::steady_clock::now();
    f.Winsock1.RaiseDataArrival(reply);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 2000) << "two matches of at most 1,000,000 steps each";
    ASSERT_EQ(f.lstCheckFault.Lines().size(), 2u);
    const std::string gaveUp = "pattern gave up after " + std::to_string(ReplyPattern::kStepLimit) + " steps";
    EXPECT_EQ(f.lstCheckFault.Note(0).reason, gaveUp);
    EXPECT_EQ(f.lstCheckFault.Note(1).reason.rfind(gaveUp, 0), 0u);
    // The next request goes as ever.
    const std::size_t sent = f.Winsock1.Sent().size();
    f.platform.AdvanceMs(f.tmrSendData.Interval());
    EXPECT_EQ(f.Winsock1.Sent().size(), sent + 1);
}
