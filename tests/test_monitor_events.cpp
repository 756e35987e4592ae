// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "base/RuntimeError.h"
#include "core/MonitorEvents.h"

using namespace tolvane;

namespace {

// Writes down what the monitor tells its observers, one word an event.
struct Tape : IMonitorObserver {
    // Words in order of arrival. Details follow a colon, so a test can match a whole word or only
    // its beginning.
    std::vector<std::string> events;
    // A copy of the settings for each "settings" word in events, so a test can look up by index
    // what was in force at each telling.
    std::vector<MonitorSettings> settings;
    void LineAdded(LogList list, const std::string&, const LineNote&, std::int64_t) override {
        events.push_back("line:" + std::string(LogListName(list)));
    }
    void RequestSent(const std::string& r, std::int64_t) override { events.push_back("request:" + r); }
    void ReplyReceived(const std::string& r, std::int64_t rt, std::int64_t) override {
        // An rt of 0 still counts as paired; only a negative one leaves the suffix off.
        events.push_back("reply:" + r + (rt >= 0 ? ":paired" : ""));
    }
    void ReceiveTimedOut(std::int64_t) override { events.push_back("timeout"); }
    void SocketError(Integer n, const std::string&, std::int64_t) override {
        events.push_back("error:" + std::to_string(n));
    }
    void DeviceClosed(std::int64_t) override { events.push_back("closed"); }
    void Connected(std::int64_t) override { events.push_back("connected"); }
    void Disconnected(std::int64_t) override { events.push_back("disconnected"); }
    void WatchdogTicked(std::int64_t) override { events.push_back("watchdog"); }
    void ValueTested(Single v, bool fault, std::int64_t) override {
        events.push_back("value:" + SingleToText(v) + (fault ? ":fault" : ""));
    }
    void SettingsChanged(const MonitorSettings& s, std::int64_t) override {
        settings.push_back(s);
        events.push_back("settings");
    }
};

// An observer that fails at every event.
struct Failing : IMonitorObserver {
    // Raised before the throw, so it counts the failed calls too and can be compared with the
    // form's own tally.
    int calls = 0;
    void LineAdded(LogList, const std::string&, const LineNote&, std::int64_t) override { Fail(); }
    void RequestSent(const std::string&, std::int64_t) override { Fail(); }
    void ReplyReceived(const std::string&, std::int64_t, std::int64_t) override { Fail(); }
    void ValueTested(Single, bool, std::int64_t) override { Fail(); }
    void SettingsChanged(const MonitorSettings&, std::int64_t) override { Fail(); }
    void Fail() {
        ++calls;
        // Odd calls throw the program's own error and even calls a standard one, so the form has
        // to contain both kinds.
        if (calls % 2) throw RuntimeError("Overflow");
        throw std::bad_alloc();
    }
};

}  // namespace

using MonitorEvents = SimTest;

// An observer's failure is its own: the handlers that told it go on as if
// nobody failed, with no trapped error, and the others are told as ever.
TEST_F(MonitorEvents, AnObserversFailureNeverReachesTheHandlers) {
    Failing failing;
    Tape tape;
    f.form.AddObserver(&failing);
    f.form.AddObserver(&tape);
    // The band is 50 ± 1, that is 49 to 51, so the reply of 70 below is a fault and adds a line to
    // lstCheckFault.
    f.txtTolvane.Text("50");
    f.txtValueRange.Text("1");
    f.chkTolvane.Click();
    ConnectAndSend();
    f.Winsock1.RaiseDataArrival("70");
    // The last six characters are compared because " ==>70" is six long; what the line has before
    // them is left open.
    EXPECT_EQ(Last(f.lstReceive).substr(Last(f.lstReceive).size() - 6), " ==>70");
    EXPECT_EQ(f.lstCheckFault.ListCount(), 1) << "the value test ran past the failing observer";
    EXPECT_EQ(f.lstSubError.ListCount(), 0);
    EXPECT_TRUE(f.platform.Errors().empty());
    // The flag is a number here, with -1 for true as in Visual Basic.
    EXPECT_EQ(f.form.State().blnReadyToSend, -1);
    // At least five calls means three odd and two even ones, so each kind of exception was thrown
    // more than once.
    EXPECT_GT(failing.calls, 4);
    // Each throw is counted exactly once, whichever kind it was.
    EXPECT_EQ(f.form.ObserverFailures(), static_cast<std::uint64_t>(failing.calls));
    EXPECT_NE(std::find(tape.events.begin(), tape.events.end(), "line:CheckFault"), tape.events.end());
}

