// SPDX-License-Identifier: Apache-2.0
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include "../SimForm.h"

#include "RecordTestSupport.h"
#include "Version.h"
#include "lines/LineNotes.h"
#include "report/Report.h"

using namespace tolvane;
using namespace tolvane::record;
using namespace tolvane::report;
using namespace tolvane::record::testing;

namespace {

// What one run of the tool left behind. The status of -1 stands both for a tool that could not be
// started and for one that did not exit by itself, such as by a signal, so a test that expects 0,
// 1 or 2 fails in either case.
struct Output {
    int status = -1;
    std::string out, err;
};

// Runs the built tolvane-report with the arguments, in a fixed time zone.
Output RunReport(const std::string& args, const TempDir& dir) {
    // The shell's 2> empties this file at each run, so a loop over many cases in one folder reads
    // only the messages of the latest run.
    const std::string errFile = dir / "stderr.txt";
    // The shell splits args into words, so one string can hold several options, a file and even a
    // redirection such as >/dev/full. In a POSIX zone the sign counts westward: CET-1 is one hour
    // east of UTC.
    const std::string command = "TZ=CET-1 " + std::string(TOLVANE_REPORT_PATH) + " " + args + " 2>" + errFile;
    Output o;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    // The pipe is read to its end before pclose waits for the tool. Waiting first could hang, as a
    // tool with more output than the pipe holds would never finish.
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    const int status = pclose(p);
    // pclose gives a wait status, not an exit code: an exit with 2 has to be unpacked by
    // WEXITSTATUS before it compares equal to 2.
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errFile);
    // With NUL as the delimiter getline takes the whole file, line breaks included, since the
    // messages are text. The file is complete by now because pclose has waited for the tool.
    std::getline(in, o.err, '\0');
    return o;
}

// The local time zone, fixed for the test (an hour east of UTC, no summer
// time) and put back afterwards.
class FixedZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer that getenv gave.
    // had_ is kept apart from the text so that a TZ set to nothing is not mistaken for one that
    // was not set.
    FixedZone() {
        const char* tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        had_ = tz != nullptr;
        setenv("TZ", "CET-1", 1);
        // The C library keeps the zone it has worked out; tzset makes it read TZ again. The
        // destructor needs the same call, or later tests in this process would go on in this zone.
        tzset();
    }
    ~FixedZone() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Tells the destructor whether to put saved_ back or to remove TZ altogether.
    bool had_ = false;
};

// The moment lies on a whole hour both in UTC and in the test's zone, so hourly periods start
// exactly here and an offset of 3'600'000 falls in the next row of a table.
constexpr std::int64_t kT0 = 1'797'757'200'000;  // 2026-12-20T09:00:00Z, 10:00 local

// A field left out is an empty string, which comes out as an empty cell in the CSV.
LineNote Note(const char* time, const char* roundTrip = "", const char* reason = "") {
    return LineNote{time, roundTrip, reason};
}

