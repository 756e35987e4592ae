// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "SimFixture.h"
#include "core/ApplyOptions.h"

using namespace tolvane;

TEST(LinkOptions, BadValuesNameTheOptionAndWhatItTakes) {
    const struct {
        const char* option;
        const char* value;
        const char* message;
    } cases[] = {
        {"--port", "abc", "--port: \"abc\" is not a port: a number from 1 to 65535"},
        {"--port", "70000", "--port: \"70000\" is not a port: a number from 1 to 65535"},
        {"--port", "0", "--port: \"0\" is not a port: a number from 1 to 65535"},
        {"--interval", "40000", "--interval: \"40000\" is not a number of ms from 0 to 32767"},
        {"--timeout", "-1", "--timeout: \"-1\" is not a number of ms from 0 to 32767"},
        {"--line-end", "CRLF", "--line-end: \"CRLF\" is not one of cr, lf, crlf and none"},
        {"--target", "2,5", "--target: \"2,5\" is not a number (digits with a point, as in 2.5)"},
        {"--host", "", "--host: the address is empty"},
        {"--request-hex", "zz", "--request-hex: \"zz\" is not hex: two hex digits a byte, as in 02 31 03"},
        {"--request-hex", "0", "--request-hex: \"0\" is not hex: two hex digits a byte, as in 02 31 03"},
        {"--value-pattern", "(", "--value-pattern: \"(\" is not a pattern: missing closing parenthesis (at 1)"},
        {"--expect", "VAL=(\\d+", "--expect: \"VAL=(\\d+\" is not a pattern: missing closing parenthesis (at 8)"},
        {"--reply-end", "3", "--reply-end: \"3\" is not hex: two hex digits a byte, as in 03 or 0D0A"},
    };
    for (const auto& c : cases) {
        LinkOptions o;
        try {
            TakeLinkOption(o, c.option, c.value);
            ADD_FAILURE() << c.option << " " << c.value << " was taken";
        } catch (const OptionError& e) { EXPECT_STREQ(e.what(), c.message); }
        EXPECT_EQ(o, LinkOptions{}) << "nothing is taken from a bad value";
    }
}

TEST(LinkOptions, ARequestIsTextOrHexNotBoth) {
    LinkOptions o;
    TakeLinkOption(o, "--request", "19256");
    EXPECT_THROW(TakeLinkOption(o, "--request-hex", "0231"), OptionError);
    LinkOptions h;
    TakeLinkOption(h, "--request-hex", "02 31 03");
    EXPECT_THROW(TakeLinkOption(h, "--request", "19256"), OptionError);
    EXPECT_EQ(h.requestHex, "02 31 03");
}

// The rules for devices that answer otherwise go to the logic; the hex
// request is typed into the request field, where the window shows it.
TEST_F(SimTest, ReplyOptionsSetTheRules) {
    LinkOptions o;
    TakeLinkOption(o, "--request-hex", "02 31 03");
    TakeLinkOption(o, "--value-pattern", "VAL=([0-9.]+)");
    TakeLinkOption(o, "--expect", "^VAL=");
    TakeLinkOption(o, "--reply-end", "0D0A");
    ApplyLinkOptions(o, f.form.Controls(), f.form);
    const ReplyRules& r = f.form.Rules();
    EXPECT_TRUE(r.requestHex);
    EXPECT_EQ(f.txtSendData.Text(), "02 31 03");
    ASSERT_TRUE(r.valuePattern && r.expect);
    EXPECT_EQ(r.valuePattern->Text(), "VAL=([0-9.]+)");
    EXPECT_EQ(r.expect->Text(), "^VAL=");
    EXPECT_EQ(r.replyEnd, "\r\n");
    // None given: none in force.
    sim::SimForm plain;
    plain.Load();
    ApplyLinkOptions(LinkOptions{}, plain.form.Controls(), plain.form);
    EXPECT_FALSE(plain.form.Rules().requestHex || plain.form.Rules().valuePattern || plain.form.Rules().expect);
    EXPECT_TRUE(plain.form.Rules().replyEnd.empty());
}

// The options go through the window's own handlers, as typing and clicking
// would: an interval beyond the time-out raises the time-out by the rule.
TEST_F(SimTest, LinkOptionsAreTypedAndClickedIn) {
    LinkOptions o;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{{"--host", "127.0.0.2"},
                                                                                      {"--port", "10001"},
                                                                                      {"--request", "R?"},
                                                                                      {"--line-end", "crlf"},
                                                                                      {"--interval", "6000"},
                                                                                      {"--target", "50"},
                                                                                      {"--tolerance", "30"},
                                                                                      {"--value-test", ""},
                                                                                      {"--connect", ""}})
        TakeLinkOption(o, name, value);
    ApplyLinkOptions(o, f.form.Controls(), f.form);
    EXPECT_EQ(f.txtIP.Text(), "127.0.0.2");
    EXPECT_EQ(f.txtPort.Text(), "10001");
    EXPECT_EQ(f.chkWithCR.Value(), 1);
    EXPECT_EQ(f.form.ChosenLineEnding(), LineEnding::CRLF);
    EXPECT_EQ(f.tmrSendData.Interval(), 6000);
    EXPECT_EQ(f.tmrReceiveTimeOut.Interval(), 7000);
    EXPECT_EQ(f.State().sngTargetValue, 50.0f);
    EXPECT_EQ(f.State().sngValueRange, 30.0f);
    EXPECT_EQ(f.Winsock1.Count("Connect"), 0) << "Connect waits for ConnectLink";
    ConnectLink(o, f.form.Controls());
    EXPECT_EQ(f.Winsock1.Count("Connect"), 1);
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(6000);
    ASSERT_EQ(f.Winsock1.Sent().size(), 1u);
    EXPECT_EQ(f.Winsock1.Sent()[0], "R?\r\n");
}