// Every way a connection ends tells the observers it ended, so that a
// "connected" gauge never stays up over a dead link.
TEST_F(MonitorEvents, EachConnectionEndsOnceWhateverEndsIt) {
    Tape tape;
    f.form.AddObserver(&tape);
    Connect();
    f.platform.AdvanceMs(500);
    f.Winsock1.RaiseDataArrival("57");
    // This sends a second request, which is left without a reply so that the 5000 ms that follow
    // run into the time-out.
    f.platform.AdvanceMs(500);
    f.platform.AdvanceMs(5000);  // no reply: the time-out reconnects
    f.Winsock1.RaiseConnect();
    f.Winsock1.RaiseError();
    f.Winsock1.RaiseConnect();
    f.Winsock1.RaiseClose();
    f.Winsock1.RaiseConnect();
    // The box is ticked by now, so this click unticks it.
    f.chkConnect.Click();  // the operator
    std::vector<std::string> ends;
    // Lines, settings, values and watchdog ticks are left out, since they would only blur the
    // order checked here. rfind(word, 0) == 0 means "starts with".
    for (const std::string& e : tape.events)
        if (e == "connected" || e == "disconnected" || e == "timeout" || e.rfind("error", 0) == 0 || e == "closed" ||
            e.rfind("request", 0) == 0 || e.rfind("reply", 0) == 0)
            ends.push_back(e);
    // "disconnected" comes before the word for its cause: time-out, error or close. The last one
    // has no cause after it, because the operator ended that connection. Four starts match four
    // ends.
    EXPECT_EQ(ends, (std::vector<std::string>{"connected", "request:19256", "reply:57:paired", "request:19256",
                                              "disconnected", "timeout", "connected", "disconnected", "error:10061",
                                              "connected", "disconnected", "closed", "connected", "disconnected"}));
    // The form keeps a pointer and outlives this local tape, so the tape is taken off before it
    // goes.
    f.form.RemoveObserver(&tape);
}

// The settings in force come first and then at each change: the attempt's
// address, the request at its send, a new interval, the band when armed.
TEST_F(MonitorEvents, SettingsInForceAtTheStartAndAtEachChange) {
    Tape tape;
    f.form.AddObserver(&tape);
    // AddObserver itself tells the settings, before any connection is tried.
    ASSERT_EQ(tape.settings.size(), 1u);
    EXPECT_EQ(tape.settings[0].intervalMs, 500);
    EXPECT_EQ(tape.settings[0].timeOutMs, 5000);
    EXPECT_EQ(tape.settings[0].port, 0) << "no attempt yet";
    Connect();
    ASSERT_EQ(tape.settings.size(), 2u);
    EXPECT_EQ(tape.settings[1].host, "127.0.0.1");
    EXPECT_EQ(tape.settings[1].port, 10000);
    f.platform.AdvanceMs(500);
    ASSERT_EQ(tape.settings.size(), 3u);
    EXPECT_EQ(tape.settings[2].request, "19256");
    // The reply settles the first request, so the next interval sends the same text again.
    f.Winsock1.RaiseDataArrival("1");
    f.platform.AdvanceMs(500);
    EXPECT_EQ(tape.settings.size(), 3u) << "the same request again changes nothing";
    // 6000 is past the 5000 ms time-out, which is raised to 6000 + 1000 = 7000. Both changes
    // arrive in one telling.
    f.txtNewInterval.Text("6000");
    f.cmdChangeTimeInterval.Click();
    ASSERT_EQ(tape.settings.size(), 4u);
    EXPECT_EQ(tape.settings[3].intervalMs, 6000);
    EXPECT_EQ(tape.settings[3].timeOutMs, 7000);
    f.txtTolvane.Text("60");
    f.txtValueRange.Text("3");
    f.chkTolvane.Click();
    // Filling in the two fields and ticking the box add one entry between them.
    ASSERT_EQ(tape.settings.size(), 5u);
    EXPECT_TRUE(tape.settings[4].valueTest);
    EXPECT_EQ(tape.settings[4].target, 60.0f);
    EXPECT_EQ(tape.settings[4].tolerance, 3.0f);
    f.form.ChooseLineEnding(LineEnding::LF);
    // A chosen line ending is told at once, without waiting for a send.
    ASSERT_EQ(tape.settings.size(), 6u);
    EXPECT_EQ(tape.settings[5].lineEnding, LineEnding::LF);
    f.form.RemoveObserver(&tape);
}

// Ticking the line-end box, and nothing else, changes the request in force:
// the observers hear of it at the next send, and again when it is unticked.
TEST_F(MonitorEvents, TickingTheLineEndBoxAloneIsASettingsChange) {
    Tape tape;
    f.form.AddObserver(&tape);
    Connect();
    f.platform.AdvanceMs(500);
    ASSERT_FALSE(tape.settings.empty());
    EXPECT_EQ(tape.settings.back().request, "19256");
    EXPECT_FALSE(tape.settings.back().lineEndTicked);
    const struct {
        int box;
        // The second step repeats the first, so it must add no entry: the three steps add 1, 0 and
        // 1.
        bool ticked;
        const char* request;  // as sent
    } steps[] = {{1, true, "19256\r"}, {1, true, "19256\r"}, {0, false, "19256"}};
    std::size_t told = tape.settings.size();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.request);
        // Worked out before the box is set below; afterwards the two would always be equal.
        const bool change = s.box != f.chkWithCR.Value();
        f.Winsock1.RaiseDataArrival("1");
        f.chkWithCR.Value(s.box);
        EXPECT_EQ(tape.settings.size(), told) << "told at the send, not at the tick";
        f.platform.AdvanceMs(500);
        ASSERT_EQ(f.Winsock1.Sent().back(), s.request);
        ASSERT_EQ(tape.settings.size(), told + (change ? 1 : 0));
        told = tape.settings.size();
        EXPECT_EQ(tape.settings.back().lineEndTicked, s.ticked);
        // The request is told without its line end, even when the bytes sent were "19256\r"; the
        // tick and the ending are told apart from it.
        EXPECT_EQ(tape.settings.back().request, "19256");
        EXPECT_EQ(tape.settings.back().lineEnding, LineEnding::CR);
    }
    f.form.RemoveObserver(&tape);
}