// A recording with two hours of one link, and a little of another.
void MakeKnownRecording(const std::string& path) {
    // The recorder's clock reads this variable by reference, so the test moves time by assigning
    // to it. It is declared before the recorder and so outlives it. Events carry times of their
    // own; the clock shows in the begin and end of the runs.
    std::int64_t now = kT0;
    RecorderOptions options;
    options.clock = [&now] { return now; };
    Recorder rec(path, 1024, "1.0.4", options);
    IMonitorObserver* w = rec.Link("window");
    IMonitorObserver* other = rec.Link("other");
    MonitorSettings s;
    s.host = "127.0.0.1";
    s.port = 10000;
    s.request = "19256";
    s.intervalMs = 500;
    s.timeOutMs = 5000;
    w->SettingsChanged(s, kT0);
    w->Connected(kT0 + 1000);
    w->ReplyReceived("hello\r\n", -1, kT0 + 1500);  // a greeting: unasked, it answers no request
    // Round trips in microseconds, while the event times are in milliseconds: 2000 here puts the
    // reply 2 ms after its request. The report gives 1, 2 and 3 ms as median 2.000, p99 3.000 and
    // maximum 3.000.
    const std::int64_t rtts[] = {1000, 2000, 3000};
    // Four requests, one each second from kT0 + 2000, of which the last stays without a reply.
    // Three paired replies out of four requests make 75.00%, while the replies column shows 4
    // because it counts the greeting too.
    for (int k = 0; k < 4; ++k) {
        const std::int64_t t = kT0 + 2000 + k * 1000;
        w->RequestSent("19256\r", t);
        if (k < 3) w->ReplyReceived("42.5\r\n", rtts[k], t + rtts[k] / 1000);
    }
    // The lines are chosen for the CSV test: this one ends in CR LF, the next holds quotes and a
    // comma, and the third starts with an equals sign and has a reason that starts with a minus.
    // Changing a text here means changing the expected rows there.
    w->LineAdded(LogList::Receive, "20/12/2026 10:00:02 ==>42.5\r\n", Note("10:00:02.001", "1.000"), kT0 + 2001);
    w->LineAdded(LogList::Receive, "say \"hi\", then go", Note("10:00:03.002", "2.000"), kT0 + 3002);
    w->LineAdded(LogList::SubError, "=SUM(A1)", Note("10:00:04.003", "", "-1: odd"), kT0 + 4003);
    // The fourth request went at kT0 + 5000, so this is the set time-out of 5000 ms later.
    w->ReceiveTimedOut(kT0 + 10000);
    w->LineAdded(LogList::ReceiveTimeOut, "01:7:10:00:10", Note("10:00:10.000", "", "time-out 5000 ms: no reply"),
                 kT0 + 10000);
    w->SocketError(10054, "10054: Connection is reset by the remote side", kT0 + 11000);
    // One request without a reply gives the other link 0.00%, and brings the table of both links
    // to 3 paired replies out of 5 requests, 60.00%.
    other->RequestSent("x", kT0 + 5000);
    // The clock still stands at kT0, so this run ends at the moment it began and is listed with
    // duration 0:00:00.000, although its one request is stamped five seconds later.
    rec.EndLink(other);
    // The second hour.
    w->RequestSent("19256\r", kT0 + 3'600'000);
    // The second hour has two round trips, 5000 and 250 microseconds. The report gives the lower
    // as the median, 0.250, and the higher as both p99 and maximum, 5.000.
    w->ReplyReceived("1\r\n", 5000, kT0 + 3'600'005);
    w->RequestSent("19256\r", kT0 + 3'601'000);
    w->ReplyReceived("9\r\n", 250, kT0 + 3'601'000);
    // Unasked like the greeting: it makes 3 replies to 2 requests in this hour, yet the
    // availability stays at 100.00% since only paired replies count for it.
    w->ReplyReceived("stray\r\n", -1, kT0 + 3'601'100);
    // Two values are tested and the report is to show one value fault. The calls come out of time
    // order, the later moment first.
    w->ValueTested(9.0f, true, kT0 + 3'601'000);
    w->ValueTested(1.0f, false, kT0 + 3'600'005);
    // This is 11:01:40 local time, which puts the close in the 11:00 row of an hourly table and in
    // the 11:01:30 row of one with periods of 30 s.
    w->DeviceClosed(kT0 + 3'700'000);
    w->LineAdded(LogList::WinsockError, "closed", Note("11:01:40.000", "", "closed by the device"), kT0 + 3'700'000);
    // The clock has to move before Close, which ends the run that is still open: this gives the
    // window link its end at 12:00 local time and its duration of 2:00:00.000.
    now = kT0 + 7'200'000;
    rec.Close();
    // Two dropped events, of 5 and of 7 events, half a minute in.
    MakeDatabase(path,
                 "INSERT INTO events (run_id, time_ms, utc_offset_min, kind, number, description) VALUES "
                 "(1, " +
                     std::to_string(kT0 + 40'000) +
                     ", 60, 'dropped', 5, 'events dropped'), "
                     "(1, " +
                     std::to_string(kT0 + 40'001) + ", 60, 'dropped', 7, 'events dropped')");
}

}  // namespace

TEST(ReportText, ReadsMomentsPeriodsAndFields) {
    // ParseMoment, IsoTime and the offset are called in this process, not in the tool, so the zone
    // has to be fixed here: a text without an offset is read as local time.
    FixedZone zone;
    const struct {
        const char* text;
        // Whether a bare date stands for the end of its day instead of the start. For 2026-12-20
        // the start is local midnight, 10 hours before kT0, and the end is the next midnight, 14
        // hours after it. A text with a time of day is used with false only.
        bool wholeDay;
        std::optional<std::int64_t> ms;
    } moments[] = {
        {"2026-12-20T09:00:00Z", false, kT0},          {"2026-12-20T10:00", false, kT0},
        {"2026-12-20 10:00:00.250", false, kT0 + 250}, {"2026-12-20T10:00:00.5+01:00", false, kT0 + 500},
        {"2026-12-20T04:00-0500", false, kT0},         {"2026-12-20", false, kT0 - 10 * 3'600'000},
        {"2026-12-20", true, kT0 + 14 * 3'600'000},    {"2026-12-31", true, kT0 + 11 * 86'400'000LL + 14 * 3'600'000},
        {"2026-02-29", false, std::nullopt},           {"2026-12-20T24:00", false, std::nullopt},
        {"2026-12-20T10", false, std::nullopt},        {"20/12/2026", false, std::nullopt},
        {"2026-12-20T10:00Zulu", false, std::nullopt}, {"2026-12-20Z", false, std::nullopt},
    };
    for (const auto& m : moments) EXPECT_EQ(ParseMoment(m.text, m.wholeDay), m.ms) << m.text;

    // A period is a whole number above zero with one of the units s, m, h or d. A zero, a sign, a
    // fraction, a missing number and another unit each give no value.
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } periods[] = {{"1h", 3'600'000},      {"90s", 90'000},     {"15m", 900'000},     {"2d", 172'800'000},
                   {"0h", std::nullopt},   {"h", std::nullopt}, {"1w", std::nullopt}, {"-1h", std::nullopt},
                   {"1.5h", std::nullopt}, {"", std::nullopt}};
    for (const auto& p : periods) EXPECT_EQ(ParsePeriod(p.text), p.ms) << p.text;

    // A comma, a quote or a line break puts the field in quotes, with inner quotes doubled. A
    // field that starts with =, +, - or @ gets an apostrophe in front as well, so that a
    // spreadsheet takes it as text and not as a formula; an equals sign further on, as in a=b,
    // changes nothing.
    const std::pair<const char*, const char*> fields[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"x\r\n", "\"x\r\n\""},
        {"=1+1", "\"'=1+1\""},
        {"+31 6", "\"'+31 6\""},
        {"-2", "\"'-2\""},
        {"@SUM", "\"'@SUM\""},
        {"=a,b", "\"'=a,b\""},
        {"", ""},
        {"a=b", "a=b"},
    };
    for (const auto& [in, out] : fields) EXPECT_EQ(lines::CsvField(in), out) << in;

    // The offset is in minutes and moves the clock time as well as being written: 09:00 UTC at
    // -330 is 03:30 with -05:30.
    EXPECT_EQ(lines::IsoTime(kT0 + 537, 60), "2026-12-20T10:00:00.537+01:00");
    EXPECT_EQ(lines::IsoTime(kT0, -330), "2026-12-20T03:30:00.000-05:30");
    EXPECT_EQ(lines::IsoTime(kT0 + 15 * 3'600'000, 0), "2026-12-21T00:00:00.000+00:00");
    // One millisecond before the epoch has to round down to the second before, with 999 ms left
    // over. Division that cuts towards zero would give second 0 and a negative remainder.
    EXPECT_EQ(lines::IsoTime(-1, 0), "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(lines::LocalUtcOffsetMin(kT0), 60) << "in the test's zone, an hour east";
}

// The runs, then a table per link and one of their sums. Availability is
// replies paired with a request per request (the greeting answers none); the
// dropped events count the events they dropped, not their rows.
TEST(Report, PrintsTheRunsAndATablePerLinkAndPeriod) {
    FixedZone zone;
    TempDir dir;
    const std::string path = dir / "known.tolvane";
    MakeKnownRecording(path);
    // The window link's run comes first in the list, so this text opens the output of every case.
    // The line of run 2 follows it in the first case alone, where neither --link nor --since
    // leaves that run out.
    const std::string runs =
        "Runs\n"
        "  run 1, link \"window\", version 1.0.4: began 2026-12-20T10:00:00.000+01:00, ended "
        "2026-12-20T12:00:00.000+01:00, duration 2:00:00.000\n";
    // Here the socket errors column is widened to hold the cell "1 reset by the device". Tables
    // without such an error have a narrower column, so their headers are written out in the cases.
    const std::string header =
        "period                  requests  replies  availability  receive time-outs  socket errors          closes  "
        "connections  value faults  rtt median ms  rtt p99 ms  rtt max ms\n";
    // The 12 is the sum of the two dropped events, 5 and 7. The cases with --since lack this part,
    // as both the socket error and the drops lie in the first hour.
    const std::string errors =
        "\n"
        "Socket errors\n"
        "  reset by the device: 10054: Connection is reset by the remote side\n"
        "\n"
        "12 events were dropped while the recording could not be written\n";
    // The outputs are compared to the last blank, so a change of a column's width or title has to
    // be made in each table below. In the 30 s table a period without events has no row; the one
    // at 10:00:30 is there with zeros because the dropped events lie in it.
    const struct {
        std::string args;
        std::string out;
    } cases[] = {
        {path, runs +
                   "  run 2, link \"other\", version 1.0.4: began 2026-12-20T10:00:00.000+01:00, ended "
                   "2026-12-20T10:00:00.000+01:00, duration 0:00:00.000\n"
                   "\n"
                   "Link \"window\", every 1h\n" +
                   header +
                   "2026-12-20T10:00+01:00         4        4        75.00%                  1  1 reset by the device  "
                   "     0  "
                   "          1             0          2.000       3.000       3.000\n"
                   "2026-12-20T11:00+01:00         2        3       100.00%                  0  0                      "
                   "     1  "
                   "          0             1          0.250       5.000       5.000\n"
                   "\n"
                   "Link \"other\", every 1h\n"
                   "period                  requests  replies  availability  receive time-outs  socket errors  closes  "
                   "connections  value faults  rtt median ms  rtt p99 ms  rtt max ms\n"
                   "2026-12-20T10:00+01:00         1        0         0.00%                  0  0                   0  "
                   "          0             0              -           -           -\n"
                   "\n"
                   "All 2 links, every 1h\n" +
                   header +
                   "2026-12-20T10:00+01:00         5        4        60.00%                  1  1 reset by the device  "
                   "     0  "
                   "          1             0          2.000       3.000       3.000\n"
                   "2026-12-20T11:00+01:00         2        3       100.00%                  0  0                      "
                   "     1  "
                   "          0             1          0.250       5.000       5.000\n" +
                   errors},
        // Periods under a minute are named to the second: no label twice.
        {"--link window --every 30s " + path,
         runs +
             "\n"
             "Every 30s\n"
             "period                     requests  replies  availability  receive time-outs  socket errors          "
             "closes  connections  value faults  rtt median ms  rtt p99 ms  rtt max ms\n"
             "2026-12-20T10:00:00+01:00         4        4        75.00%                  1  1 reset by the device  "
             "     0            1             0          2.000       3.000       3.000\n"
             "2026-12-20T10:00:30+01:00         0        0             -                  0  0                      "
             "     0            0             0              -           -           -\n"
             "2026-12-20T11:00:00+01:00         2        3       100.00%                  0  0                      "
             "     0            0             1          0.250       5.000       5.000\n"
             "2026-12-20T11:01:30+01:00         0        0             -                  0  0                      "
             "     1            0             0              -           -           -\n" +
             errors},
        // --since takes in its moment, --until leaves its own out (the
        // second request and its reply are at 11:00:01.000).
        {"--link window --since 2026-12-20T11:00 --until 2026-12-20T11:00:01 " + path,
         runs + "\n"
                "Every 1h\n"
                "period                  requests  replies  availability  receive time-outs  socket errors  closes  "
                "connections  value faults  rtt median ms  rtt p99 ms  rtt max ms\n"
                "2026-12-20T11:00+01:00         1        1       100.00%                  0  0                   0  "
                "          0             0          5.000       5.000       5.000\n"},
        // The run of the other link ended before: neither it nor a table of its own.
        {"--since 2026-12-20T11:00 --every 30m " + path,
         runs + "\n"
                "Every 30m\n"
                "period                  requests  replies  availability  receive time-outs  socket errors  closes  "
                "connections  value faults  rtt median ms  rtt p99 ms  rtt max ms\n"
                "2026-12-20T11:00+01:00         2        3       100.00%                  0  0                   1  "
                "          0             1          0.250       5.000       5.000\n"},
    };
    for (const auto& c : cases) {
        const Output o = RunReport(c.args, dir);
        EXPECT_EQ(o.status, 0) << c.args << "\n" << o.err;
        EXPECT_EQ(o.out, c.out) << c.args;
        // A good run has to be silent on stderr too, so a warning would fail the case.
        EXPECT_EQ(o.err, "") << c.args;
    }
}

// Every recorded line in the one CSV form; --since takes in its moment and
// --until leaves its own out.
// Replies not as expected have a column of their own, once the recording
// holds any (a recording without them keeps the table above).
TEST(Report, CountsExpectFaultsInAColumnOfTheirOwn) {
    FixedZone zone;
    TempDir dir;
    const std::string path = dir / "expect.tolvane";
    {
        // The inner block destroys the recorder before the tool opens the file.
        std::int64_t now = kT0;
        RecorderOptions options;
        options.clock = [&now] { return now; };
        Recorder rec(path, 1024, "1.0.4", options);
        IMonitorObserver* w = rec.Link("window");
        // Requests go at 0, 1000 and 2000 ms and are answered a millisecond later. The second and
        // third replies are the ones reported as faults below, with the same times as the replies,
        // so the count to find is 2.
        for (int k = 0; k < 3; ++k) {
            w->RequestSent("19256\r", kT0 + 1000 * k);
            w->ReplyReceived(k == 0 ? "OK 1\r\n" : "ERR 3\r\n", 1000, kT0 + 1000 * k + 1);
        }
        w->ExpectFault("ERR 3\r\n", "no match for ^OK", kT0 + 1001);
        w->ExpectFault("ERR 3\r\n", "no match for ^OK", kT0 + 2001);
        now = kT0 + 3000;
        rec.Close();
    }
    const Output o = RunReport(path, dir);
    ASSERT_EQ(o.status, 0) << o.err;
    // The table's cells, apart by two blanks or more.
    auto cells = [](const std::string& line) {
        std::vector<std::string> c;
        std::size_t at = 0;
        while (at < line.size()) {
            const std::size_t gap = line.find("  ", at);
            c.push_back(line.substr(at, gap - at));
            if (gap == std::string::npos) break;
            at = line.find_first_not_of(' ', gap);
        }
        return c;
    };
    // The line break in the search text ties the match to the start of a line, and h points at
    // that break, so the header itself starts at h + 1.
    const std::size_t h = o.out.find("\nperiod ");
    ASSERT_NE(h, std::string::npos) << o.out;
    const std::size_t rowAt = o.out.find('\n', h + 1) + 1;
    // The length leaves out the header's own line break: with h at 100 and the break at 150, rowAt
    // is 151 and the 49 characters from 101 to 149 are taken.
    const std::vector<std::string> header = cells(o.out.substr(h + 1, rowAt - h - 2));
    const std::vector<std::string> row = cells(o.out.substr(rowAt, o.out.find('\n', rowAt) - rowAt));
    // The column is looked up by its title, so that columns added elsewhere do not disturb the
    // test.
    const auto column = std::find(header.begin(), header.end(), "expect faults");
    ASSERT_NE(column, header.end()) << o.out;
    EXPECT_EQ(*(column - 1), "value faults");
    // Has to hold before the row is indexed with the header's position. It also catches a blank
    // cell, which would shift the cells after it.
    ASSERT_EQ(row.size(), header.size()) << o.out;
    EXPECT_EQ(row[static_cast<std::size_t>(column - header.begin())], "2") << o.out;
}

TEST(Report, WritesEveryLineAsCsv) {
    FixedZone zone;
    TempDir dir;
    const std::string path = dir / "known.tolvane";
    MakeKnownRecording(path);
    const std::string header = "time,link,list,kind,line,round_trip_ms,reason\r\n";
    // Kept apart because it is also the only row of the second case: its time equals --since,
    // which is taken in, and the next line's time, 10:00:04.003, equals --until, which is left
    // out.
    const std::string hi = "2026-12-20T10:00:03.002+01:00,window,Receive,,\"say \"\"hi\"\", then go\",2.000,\r\n";
    const struct {
        std::string args;
        std::string out;
    } cases[] = {
        {"--csv " + path,
         header + "2026-12-20T10:00:02.001+01:00,window,Receive,,20/12/2026 10:00:02 ==>42.5<CR><LF>,1.000,\r\n" + hi +
             "2026-12-20T10:00:04.003+01:00,window,SubError,,\"'=SUM(A1)\",,\"'-1: odd\"\r\n"
             "2026-12-20T10:00:10.000+01:00,window,ReceiveTimeOut,,01:7:10:00:10,,time-out 5000 ms: no reply\r\n"
             "2026-12-20T11:01:40.000+01:00,window,WinsockError,,closed,,closed by the device\r\n"},
        {"--csv --since 2026-12-20T10:00:03.002 --until 2026-12-20T10:00:04.003 --link window " + path, header + hi},
        {"--csv --link other " + path, header},
    };
    for (const auto& c : cases) {
        const Output o = RunReport(c.args, dir);
        EXPECT_EQ(o.status, 0) << c.args << "\n" << o.err;
        EXPECT_EQ(o.out, c.out) << c.args;
    }
}

// Output that cannot be written (a full disk: /dev/full) is a failure said
// as one, never a success, whatever was to be written.
TEST(Report, OutputThatCannotBeWrittenIsAFailure) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    const std::string path = dir / "known.tolvane";
    MakeKnownRecording(path);
    // Help and version need no recording, and the others differ in how much they print; a failed
    // write has to be noticed on each of these paths.
    const std::string runs[] = {"--help", "--version", path, "--every 15m " + path, "--csv " + path};
    for (const std::string& args : runs) {
        // The redirection travels in the arguments and takes the tool's stdout away from the pipe.
        // What is left to check is the status and stderr.
        const Output o = RunReport(args + " >/dev/full", dir);
        EXPECT_EQ(o.status, 1) << args;
        // rfind with position 0 can match at the very start only, so this asks whether the message
        // begins with the text.
        EXPECT_EQ(o.err.rfind("tolvane-report: cannot write the output", 0), 0u) << args << "\n" << o.err;
    }
    const Output help = RunReport("--help", dir);
    EXPECT_NE(help.out.find("1 when the output cannot be written"), std::string::npos) << help.out;
}

