// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimFixture.h"
#include "lines/EventLogs.h"
#include "lines/LineNotes.h"
#include "lines/LineStore.h"

using namespace tolvane;

TEST(LinePieces, TwoDigitCountAndStateNumber) {
    const struct {
        std::int64_t n;
        const char* text;
    } counts[] = {{0, "00"},    {1, "01"},    {9, "09"},        {10, "10"},
                  {100, "100"}, {123, "123"}, {32767, "32767"}, {40000, "40000"}};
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
        f.Winsock1.RaiseDataArrival("5");    // value fault
        f.platform.AdvanceMs(500);           // next request
        f.Winsock1.RaiseDataArrival("ABC");  // sub error
        f.platform.AdvanceMs(500);
        f.platform.AdvanceMs(5000);  // receive time-out, reconnect
        f.platform.AdvanceMs(7000);  // watchdog tick
        f.Winsock1.RaiseError();     // client error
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
        ASSERT_GT((f.*c.list).ListCount(), 0) << c.name;
        lists.push_back(c.list);
    }
    const auto before = f.State();
    EXPECT_EQ(before.intCheckFaultCount, 1);
    EXPECT_EQ(before.intSubErrorCount, 1);
    for (const auto& c : cases) {
        std::vector<int> counts;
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
    EXPECT_EQ(Last(f.lstReConnectTimeOut).substr(0, 5), "02:6:");
    f.Winsock1.RaiseError();
    EXPECT_EQ(Last(f.lstWinsockError).substr(0, 5), "02:0:");
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(500);
    f.platform.AdvanceMs(5000);
    EXPECT_EQ(Last(f.lstReceiveTimeOut).substr(0, 5), "02:0:");
    // while the two cleared with their counters start again at 01.
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(500);
    f.Winsock1.RaiseDataArrival("7");
    EXPECT_EQ(Last(f.lstCheckFault).substr(0, 4), "01: ");
    f.platform.AdvanceMs(500);
    f.Winsock1.RaiseDataArrival("x");
    EXPECT_EQ(f.lstSubError.List(0).substr(0, 3), "01:");
}

TEST_F(ClearCommands, ClearingAnEmptyListStillResetsItsCounter) {
    OneOfEach();
    f.cmdClearCheckFault.Click();
    f.cmdClearCheckFault.Click();
    EXPECT_EQ(f.lstCheckFault.ListCount(), 0);
    EXPECT_EQ(f.State().intCheckFaultCount, 0);
    f.lstSubError.Clear();
    f.cmdClearSubError.Click();
    EXPECT_EQ(f.State().intSubErrorCount, 0);
}

// The bounds of a list that runs for weeks, shown at a small scale: past
// either bound the oldest lines go, a tenth of that bound at a time, and
// every line kept reads as it was given.
TEST(LineStore, PastABoundTheOldestTenthGoes) {
    const struct {
        const char* bound;
        std::size_t maxLines, maxBytes, lineBytes, appended;
        std::size_t dropsAt;  // the append (counted from 1) that first drops lines
        std::size_t dropped;  // how many it drops
    } cases[] = {
        {"lines", 100, 1 << 20, 5, 101, 101, 10},
        {"bytes", 1000, 1000, 10, 101, 101, 10},          // 1010 bytes: 100 go
        {"bytes, long lines", 1000, 1000, 300, 4, 4, 1},  // 1200 bytes: 300 go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        lines::LineStore store(c.maxLines, c.maxBytes);
        for (std::size_t i = 1; i <= c.appended; ++i) {
            std::string line = std::to_string(i);
            line.resize(c.lineBytes, '.');
            const std::size_t dropped = store.Append(line);
            EXPECT_EQ(dropped, i == c.dropsAt ? c.dropped : 0u) << "append " << i;
        }
        EXPECT_EQ(store.Count(), c.appended - c.dropped);
        EXPECT_EQ(store.First(), c.dropped) << "the numbering carries on";
        EXPECT_EQ(store.Line(0).substr(0, std::to_string(c.dropped + 1).size()), std::to_string(c.dropped + 1));
        EXPECT_EQ(store.TextBytes(), store.Count() * c.lineBytes);
        EXPECT_LE(store.TextBytes(), c.maxBytes);
    }
}

TEST(LineStore, LinesReadAsGivenAcrossDropsAndClear) {
    lines::LineStore store(10, 1 << 20);
    const std::string odd("a\0b\r\n\xff", 6);
    for (int i = 0; i < 35; ++i) store.Append(i % 2 ? odd : "line " + std::to_string(i));
    ASSERT_EQ(store.Count(), 10u);  // from the eleventh append on, each drops the oldest line
    for (std::size_t i = 0; i < store.Count(); ++i) {
        const std::uint64_t n = store.First() + i;
        EXPECT_EQ(store.Line(i), n % 2 ? odd : "line " + std::to_string(n)) << n;
    }
    store.Append("");
    EXPECT_EQ(store.Line(store.Count() - 1), "");
    const std::uint64_t next = store.First() + store.Count();
    store.Clear();
    EXPECT_TRUE(store.Empty());
    EXPECT_EQ(store.TextBytes(), 0u);
    store.Append("after");
    EXPECT_EQ(store.First(), next) << "numbers are never used twice";
    EXPECT_EQ(store.Line(0), "after");
}