// An interval and a time-out given together end as given whenever the
// time-out makes room for the interval, whatever the time-out in force when
// they are applied; one that does not is raised by the rule.
TEST_F(SimTest, IntervalAndTimeOutTogetherEndAsGiven) {
    const struct {
        const char* interval;
        const char* timeOut;
        Long sendMs, timeOutMs;
    } cases[] = {
        {"32000", "32767", 32000, 32767},  // past the time-out in force: the time-out goes in first
        {"6000", "6000", 6000, 6000},     {"20", "100", 20, 100},
        {"20", "10", 20, 1020},  // no room: raised to the interval plus 1000 ms
        {"6000", "3000", 6000, 7000},
    };
    for (const auto& c : cases) {
        sim::SimForm g;
        g.Load();
        LinkOptions o;
        TakeLinkOption(o, "--interval", c.interval);
        TakeLinkOption(o, "--timeout", c.timeOut);
        EXPECT_NO_THROW(ApplyLinkOptions(o, g.form.Controls(), g.form)) << c.interval << " " << c.timeOut;
        EXPECT_EQ(g.tmrSendData.Interval(), c.sendMs) << c.interval << " " << c.timeOut;
        EXPECT_EQ(g.tmrReceiveTimeOut.Interval(), c.timeOutMs) << c.interval << " " << c.timeOut;
    }
}

// Each --line-end choice, applied to a window as it starts: the box ticked or
// not, the ending chosen, and the bytes of the first request.
TEST_F(SimTest, LineEndChoicesTickTheBoxOrLeaveItUnticked) {
    const struct {
        const char* value;
        int ticked;
        LineEnding ending;
        const char* sent;
    } cases[] = {
        {"none", 0, LineEnding::CR, "19256"},
        {"cr", 1, LineEnding::CR, "19256\r"},
        {"lf", 1, LineEnding::LF, "19256\n"},
        {"crlf", 1, LineEnding::CRLF, "19256\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        LinkOptions o;
        TakeLinkOption(o, "--line-end", c.value);
        TakeLinkOption(o, "--connect", "");
        ApplyLinkOptions(o, g.form.Controls(), g.form);
        ConnectLink(o, g.form.Controls());
        EXPECT_EQ(g.chkWithCR.Value(), c.ticked);
        EXPECT_EQ(g.form.ChosenLineEnding(), c.ending);
        g.Winsock1.RaiseConnect();
        g.platform.AdvanceMs(500);
        ASSERT_EQ(g.Winsock1.Sent().size(), 1u);
        EXPECT_EQ(g.Winsock1.Sent()[0], c.sent);
    }
}

// 0 is an interval and a time-out the fields take: given together, polling
// is paused (nothing is sent) and both timers stand at 0, as the field shows.
TEST_F(SimTest, AnIntervalAndATimeOutOfZeroAreTaken) {
    LinkOptions o;
    ASSERT_NO_THROW(TakeLinkOption(o, "--interval", "0"));
    ASSERT_NO_THROW(TakeLinkOption(o, "--timeout", "0"));
    EXPECT_EQ(o.intervalMs, 0);
    EXPECT_EQ(o.timeOutMs, 0);
    TakeLinkOption(o, "--connect", "");
    ApplyLinkOptions(o, f.form.Controls(), f.form);
    ConnectLink(o, f.form.Controls());
    EXPECT_EQ(f.tmrSendData.Interval(), 0);
    EXPECT_EQ(f.tmrReceiveTimeOut.Interval(), 0);
    EXPECT_EQ(f.txtInterval.Text(), "0");
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(10'000);
    EXPECT_TRUE(f.Winsock1.Sent().empty()) << "polling is paused";
    EXPECT_TRUE(f.platform.Errors().empty());
}

// The change buttons are clicked as the operator clicks them: an interval
// that leaves the time-out no room is refused where a click's error goes (on
// the simulated platform, the dispatcher), naming the field, and the options
// after it still go in.
TEST_F(SimTest, AnIntervalTheHandlerRefusesGoesWhereAClicksErrorGoes) {
    LinkOptions o;
    TakeLinkOption(o, "--interval", "32000");
    TakeLinkOption(o, "--target", "50");
    EXPECT_NO_THROW(ApplyLinkOptions(o, f.form.Controls(), f.form));
    ASSERT_EQ(f.platform.Errors().size(), 1u);
    EXPECT_EQ(f.platform.Errors()[0].handler, "cmdChangeTimeInterval_Click");
    EXPECT_NE(f.platform.Errors()[0].description.find("New Time Interval (ms): 32000"), std::string::npos)
        << f.platform.Errors()[0].description;
    EXPECT_EQ(f.txtTolvane.Text(), "50");
}

// The recording's line end and the option are one word for one choice.
TEST(LineEndWords, EachWordReadsBackAsItsChoice) {
    for (const char* word : {"none", "cr", "lf", "crlf"}) {
        const std::optional<LineEndChoice> choice = ParseLineEnd(word);
        ASSERT_TRUE(choice) << word;
        EXPECT_EQ(LineEndWord(*choice), word);
    }
}