TEST(Report, RefusesBadOptionsAndFilesThatAreNotRecordings) {
    TempDir dir;
    const std::string path = dir / "known.tolvane";
    MakeKnownRecording(path);
    std::ofstream(dir / "text.txt") << "not a database, just words\n";
    // Makes a file of zero bytes. SQLite takes such a file as a new, empty database, so it needs a
    // case of its own, and the size is checked again after the runs.
    std::ofstream(dir / "empty.tolvane").flush();
    // A valid SQLite database with a foreign application id, while the next has the right id but a
    // newer schema: the two must be told apart in the message.
    MakeDatabase(dir / "other.db", "PRAGMA application_id = 7; CREATE TABLE t(a);");
    MakeDatabase(dir / "newer.db", "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                       "; PRAGMA user_version = 5; CREATE TABLE runs(id);");
    // Each case has to end with status 2 and print nothing on stdout. In the case of --until the
    // option takes the path as its value, which is why the path is quoted as a bad date. Equal
    // moments for --since and --until are refused as well, since the period between them would be
    // empty.
    const struct {
        std::string args;
        std::string message;  // what stderr begins with
    } bad[] = {
        {"--every 1w " + path, "tolvane-report: option --every: '1w' is not a period"},
        {"--since yesterday " + path, "tolvane-report: option --since: 'yesterday' is not an ISO 8601 date"},
        {"--until " + path, "tolvane-report: option --until: '" + path + "' is not an ISO 8601"},
        {"--colour " + path, "tolvane-report: unknown option --colour"},
        {"", "tolvane-report: no recording given"},
        {path + " " + path, "tolvane-report: one recording at a time"},
        {dir / "text.txt", "tolvane-report: " + (dir / "text.txt") + " is not a recording"},
        {dir / "empty.tolvane", "tolvane-report: " + (dir / "empty.tolvane") + " is empty, not a recording\n"},
        {dir / "other.db",
         "tolvane-report: " + (dir / "other.db") + " is not a recording (another application's database)"},
        {dir / "newer.db", "tolvane-report: " + (dir / "newer.db") + " has schema 5, newer than this program's"},
        {dir / "missing.tolvane", "tolvane-report: there is no file " + (dir / "missing.tolvane") + "\n"},
        {dir / "nofolder/x.tolvane", "tolvane-report: there is no file " + (dir / "nofolder/x.tolvane") + "\n"},
        {dir.Path(), "tolvane-report: " + dir.Path() + " is a folder, not a recording\n"},
        {"--link plc9 " + path,
         "tolvane-report: " + path + " holds no link \"plc9\"; its links: \"window\", \"other\"\n"},
        {"--since 2026-12-20T11:00 --until 2026-12-20T10:00 " + path,
         "tolvane-report: option --since: '2026-12-20T11:00' is not before --until '2026-12-20T10:00'\n"},
        {"--csv --since 2026-12-20T10:00 --until 2026-12-20T10:00 " + path,
         "tolvane-report: option --since: '2026-12-20T10:00' is not before --until '2026-12-20T10:00'\n"},
    };
    for (const auto& b : bad) {
        const Output o = RunReport(b.args, dir);
        EXPECT_EQ(o.status, 2) << b.args;
        EXPECT_EQ(o.err.rfind(b.message, 0), 0u) << b.args << "\n" << o.err;
        EXPECT_EQ(o.out, "") << b.args;
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.tolvane"), 0u) << "read, never written";
    const Output help = RunReport("--help", dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tolvane-report [OPTION]... FILE\n", 0), 0u);
    const Output version = RunReport("--version", dir);
    EXPECT_EQ(version.status, 0);
    // The text comes from the build's own version header, so the test needs no change at a new
    // version.
    EXPECT_EQ(version.out, std::string("tolvane-report ") + TOLVANE_VERSION_TEXT + "\n");
}

TEST(Report, HasOneReceiveLineForEveryReplyOfASimulatedRun) {
    TempDir dir;
    const std::string path = dir / "sim.tolvane";
    int replies = 0;
    {
        // The form is declared before the recorder, whose clock reads the form's simulated time,
        // so it is destroyed after it.
        sim::SimForm f;
        f.txtIP.Text("127.0.0.1");
        f.Load();
        RecorderOptions options;
        options.clock = [&f] { return f.Clock.EpochMs(); };
        Recorder rec(path, 1024, "1", options);
        IMonitorObserver* link = rec.Link("window");
        f.form.AddObserver(link);
        f.chkConnect.Click();
        f.Winsock1.RaiseConnect();
        // Each step of 500 ms lets one request go, and the reply follows with no time passing. The
        // 300 steps last 150 simulated seconds.
        for (int i = 0; i < 300; ++i) {
            f.platform.AdvanceMs(500);
            f.Winsock1.RaiseDataArrival(std::to_string(i) + "\r\n");
            ++replies;
        }
        // The form must let go of the link before the recorder that owns it is destroyed at the
        // end of the block.
        f.form.RemoveObserver(link);
        // The list on the form keeps 101 lines at most, so the 300 lines found below can only come
        // from the recording.
        EXPECT_LE(f.lstReceive.ListCount(), 101);
    }
    const Output csv = RunReport("--csv " + path, dir);
    ASSERT_EQ(csv.status, 0) << csv.err;
    int receive = 0;
    // The comma after Receive keeps ReceiveTimeOut lines out of the count, and the empty field
    // after it is the kind. Moving on by one character after a match stops the search from finding
    // the same one again.
    for (std::size_t at = 0; (at = csv.out.find(",window,Receive,,", at)) != std::string::npos; ++at) ++receive;
    EXPECT_EQ(receive, replies);
    const Output table = RunReport(path, dir);
    // Requests, replies and availability of one row: the whole run has to fall in a single hourly
    // period.
    EXPECT_NE(table.out.find("  300      300       100.00%"), std::string::npos) << table.out;
}