// The newest entry is kept whole, also when it alone passes the text bound:
// a line that continues it never becomes the store's first line.
TEST(LineStore, ANewestEntryLargerThanTheBoundIsKeptWhole) {
    const std::string big(500, 'x');
    const struct {
        const char* what;
        bool continues;  // the large line continues the entry begun before it
        std::vector<std::string> kept;
    } cases[] = {
        {"a line of its own", false, {big}},
        {"a line that continues an entry", true, {"entry", big}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lines::LineStore store(100, 100);
        store.Append("old");
        store.Append("entry");
        store.Append(big, {}, c.continues);
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < store.Count(); ++i) kept.emplace_back(store.Line(i));
        EXPECT_EQ(kept, c.kept);
        EXPECT_FALSE(store.Continues(0));
    }
}

// However long the newest line, the text bound holds: the oldest lines go
// until the rest is within it, past the tenth where the tenth is not enough.
TEST(LineStore, TheTextBoundHoldsAfterOneLongLine) {
    lines::LineStore store(100, 1000);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(store.Append(std::string(100, static_cast<char>('a' + i))), 0u);
    EXPECT_EQ(store.Append(std::string(800, 'z')), 3u);  // 1,300 bytes: a tenth (one line) leaves 1,200
    EXPECT_LE(store.TextBytes(), 1000u);
    ASSERT_EQ(store.Count(), 3u);
    EXPECT_EQ(store.Line(0), std::string(100, 'd'));
    EXPECT_EQ(store.Line(2), std::string(800, 'z'));
}

// An entry is its first line and the lines that continue it (a trapped
// error's four lines): past a bound the oldest lines go by whole entries, so
// that the store never begins inside an entry, and each line keeps its mark.
TEST(LineStore, PastABoundWholeEntriesGo) {
    const struct {
        const char* bound;
        std::size_t maxLines, maxBytes;
        std::size_t entryLines;
        std::size_t dropped;  // by the append that passes the bound
    } cases[] = {
        {"lines", 100, 1 << 20, 3, 12},  // a tenth is 10 lines, inside the fourth entry
        {"lines, entries of one line", 100, 1 << 20, 1, 10},
        {"bytes", 1000, 100 * 10, 4, 12},  // 10-byte lines, a tenth is 10 lines
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        lines::LineStore store(c.maxLines, c.maxBytes);
        std::size_t appended = 0, dropped = 0;
        while (dropped == 0) {
            std::string line = std::to_string(appended);
            line.resize(10, '.');
            const bool continues = appended % c.entryLines != 0;
            dropped = store.Append(line, {}, continues);
            ++appended;
            ASSERT_LT(appended, 10'000u);
        }
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_FALSE(store.Continues(0)) << "the store begins with an entry's first line";
        EXPECT_EQ(store.First() % c.entryLines, 0u);
        EXPECT_EQ(store.Line(0).substr(0, std::to_string(dropped).size()), std::to_string(dropped));
        for (std::size_t i = 0; i < store.Count(); ++i)
            EXPECT_EQ(store.Continues(i), (store.First() + i) % c.entryLines != 0) << i;
    }
    // The first line ever cannot continue anything.
    lines::LineStore store;
    store.Append("  orphan", {}, true);
    EXPECT_FALSE(store.Continues(0));
}

// A spreadsheet opens a CSV field that begins with =, +, -, @, a tab or a
// carriage return as a formula: such a field is quoted and opens as text.
TEST(LineNotes, CsvFieldsThatWouldBeFormulasOpenAsText) {
    const struct {
        const char* line;
        const char* field;
    } cases[] = {
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\""},
        {"-12.5", "\"'-12.5\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        // A tab is a byte that is no text, written <x09>: the field no longer opens with it.
        {"\t=1", "<x09>=1"},
        {"12-5", "12-5"},
        {"  =not first", "  =not first"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lines::CsvRow("", "", c.line, LineNote{}), std::string(",,,,") + c.field + ",,\r\n") << c.line;
    LineNote note;
    note.reason = "-1: an error";
    EXPECT_EQ(lines::CsvRow("", "", "x", note), ",,,,x,,\"'-1: an error\"\r\n") << "every field, not the line alone";
}

// A reason may quote a reply (a trapped error's data): its line ends and the
// bytes that are no text are marked as in the line, so that one row stays
// one line of the file; its text stays as it is.
TEST(LineNotes, ACsvReasonThatQuotesAReplyStaysOnItsRow) {
    using namespace std::string_literals;
    const struct {
        std::string reason;
        std::string field;
    } cases[] = {
        {"Winsock_DataArrival: Type mismatch; data: ERR\r\n", "Winsock_DataArrival: Type mismatch; data: ERR<CR><LF>"},
        {"data: \0\x01x\x7f"s, "data: <x00><x01>x<x7F>"},
        {"data: a\tb", "data: a<x09>b"},
        {"outside the band in force 0 ± 1 (-1 to 1)", "outside the band in force 0 ± 1 (-1 to 1)"},
        {"Type mismatch; data: ÿþ, \"x\"", "\"Type mismatch; data: ÿþ, \"\"x\"\"\""},
    };
    for (const auto& c : cases) {
        LineNote note;
        note.reason = c.reason;
        const std::string row = lines::CsvRow("", "", "x", note);
        EXPECT_EQ(row, ",,,,x,," + c.field + "\r\n") << c.reason;
        EXPECT_EQ(row.find_first_of("\r\n"), row.size() - 2) << c.reason;
    }
}
