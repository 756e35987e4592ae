// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Exposition.h"
#include "HttpGet.h"
#include "SimFixture.h"
#include "Version.h"
#include "base/RuntimeError.h"
#include "metrics/HttpServer.h"
#include "metrics/Metrics.h"

using namespace tolvane;
using test::Exposition;

namespace {

// Every series of one link, by name and extra labels, at the value a link
// that has seen nothing shows.
std::map<std::string, double> FreshSeries() {
    // The two "last" gauges have nothing to tell before a first reply and show NaN, while the
    // counters start at 0. NaN is unequal even to itself, so values from this map have to be
    // compared through SameValue, not with ==.
    const double nan = std::nan("");
    std::map<std::string, double> s = {
        {"tolvane_requests_total", 0},
        {"tolvane_replies_total", 0},
        {"tolvane_receive_timeouts_total", 0},
        {"tolvane_device_closes_total", 0},
        {"tolvane_connections_total", 0},
        {"tolvane_value_faults_total", 0},
        {"tolvane_reconnect_watchdog_total", 0},
        {"tolvane_connected", 0},
        {"tolvane_expect_faults_total", 0},
        {"tolvane_last_value", nan},
        {"tolvane_last_round_trip_seconds", nan},
        {"tolvane_round_trip_seconds_sum", 0},
        {"tolvane_round_trip_seconds_count", 0},
    };
    // The keys built here carry only the extra label, without the link's; Series() puts that in
    // later. The eight reasons are the ones SocketErrorReason is tested to give, so a new reason
    // has to be added here as well as in that test.
    for (const char* reason :
         {"refused", "reset", "timed_out", "unreachable", "host_not_found", "aborted", "no_buffer", "other"}) {
        s[std::string("tolvane_socket_errors_total{reason=\"") + reason + "\"}"] = 0;
    }
    // Twenty finite bounds, each double the one before, from 5e-05 s to 26.2144 s (5e-05 times 2
    // to the 19th), then +Inf. They are matched as text, so a bound has to be spelled as it is
    // served: "5e-05", not "0.00005".
    for (const char* le : {"5e-05",  "0.0001", "0.0002", "0.0004", "0.0008",  "0.0016",  "0.0032",
                           "0.0064", "0.0128", "0.0256", "0.0512", "0.1024",  "0.2048",  "0.4096",
                           "0.8192", "1.6384", "3.2768", "6.5536", "13.1072", "26.2144", "+Inf"}) {
        s[std::string("tolvane_round_trip_seconds_bucket{le=\"") + le + "\"}"] = 0;
    }
    // 13 plain series, 8 reasons and 21 buckets: 42 in all. The tests take their expected counts
    // from this map's size, so a series added here moves them along.
    return s;
}

// Every series of one link as served by default: of the histogram only the
// light buckets, no client error reason before one is seen, and no expect
// faults of a link that expects no pattern.
std::map<std::string, double> LightSeries() {
    // Made by leaving series out of FreshSeries() instead of listing them again, so that a series
    // added there is expected here too unless a filter below drops it. Of the 42, 8 reasons, the
    // expect faults and 14 buckets go, which leaves 19.
    std::map<std::string, double> s;
    for (const auto& [key, value] : FreshSeries()) {
        // rfind with position 0 tries a match at the start alone, so this is a test for a prefix.
        if (key.rfind("tolvane_socket_errors_total", 0) == 0) continue;
        if (key == "tolvane_expect_faults_total") continue;
        if (key.rfind("tolvane_round_trip_seconds_bucket", 0) == 0) {
            bool light = false;
            // Every third bound, each eight times the one before: 0.0001, 0.0008, 0.0064 and so on
            // to 3.2768, then +Inf. The closing quote belongs to the text searched for, so that a
            // bound matches as a whole and not as the beginning of a longer one.
            for (const char* le : {"0.0001\"", "0.0008\"", "0.0064\"", "0.0512\"", "0.4096\"", "3.2768\"", "+Inf\""})
                light = light || key.find(std::string("le=\"") + le) != std::string::npos;
            if (!light) continue;
        }
        s.emplace(key, value);
    }
    return s;
}

// The program's own series, besides its links', as an exporter without a
// reload or a recording serves them.
const std::set<std::string>& ProgramSeries() {
    // The version is joined to the text around it at compile time, which works only while
    // TOLVANE_VERSION_TEXT is a string literal. The set is built at the first call and shared by
    // reference after that.
    static const std::set<std::string> s = {"tolvane_build_info{version=\"" TOLVANE_VERSION_TEXT "\"}",
                                            "process_cpu_seconds_total",
                                            "process_resident_memory_bytes",
                                            "process_virtual_memory_bytes",
                                            "process_open_fds",
                                            "process_max_fds",
                                            "process_start_time_seconds"};
    return s;
}

// The families, each with its type, that every exposition has.
const std::map<std::string, std::string>& Families() {
    // Tests compare this map with the whole of a scrape's types, so a family too many fails them
    // as surely as one too few. The histogram is one family here, although its series end in
    // _bucket, _sum and _count. The reload and recording families are left out, since they are
    // served only once their callbacks are set.
    static const std::map<std::string, std::string> f = {
        {"tolvane_requests_total", "counter"},
        {"tolvane_replies_total", "counter"},
        {"tolvane_receive_timeouts_total", "counter"},
        {"tolvane_socket_errors_total", "counter"},
        {"tolvane_device_closes_total", "counter"},
        {"tolvane_connections_total", "counter"},
        {"tolvane_value_faults_total", "counter"},
        {"tolvane_reconnect_watchdog_total", "counter"},
        {"tolvane_connected", "gauge"},
        {"tolvane_last_value", "gauge"},
        {"tolvane_last_round_trip_seconds", "gauge"},
        {"tolvane_round_trip_seconds", "histogram"},
        {"tolvane_expect_faults_total", "counter"},
        {"tolvane_link_info", "gauge"},
        {"tolvane_build_info", "gauge"},
        {"process_cpu_seconds_total", "counter"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"process_max_fds", "gauge"},
        {"process_start_time_seconds", "gauge"},
    };
    return f;
}

// The series of a link that has tried to connect to the simulated device
// (127.0.0.1, port 10000, no line end), naming it.
const std::pair<const std::string, double> kInfo{
    "tolvane_link_info{host=\"127.0.0.1\",port=\"10000\",line_end=\"none\"}", 1};

// A series of FreshSeries() with the link's label put first, as served.
std::string Series(const std::string& key, const std::string& link) {
    // For the link "a", tolvane_connected becomes tolvane_connected{link="a"}, and a key with
    // {le="+Inf"} becomes one with {link="a",le="+Inf"}. The link goes in as it is given, so a
    // name with quotes or backslashes has to be passed already escaped.
    const std::size_t brace = key.find('{');
    if (brace == std::string::npos) return key + "{link=\"" + link + "\"}";
    return key.substr(0, brace) + "{link=\"" + link + "\"," + key.substr(brace + 1);
}

// Two NaN are the same here, and one NaN beside a number is not, because a comparison with NaN is
// false. Otherwise the margin is a billionth of b, the expected value, or 1e-9 flat where b is
// smaller than 1; it absorbs the rounding of sums such as 0.003 * 3.
bool SameValue(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

// GoogleTest makes a new fixture for each TEST_F, so each test starts with an exporter of its own
// that has no links yet. Tests of the default, lighter output use plain TEST, since the
// constructor here switches detail on.
class Metrics : public ::testing::Test {
protected:
    // The figures are fetched over a real connection and parsed, so each call also checks the
    // status, the content type and the syntax of the reply. The checks are EXPECTs: after a
    // failure the caller still gets whatever could be parsed.
    Exposition Scrape() {
        const test::HttpReply r = test::HttpGet(exporter.Port(), "/metrics");
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_NE(r.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << r.headers;
        Exposition e = test::ParseExposition(r.body);
        // front() is evaluated only when the check has failed, which is when there is an error to
        // show.
        EXPECT_TRUE(e.errors.empty()) << e.errors.front();
        return e;
    }

    // Every series, so that each case sees all of a link's.
    Metrics() { exporter.SetDetail(true); }

    // Port 0 lets the system choose a free port, so that test programs running at the same time do
    // not collide; Port() tells which one it was.
    MetricsExporter exporter{"127.0.0.1:0"};
};

// The monitor on the simulated platform, its address on loopback, watched by
// the exporter as the link `name`.
struct WatchedForm {
    // The form is given an observer that belongs to the exporter's link, so the exporter has to
    // outlive the form. In the tests it does: the exporter is a member of the fixture, while the
    // forms are locals of the test body and are destroyed first.
    WatchedForm(MetricsExporter& exporter, const std::string& name) {
        f.txtIP.Text("127.0.0.1");
        f.Load();
        f.form.AddObserver(exporter.AddLink(name));
    }
    // The tick only starts the attempt; the simulated socket then has to report the connection.
    // The watchdog case uses the tick alone, so that the attempt stays unanswered until the
    // watchdog's interval is over.
    void Connect() {
        f.chkConnect.Click();
        f.Winsock1.RaiseConnect();
    }
    // Up to the moment the next request goes out.
    void Send() {
        // Time moves one millisecond at a time and stops in the very step that sends, so that the
        // round trip Reply() ends is exactly 3 ms long. Larger steps could run past the send and
        // lengthen it. Two send intervals are the most it waits.
        const std::size_t sent = f.Winsock1.Sent().size();
        for (int ms = 0; ms < 2 * f.tmrSendData.Interval() && f.Winsock1.Sent().size() == sent; ++ms) {
            f.platform.AdvanceMs(1);
        }
        // An ASSERT in a helper leaves only the helper: the test is marked as failed, but the
        // calls after Send() still run.
        ASSERT_GT(f.Winsock1.Sent().size(), sent);
    }
    // A reply 3 ms after the request.
    void Reply(const std::string& text) {
        // ThreeMs() holds the expected figures for exactly this delay, so the two have to be
        // changed together.
        f.platform.AdvanceMs(3);
        f.Winsock1.RaiseDataArrival(text);
    }
    // Target and tolerance are filled in before the box is ticked. With "100" and "1" the band is
    // 99 to 101, so a reply of 60 is a value fault; with "60" and "1" a reply of 60.5 lies in the
    // band.
    void Arm(const char* target, const char* tolerance) {
        f.txtTolvane.Text(target);
        f.txtValueRange.Text(tolerance);
        f.chkTolvane.Click();
    }

    sim::SimForm f;
};

// The histogram's series after n round trips of 3 ms.
std::map<std::string, double> ThreeMs(int n) {
    // 3 ms is more than 0.0016 s and not more than 0.0032 s. Buckets are cumulative, so the 15
    // from 0.0032 up to +Inf all hold n, and the six below stay at the 0 that FreshSeries() gives
    // them. For n = 3 the sum is 0.009, while the last round trip is 0.003 whatever n is.
    std::map<std::string, double> s = {{"tolvane_round_trip_seconds_sum", 0.003 * n},
                                       {"tolvane_round_trip_seconds_count", n},
                                       {"tolvane_last_round_trip_seconds", 0.003}};
    for (const char* le : {"0.0032", "0.0064", "0.0128", "0.0256", "0.0512", "0.1024", "0.2048", "0.4096", "0.8192",
                           "1.6384", "3.2768", "6.5536", "13.1072", "26.2144", "+Inf"}) {
        s[std::string("tolvane_round_trip_seconds_bucket{le=\"") + le + "\"}"] = n;
    }
    return s;
}

// Where both maps have a key, b's value wins. That is how a case's changes are laid over a fresh
// link's series: a 0 turns into a 1 while the number of series stays the same. The left map is
// taken by value, so the caller's own is left as it was.
std::map<std::string, double> operator+(std::map<std::string, double> a, const std::map<std::string, double>& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
}

}  // namespace

TEST_F(Metrics, ALinkHasEverySeriesWithItsHelpAndType) {
    // The name holds quotes and a backslash, which the exposition format escapes inside a label's
    // value. The link is added under its raw name, plant "A"\1, and is looked up below in the
    // escaped form, in which each of those characters has a backslash before it.
    exporter.AddLink("plant \"A\"\\1");
    const Exposition e = Scrape();
    const std::map<std::string, double> of = e.OfLink("plant \\\"A\\\"\\\\1");
    const std::map<std::string, double> fresh = FreshSeries();
    // Equal sizes here and the presence of each expected series below together make the two sets
    // the same. The link has had no settings reported, so it has no tolvane_link_info.
    EXPECT_EQ(of.size(), fresh.size());
    for (const auto& [key, value] : fresh) {
        const std::string series = Series(key, "plant \\\"A\\\"\\\\1");
        // An ASSERT, since at() in the next check would throw for a series that is not there.
        ASSERT_TRUE(e.Has(series)) << series;
        EXPECT_TRUE(SameValue(e.samples.at(series), value)) << series << " = " << e.samples.at(series);
    }
    EXPECT_EQ(e.LinkSeriesCount(), of.size()) << "every series with a link label is the one link's";
    std::set<std::string> own;
    // The link label is written first, so "{link=" tells a link's series from the others.
    // tolvane_build_info has a label too, but not that one, and counts as the program's own.
    for (const auto& [series, value] : e.samples) {
        if (series.find("{link=") == std::string::npos) own.insert(series);
    }
    EXPECT_EQ(own, ProgramSeries()) << "and the others are the program's own";
    EXPECT_EQ(e.type, Families());
    for (const auto& [name, help] : e.help) EXPECT_GT(help.size(), 10u) << name;
}

// Each case drives one link's monitor through the simulated platform; the
// link's series named are at the values given, and every other one is still
// at a fresh link's value. All the cases' links are served side by side.
TEST_F(Metrics, EventsOfTheMonitorUpdateTheirSeries) {
    using Drive = std::function<void(WatchedForm&)>;
    // The comma operators in the drives run their calls strictly from left to right, which the
    // order of connecting, sending and replying depends on. Where ThreeMs() is added, the map's
    // type is spelled out, because a bare braced list cannot stand beside a +.
    const struct {
        const char* link;
        Drive drive;
        std::map<std::string, double> changed;
    } cases[] = {
        {"idle", [](WatchedForm&) {}, {}},
        {"connected",
         [](WatchedForm& w) { w.Connect(); },
         {{"tolvane_connections_total", 1}, {"tolvane_connected", 1}}},
        {"request",
         [](WatchedForm& w) { w.Connect(), w.Send(); },
         {{"tolvane_connections_total", 1}, {"tolvane_connected", 1}, {"tolvane_requests_total", 1}}},
        {"reply", [](WatchedForm& w) { w.Connect(), w.Send(), w.Reply("60.015\r\n"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 60.015}} +
             ThreeMs(1)},
        {"value from the first seven characters", [](WatchedForm& w) { w.Connect(), w.Send(), w.Reply("12345678"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 1234567}} +
             ThreeMs(1)},
        {"reply that is no number", [](WatchedForm& w) { w.Connect(), w.Send(), w.Reply("ERR"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1}} +
             ThreeMs(1)},
        {"a number, then no number",
         [](WatchedForm& w) {
             // All three replies are counted and timed, but only the first is a number. The
             // expected -7.5 shows that a reply without a number leaves the last value standing
             // and does not set it back to NaN.
             w.Connect(), w.Send(), w.Reply("-7.5");
             w.Send(), w.Reply("1x");
             w.Send(), w.Reply(" ");
         },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 3},
                                       {"tolvane_replies_total", 3},
                                       {"tolvane_last_value", -7.5}} +
             ThreeMs(3)},
        {"receive time-out",
         [](WatchedForm& w) { w.Connect(), w.Send(), w.f.platform.AdvanceMs(w.f.tmrReceiveTimeOut.Interval()); },
         {{"tolvane_connections_total", 1}, {"tolvane_requests_total", 1}, {"tolvane_receive_timeouts_total", 1}}},
        {"client error",
         [](WatchedForm& w) { w.Connect(), w.f.Winsock1.RaiseError(); },
         {{"tolvane_connections_total", 1}, {"tolvane_socket_errors_total{reason=\"refused\"}", 1}}},
        {"device close",
         [](WatchedForm& w) { w.Connect(), w.f.Winsock1.RaiseClose(); },
         {{"tolvane_connections_total", 1}, {"tolvane_device_closes_total", 1}}},
        {"reconnected after a close",
         [](WatchedForm& w) { w.Connect(), w.f.Winsock1.RaiseClose(), w.f.Winsock1.RaiseConnect(); },
         {{"tolvane_connections_total", 2}, {"tolvane_device_closes_total", 1}, {"tolvane_connected", 1}}},
        {"operator unticks",
         [](WatchedForm& w) { w.Connect(), w.f.chkConnect.Click(); },
         {{"tolvane_connections_total", 1}}},
        {"watchdog",
         [](WatchedForm& w) { w.f.chkConnect.Click(), w.f.platform.AdvanceMs(w.f.tmrReConnectTimeOut.Interval()); },
         {{"tolvane_reconnect_watchdog_total", 1}}},
        {"value fault", [](WatchedForm& w) { w.Arm("100", "1"), w.Connect(), w.Send(), w.Reply("60"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 60},
                                       {"tolvane_value_faults_total", 1}} +
             ThreeMs(1)},
        {"expect fault",
         [](WatchedForm& w) {
             // The reply does not begin with OK, so it is an expect fault, yet it still counts as
             // a reply and its round trip is measured. "ERR 60" is no number as a whole, so the
             // last value stays NaN.
             tolvane::ReplyRules rules;
             rules.expect = std::make_shared<tolvane::ReplyPattern>("^OK");
             w.f.form.SetReplyRules(rules);
             w.Connect(), w.Send(), w.Reply("ERR 60");
         },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1},
                                       {"tolvane_expect_faults_total", 1}} +
             ThreeMs(1)},
        {"value by a pattern",
         [](WatchedForm& w) {
             // The group in the pattern picks out 42.5. Without the pattern the value would be
             // read from the first seven characters, "VAL=42.", which are no number.
             tolvane::ReplyRules rules;
             rules.valuePattern = std::make_shared<tolvane::ReplyPattern>("VAL=([-+0-9.]+)");
             w.f.form.SetReplyRules(rules);
             w.Connect(), w.Send(), w.Reply("VAL=42.5\r\n");
         },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 42.5}} +
             ThreeMs(1)},
        {"value in the band", [](WatchedForm& w) { w.Arm("60", "1"), w.Connect(), w.Send(), w.Reply("60.5"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 60.5}} +
             ThreeMs(1)},
        // A number may open with its point, as the value test reads it: 0.5, in the band.
        {"value opening with a point",
         [](WatchedForm& w) { w.Arm("0.5", "0.01"), w.Connect(), w.Send(), w.Reply(".5\r\n"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1},
                                       {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1},
                                       {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 0.5}} +
             ThreeMs(1)},
    };
    // Held by pointer, so that growing the vector moves the pointers and leaves the forms where
    // they were built. All of them live until after the scrape, which reads all the links at once.
    std::vector<std::unique_ptr<WatchedForm>> forms;
    for (const auto& c : cases) {
        forms.push_back(std::make_unique<WatchedForm>(exporter, c.link));
        c.drive(*forms.back());
        EXPECT_TRUE(forms.back()->f.platform.Errors().empty()) << c.link;
    }
    const Exposition e = Scrape();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // A case lists only what it changes; all the rest is expected at a fresh link's value. An
        // event that also moves a series it should not touch therefore fails the case.
        std::map<std::string, double> want = FreshSeries() + c.changed;
        // A link that has tried to connect names its device.
        if (std::string(c.link) != "idle") want.insert(kInfo);
        // The loop below looks only for what is wanted; this count is what catches a series too
        // many. "idle" has 42, and the other cases have 43 with tolvane_link_info.
        EXPECT_EQ(e.OfLink(c.link).size(), want.size());
        for (const auto& [key, value] : want) {
            const std::string series = Series(key, c.link);
            ASSERT_TRUE(e.Has(series)) << series;
            EXPECT_TRUE(SameValue(e.samples.at(series), value))
                << series << " = " << e.samples.at(series) << ", not " << value;
        }
    }
}

// A bucket counts the round trips up to its bound, the bound itself
// included (le: less than or equal): a round trip exactly on a bound is in
// that bucket, one a microsecond past it in the next.
TEST_F(Metrics, ARoundTripOnABoundCountsInThatBucket) {
    // The pairs lie one microsecond apart on both sides of a bound: 3200 us is 0.0032 s and
    // belongs to that bucket, 3201 us belongs to 0.0064. Since buckets are cumulative, the least
    // one that counts a round trip is shown by a 1 there and a 0 directly below.
    const struct {
        const char* link;
        std::int64_t roundTripUs;
        const char* le;     // the least bucket that counts it
        const char* below;  // the bucket under it, which does not; "" for none
    } cases[] = {
        {"on the first bound", 50, "5e-05", ""},
        {"past the first bound", 51, "0.0001", "5e-05"},
        {"on 3.2 ms", 3200, "0.0032", "0.0016"},
        {"past 3.2 ms", 3201, "0.0064", "0.0032"},
        {"on the last bound", 26'214'400, "26.2144", "13.1072"},
        {"past the last bound", 26'214'401, "+Inf", "26.2144"},
    };
    std::vector<std::unique_ptr<WatchedForm>> forms;
    for (const auto& c : cases) {
        auto w = std::make_unique<WatchedForm>(exporter, c.link);
        // The longest round trip here is 26,214.401 ms. The receive time-out has to be longer, or
        // it would end the wait before the reply arrives, so it is changed before the connection
        // is made.
        w->f.txtNewReceiveTimeout.Text("32767");  // room for the longest
        w->f.cmdChangeTimeOut.Click();
        w->Connect();
        w->Send();
        // Time is moved in microseconds here. Reply() always waits 3 ms, and whole milliseconds
        // could not tell 50 us from 51 us.
        w->f.platform.AdvanceUs(c.roundTripUs);
        w->f.Winsock1.RaiseDataArrival("1\r\n");
        EXPECT_TRUE(w->f.platform.Errors().empty()) << c.link;
        forms.push_back(std::move(w));
    }
    const Exposition e = Scrape();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // The text stops inside the le label; each use adds the bound and the closing quote and
        // brace.
        const std::string bucket = std::string("tolvane_round_trip_seconds_bucket{link=\"") + c.link + "\",le=\"";
        EXPECT_EQ(e.samples.at(bucket + c.le + "\"}"), 1);
        // The first bucket has none under it. Its row gives "", whose first character is the
        // terminating zero, so the check is skipped.
        if (*c.below) { EXPECT_EQ(e.samples.at(bucket + c.below + "\"}"), 0); }
        // One round trip was made, so the sum is that round trip in seconds: 0.003201 for 3201 us.
        EXPECT_TRUE(SameValue(e.samples.at(std::string("tolvane_round_trip_seconds_sum{link=\"") + c.link + "\"}"),
                              static_cast<double>(c.roundTripUs) / 1e6));
    }
}

TEST(MetricsReasons, AnErrorNumberIsCountedUnderOneOfAFewReasons) {
    // Two numbers share "unreachable", and those without a reason of their own fall to "other", as
    // do 0, -1 and 32767. The label thus takes a fixed set of eight values, and an unexpected
    // number cannot add a new series.
    const struct {
        Integer number;
        const char* reason;
    } cases[] = {
        {10061, "refused"},     {10054, "reset"},          {10060, "timed_out"}, {10065, "unreachable"},
        {10051, "unreachable"}, {11001, "host_not_found"}, {10053, "aborted"},   {10055, "no_buffer"},
        {10048, "other"},       {10049, "other"},          {10013, "other"},     {0, "other"},
        {-1, "other"},          {32767, "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(SocketErrorReason(c.number), c.reason) << c.number;
}

// By default a link has at most 20 series: the light buckets, a client
// error's reason only once the link has seen one, expect faults where the
// link expects a pattern or has counted one. In detail, all of them.
TEST(MetricsDetail, TheDefaultIsLightAndDetailServesEverySeries) {
    // Built here and not taken from the fixture, which would have switched detail on. The events
    // are reported straight to the observers, without a simulated form, because only what is
    // served matters to this test.
    MetricsExporter exporter("127.0.0.1:0");
    IMonitorObserver* fresh = exporter.AddLink("fresh");
    IMonitorObserver* refused = exporter.AddLink("refused");
    // The second argument says that the link expects a pattern, so its expect faults are served
    // from the start, at 0. "faulted" is added without it and gets the series only through the
    // fault reported below.
    IMonitorObserver* expecting = exporter.AddLink("expecting", true);
    IMonitorObserver* faulted = exporter.AddLink("faulted");
    MonitorSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 10000;
    faulted->ExpectFault("ERR", "no match", 0);
    for (IMonitorObserver* o : {fresh, refused, expecting, faulted}) {
        o->SettingsChanged(settings, 0);
        o->RequestSent("x", 0);
        o->ReplyReceived("1", 3000, 0);  // 3 ms: in every bucket from 6.4 ms on
    }
    // Two errors of one reason and one of another make two series, not three: the link has 20 + 2
    // = 22 by default.
    refused->SocketError(10061, "refused", 0);
    refused->SocketError(10061, "refused", 0);
    refused->SocketError(10054, "reset", 0);
    const std::string info = "tolvane_link_info{host=\"127.0.0.1\",port=\"10000\",line_end=\"none\"}";

    // By default a link has 19 light series and tolvane_link_info, 20 in all. "refused" adds its
    // two reasons, "expecting" and "faulted" one series of expect faults each. In detail each link
    // has 42 + 1 = 43, whatever it has seen.
    const struct {
        bool detail;
        const char* link;
        std::size_t series;                  // the link's, link_info included
        std::map<std::string, double> some;  // a few of them, by their name after the link label
    } cases[] = {
        {false,
         "fresh",
         20,
         {{"tolvane_round_trip_seconds_bucket{le=\"0.0064\"}", 1},
          {"tolvane_round_trip_seconds_bucket{le=\"0.0008\"}", 0},
          {"tolvane_round_trip_seconds_bucket{le=\"+Inf\"}", 1},
          {"tolvane_round_trip_seconds_count", 1}}},
        {false,
         "refused",
         22,
         {{"tolvane_socket_errors_total{reason=\"refused\"}", 2},
          {"tolvane_socket_errors_total{reason=\"reset\"}", 1}}},
        {false, "expecting", 21, {{"tolvane_expect_faults_total", 0}}},
        {false, "faulted", 21, {{"tolvane_expect_faults_total", 1}}},
        {true, "fresh", FreshSeries().size() + 1, {{"tolvane_expect_faults_total", 0}}},
        {true,
         "fresh",
         FreshSeries().size() + 1,
         {{"tolvane_round_trip_seconds_bucket{le=\"0.0032\"}", 1},
          {"tolvane_round_trip_seconds_bucket{le=\"0.0016\"}", 0},
          {"tolvane_socket_errors_total{reason=\"refused\"}", 0}}},
        {true,
         "refused",
         FreshSeries().size() + 1,
         {{"tolvane_socket_errors_total{reason=\"refused\"}", 2},
          {"tolvane_socket_errors_total{reason=\"other\"}", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.detail ? "detail, " : "default, ") + c.link);
        // The same exporter is switched between scrapes. Detail decides only what is written out,
        // not what is counted: "refused" shows its two refusals either way.
        exporter.SetDetail(c.detail);
        const Exposition e = test::ParseExposition(test::HttpGet(exporter.Port(), "/metrics").body);
        EXPECT_TRUE(e.errors.empty()) << e.errors.front();
        const std::map<std::string, double> of = e.OfLink(c.link);
        EXPECT_EQ(of.size(), c.series);
        // Only the names are checked here, since the events above have already moved some values
        // away from a fresh link's. The values that matter are listed in the case's `some`.
        for (const auto& [key, value] : (c.detail ? FreshSeries() : LightSeries())) {
            EXPECT_TRUE(of.count(Series(key, c.link))) << Series(key, c.link);
        }
        EXPECT_TRUE(of.count(Series(info, c.link)));
        for (const auto& [key, value] : c.some) {
            const std::string series = Series(key, c.link);
            ASSERT_TRUE(of.count(series)) << series;
            EXPECT_EQ(of.at(series), value) << series;
        }
        EXPECT_EQ(e.type, Families()) << "every family keeps its HELP and TYPE";
    }
}

TEST_F(Metrics, ARemovedLinksSeriesGoAway) {
    IMonitorObserver* a = exporter.AddLink("a");
    exporter.AddLink("b")->RequestSent("x", 0);
    a->RequestSent("x", 0);
    a->RequestSent("x", 0);
    // A name in use is refused, and the attempt leaves the link that has it alone: its count is
    // still 2 in the scrape that follows.
    EXPECT_THROW(exporter.AddLink("a"), RuntimeError);
    Exposition e = Scrape();
    EXPECT_EQ(e.samples["tolvane_requests_total{link=\"a\"}"], 2);
    EXPECT_EQ(e.OfLink("a").size(), FreshSeries().size());

    exporter.RemoveLink("a");
    // Removing a name that was never added is no error and changes nothing, as the count of b's
    // series below confirms.
    exporter.RemoveLink("never added");
    e = Scrape();
    EXPECT_TRUE(e.OfLink("a").empty());
    EXPECT_EQ(e.LinkSeriesCount(), FreshSeries().size()) << "b's alone";
    EXPECT_EQ(e.samples["tolvane_requests_total{link=\"b\"}"], 1);
    EXPECT_EQ(e.type, Families()) << "the families stay, with their HELP and TYPE";

    exporter.AddLink("a");  // a link added again starts afresh
    e = Scrape();
    EXPECT_EQ(e.samples["tolvane_requests_total{link=\"a\"}"], 0);
}

// Links added and removed in any order, between scrapes and in runs of many
// at once (a reload): each scrape shows the links there are, each once, in
// the order of their names.
TEST_F(Metrics, EachScrapeShowsTheLinksThereAreInTheOrderOfTheirNames) {
    // The names are read from the raw text, line after line, because series looked up by name in a
    // parsed exposition would show neither their order nor a link served twice.
    // tolvane_requests_total serves as the marker, as each link has it exactly once.
    const auto served = [&] {
        const test::HttpReply r = test::HttpGet(exporter.Port(), "/metrics");
        std::vector<std::string> names;
        const std::string head = "tolvane_requests_total{link=\"";
        for (std::size_t at = r.body.find(head); at != std::string::npos; at = r.body.find(head, at + 1)) {
            const std::size_t from = at + head.size();
            names.push_back(r.body.substr(from, r.body.find('"', from) - from));
        }
        return names;
    };
    // A std::set keeps its names sorted, so it is both the record of the links there should be and
    // the order in which they are expected.
    std::set<std::string> there;
    const auto add = [&](const std::string& name) {
        exporter.AddLink(name);
        there.insert(name);
    };
    const auto remove = [&](const std::string& name) {
        exporter.RemoveLink(name);
        there.erase(name);
    };
    // Each step: the links added and removed before the next scrape.
    const struct {
        std::vector<std::string> added, removed;
    } steps[] = {
        {{"m", "c", "x", "a"}, {}}, {{"b"}, {"x"}},   {{"x", "d"}, {"a", "m"}},
        {{}, {"b", "c", "d", "x"}}, {{"z", "y"}, {}},
    };
    // Within a step the additions come first. The links go from a, c, m, x to a, b, c, m, then b,
    // c, d, x, then none, then y, z. So one name leaves and comes back, and the list is emptied
    // completely and filled again.
    for (const auto& step : steps) {
        for (const std::string& name : step.added) add(name);
        for (const std::string& name : step.removed) remove(name);
        EXPECT_EQ(served(), std::vector<std::string>(there.begin(), there.end()));
    }
    // Added from the highest number down, so that each new name belongs in front of the whole run
    // so far. Adding 10000 keeps the numbers at five digits, which makes the order of the names
    // the order of the numbers. After the removals 500 of these are left, together with y and z.
    for (int i = 999; i >= 0; --i) add("link" + std::to_string(10000 + i));
    for (int i = 0; i < 1000; i += 2) remove("link" + std::to_string(10000 + i));
    EXPECT_EQ(served(), std::vector<std::string>(there.begin(), there.end()));
}

// Scrapes while a link's events arrive on another thread: every scrape is a
// valid exposition, counters never go back, the buckets add up and the count
// is the +Inf bucket.
TEST_F(Metrics, ScrapesWhileEventsArriveSeeConsistentFigures) {
    IMonitorObserver* o = exporter.AddLink("busy");
    // Set by the test's thread and read by the feeder, hence atomic.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // The limit on k ends the thread even if it is not told to stop. The round trips are
        // spread from 0 to just under 40 s, so that they reach all the buckets, those past the
        // last finite bound of 26.2144 s included.
        for (std::int64_t k = 0; !stop && k < 50'000'000; ++k) {
            o->RequestSent("x", 0);
            o->ReplyReceived("1", (k * 7919) % 40'000'000, 0);
        }
    });
    double lastReplies = 0;
    // The scrapes end after 300 ms or after 200 of them, whichever comes first.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int scrapes = 0;
    while (std::chrono::steady_clock::now() < end && scrapes < 200) {
        const Exposition e = Scrape();
        ++scrapes;
        const double replies = e.samples.at("tolvane_replies_total{link=\"busy\"}");
        EXPECT_GE(replies, lastReplies);
        lastReplies = replies;
        // Six of the 21 buckets are enough to see the counts rise with the bound. +Inf comes last,
        // so after the loop `previous` holds its value, and that is what the count is compared
        // with.
        double previous = 0;
        for (const char* le : {"5e-05", "0.0016", "0.0512", "1.6384", "26.2144", "+Inf"}) {
            const double bucket =
                e.samples.at(std::string("tolvane_round_trip_seconds_bucket{link=\"busy\",le=\"") + le + "\"}");
            EXPECT_GE(bucket, previous) << le;
            previous = bucket;
        }
        EXPECT_EQ(e.samples.at("tolvane_round_trip_seconds_count{link=\"busy\"}"), previous);
    }
    // Before join(), which would otherwise wait for the feeder to run through all its rounds.
    stop = true;
    feeder.join();
    // If no reply had been counted during the scrapes, the comparisons above would have held
    // between zeros and shown nothing.
    EXPECT_GT(lastReplies, 0);
}

// Prometheus's own linter of expositions finds nothing to say: names,
// suffixes, units, HELP and TYPE follow its conventions.
TEST_F(Metrics, TheExpositionPassesPrometheusLinter) {
    const char* promtool = "/usr/bin/promtool";
    // Without the linter the test is skipped and does not fail, so that the suite also runs on
    // machines that do not have it.
    if (access(promtool, X_OK) != 0) GTEST_SKIP() << promtool << " is not installed (scripts/deps.sh installs it)";
    // One link with events and one without, so that the linter sees counters and a histogram with
    // figures as well as a fresh link's NaN gauges.
    IMonitorObserver* o = exporter.AddLink("a");
    o->Connected(0);
    o->RequestSent("x", 0);
    o->ReplyReceived("60", 1500, 0);
    exporter.AddLink("b");
    const std::string body = test::HttpGet(exporter.Port(), "/metrics").body;
    // mkstemp writes the name it has chosen over the X's, so the path has to be a writable array
    // and not a pointer to a literal.
    char path[] = TOLVANE_TEST_TMP "/metrics-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    std::string said;
    // The error output is joined to the standard output, so that `said` holds all that the linter
    // writes. Both are checked below: a remark made with exit status 0 fails the test too.
    FILE* p = popen((std::string(promtool) + " check metrics < " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) said += buffer;
    const int status = pclose(p);
    unlink(path);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "");
}

// A scraper that hangs up in the middle of a long reply ends that reply
// alone: the server goes on serving the next.
TEST(MetricsServer, AScraperThatHangsUpEndsOnlyItsReply) {
    MetricsExporter exporter("127.0.0.1:0");
    for (int l = 0; l < 300; ++l) exporter.AddLink("link-" + std::to_string(l));  // a reply of some 800 kB
    for (int n = 0; n < 20; ++n) {
        // A bare socket, because HttpGet() reads a reply to its end, and the point here is to
        // leave in the middle of one.
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(exporter.Port()));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
        // The size less one leaves out the literal's terminating zero, which is no part of the
        // request.
        send(s, request, sizeof request - 1, MSG_NOSIGNAL);
        char some[100];
        // Waits for the first bytes, so that the server is already writing its reply when the
        // client goes. Without this the reset could arrive before the reply had begun.
        recv(s, some, sizeof some, 0);
        // Lingering switched on with a time of zero makes close() drop the connection with a reset
        // instead of ending it in the orderly way.
        const linger reset{1, 0};  // hang up with a reset, the reply mostly unsent
        setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(s);
    }
    const test::HttpReply r = test::HttpGet(exporter.Port(), "/metrics");
    EXPECT_EQ(r.status, 200);
    // 300 links with 19 series each, 5,700 in all: the last reply is complete, in spite of the 20
    // broken off before it.
    EXPECT_EQ(test::ParseExposition(r.body).LinkSeriesCount(), 300 * LightSeries().size());
}

// A server that stops closes its listening socket and its connections: the
// same port is taken again at once, and no descriptor is left behind.
TEST(MetricsServer, AStoppedServerLeavesItsPortFreeAndNoDescriptor) {
    auto descriptors = [] {
        // Reading the directory takes a descriptor of its own, which is in the listing. It is
        // there in both counts, so it does not disturb the comparison.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    {
        // The library's own lasting state, made at its first use.
        MetricsExporter first("127.0.0.1:0");
        EXPECT_EQ(test::HttpGet(first.Port(), "/metrics").status, 200);
    }
    const auto before = descriptors();
    int port = 0;
    for (int round = 0; round < 3; ++round) {
        // The first round asks for port 0 and is given a free one; the second and third ask for
        // that same number, right after the exporter before them was destroyed at the end of its
        // round. A listening socket left open would make them fail.
        MetricsExporter exporter("127.0.0.1:" + std::to_string(port));
        if (port != 0) { EXPECT_EQ(exporter.Port(), port); }
        port = exporter.Port();
        exporter.AddLink("a");
        EXPECT_EQ(test::HttpGet(port, "/metrics").status, 200) << round;
    }
    EXPECT_EQ(descriptors(), before);
}

// Each path and method, as a scraper, a browser, a health check or a hostile
// client sends it: only the served paths answer 200, written exactly as they
// are (no decoding, no case folding, no doubled slash).
TEST(MetricsEndpoints, EachPathAndMethodAnswersAsItShould) {
    MetricsExporter served("127.0.0.1:0", "tolvane-probe");
    served.AddLink("a");
    // The handler calls ReloadDone() on the exporter that is running it at that moment, so the
    // exporter must not hold a lock over the handler that ReloadDone() needs as well.
    served.OnReload([&served] {
        served.ReloadDone(true);
        return ReloadOutcome{true, "probe.toml reread: 1 links"};
    });
    MetricsExporter plain("127.0.0.1:0");  // no reload; not yet ready
    constexpr const char* kText = "text/plain; charset=utf-8";
    constexpr const char* kMetrics = "text/plain; version=0.0.4; charset=utf-8";
    constexpr const char* kHtml = "text/html; charset=utf-8";
    // A known path with a wrong method is 405, an unknown path 404, and a reload without a handler
    // is 404 too, as if the path did not exist. A query after "?" does not change which path is
    // meant. Rows without request headers of their own rely on the default of the last member.
    const struct {
        MetricsExporter* exporter;
        const char* method;
        const char* path;
        int status;
        const char* type;
        const char* body;  // a part of the body; "" for none
        const char* headers = "";
    } cases[] = {
        {&served, "GET", "/metrics", 200, kMetrics, "tolvane_requests_total{link=\"a\"} 0"},
        {&served, "GET", "/metrics?name[]=x", 200, kMetrics, "tolvane_requests_total{link=\"a\"} 0"},
        {&served, "HEAD", "/metrics", 200, kMetrics, ""},
        {&served, "GET", "/", 200, kHtml, "<a href=\"metrics\">"},
        {&served, "GET", "/links", 200, kHtml, "<td class=\"link\">a</td>"},
        {&served, "GET", "/-/healthy", 200, kText, "tolvane-probe is healthy."},
        {&served, "GET", "/-/ready", 503, kText, "tolvane-probe is not ready yet."},
        {&served, "POST", "/-/reload", 200, kText, "probe.toml reread: 1 links"},
        {&served, "GET", "/-/reload", 405, kText, "Only POST."},
        // A page in a browser posting here, as a form can without asking.
        {&served, "POST", "/-/reload", 403, kText, "not taken from a web page", "Origin: http://page.invalid\r\n"},
        {&served, "POST", "/metrics", 405, kText, "Only GET and HEAD."},
        {&served, "DELETE", "/links", 405, kText, ""},
        {&served, "GET", "/METRICS", 404, kText, "Not found."},
        {&served, "GET", "//metrics", 404, kText, "Not found."},
        {&served, "GET", "/metrics%00", 404, kText, "Not found."},
        {&served, "GET", "/%6detrics", 404, kText, "Not found."},
        {&served, "GET", "/metrics/", 404, kText, "Not found."},
        {&served, "GET", "/metrics/x", 404, kText, "Not found."},
        {&served, "GET", "/metricsx", 404, kText, "Not found."},
        {&served, "GET", "/./metrics", 404, kText, "Not found."},
        {&served, "GET", "/links/", 404, kText, "Not found."},
        {&served, "GET", "/favicon.ico", 404, kText, "Not found."},
        {&plain, "POST", "/-/reload", 404, kText, "Not found."},
        {&plain, "GET", "/-/ready", 503, kText, "tolvane is not ready yet."},
        {&plain, "GET", "/", 200, kHtml, "<h1>tolvane</h1>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const test::HttpReply r = test::HttpRequest(c.exporter->Port(), c.method, c.path, c.headers);
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(test::Header(r, "Content-Type"), c.type);
        if (*c.body) { EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body.substr(0, 400); }
        // HEAD gets the status and content type that GET does, checked above, but nothing after
        // the headers.
        if (std::string(c.method) == "HEAD") { EXPECT_EQ(r.body, ""); }
        // HTTP has a 405 name the methods that would be taken, in the Allow header.
        if (c.status == 405) { EXPECT_NE(test::Header(r, "Allow"), ""); }
    }
    // After the table, whose /-/ready rows expect 503. The readiness can change while the server
    // runs, and the next request sees it.
    served.SetReady(true);
    EXPECT_EQ(test::HttpGet(served.Port(), "/-/ready").status, 200);
    EXPECT_EQ(test::HttpGet(served.Port(), "/-/ready").body, "tolvane-probe is ready.\n");
    const Exposition e = test::ParseExposition(test::HttpGet(plain.Port(), "/metrics").body);
    EXPECT_FALSE(e.type.count("tolvane_config_last_reload_successful")) << "no reload, no reload series";
}

// The reload series through POST /-/reload, after good and bad reloads in
// turn: the last one's success, and the time of the last good one.
TEST(MetricsEndpoints, TheReloadSeriesFollowEachReload) {
    MetricsExporter exporter("127.0.0.1:0", "tolvane-probe");
    // Read by the handler on a server's thread. The test changes it only between requests:
    // HttpRequest() returns once the reply is complete, and by then the handler has run.
    bool next = true;
    exporter.OnReload([&] {
        exporter.ReloadDone(next);
        return next ? ReloadOutcome{true, "reread"} : ReloadOutcome{false, "probe.toml:3: port: 0 is not a port"};
    });
    // Each call makes a fresh scrape and gives the success of the last reload first, then the time
    // of the last good one.
    auto series = [&] {
        const Exposition e = test::ParseExposition(test::HttpGet(exporter.Port(), "/metrics").body);
        EXPECT_TRUE(e.errors.empty());
        return std::pair{e.samples.at("tolvane_config_last_reload_successful"),
                         e.samples.at("tolvane_config_last_reload_success_timestamp_seconds")};
    };
    const double start = static_cast<double>(std::time(nullptr));
    auto [okAtStart, atStart] = series();
    EXPECT_EQ(okAtStart, 1) << "the configuration read at the start counts as good";
    EXPECT_NEAR(atStart, start, 5);
    // Looked for in the text as well, because the parsed number would be the same for "1.0".
    EXPECT_EQ(test::HttpGet(exporter.Port(), "/metrics").body.find("tolvane_config_last_reload_successful 1\n") !=
                  std::string::npos,
              true);
    // The order matters: a bad reload first, so that the start's time is what has to survive; then
    // two bad ones in a row after a good one; and a good one last, to show that success returns. A
    // failed reload is answered 500 with its reason as the body.
    const struct {
        bool ok;
        int status;
        const char* text;
    } steps[] = {
        {false, 500, "probe.toml:3: port: 0 is not a port\n"},
        {true, 200, "reread\n"},
        {false, 500, "probe.toml:3: port: 0 is not a port\n"},
        {false, 500, "probe.toml:3: port: 0 is not a port\n"},
        {true, 200, "reread\n"},
    };
    // Starts at the time of the first reading and moves only with a good reload: through the five
    // steps it stays, moves, stays, stays and moves.
    double lastGood = atStart;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ok ? "a good reload" : "a bad reload");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // so that a good reload's time moves
        next = step.ok;
        const test::HttpReply r = test::HttpRequest(exporter.Port(), "POST", "/-/reload");
        EXPECT_EQ(r.status, step.status);
        EXPECT_EQ(r.body, step.text);
        const auto [ok, at] = series();
        EXPECT_EQ(ok, step.ok ? 1 : 0);
        if (step.ok) {
            // Good reloads can be a few dozen milliseconds apart here, so the time served has to
            // carry fractions of a second; whole seconds would often come out equal.
            EXPECT_GT(at, lastGood);
            lastGood = at;
        } else {
            EXPECT_EQ(at, lastGood) << "a bad reload leaves the time of the last good one";
        }
    }
}

// The program's own series: its version, each link's device, the process's
// figures from /proc, and the recording's state as its callback gives it.
TEST(MetricsProgram, BuildLinkProcessAndRecordingSeries) {
    MetricsExporter exporter("127.0.0.1:0");
    IMonitorObserver* a = exporter.AddLink("a");
    IMonitorObserver* b = exporter.AddLink("b");
    exporter.AddLink("never tried");
    MonitorSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 10000;
    a->SettingsChanged(settings, 0);
    // The same object is changed and used again for b. That a's series below still names a's host
    // and port shows that SettingsChanged() takes what it needs during the call.
    settings.host = "::1";
    settings.port = 502;
    settings.lineEndTicked = true;
    settings.lineEnding = LineEnding::CRLF;
    b->SettingsChanged(settings, 0);
    RecordingState recording{true, 17};
    // The callback runs while a scrape is served, on a server's thread, and the test changes the
    // state between scrapes, so both take this lock.
    std::mutex recordingMutex;
    bool recordingOn = true;
    exporter.OnRecordingStatus([&]() -> std::optional<RecordingState> {
        std::lock_guard lock(recordingMutex);
        // No value means that there is no recording, which takes its series away; a recording that
        // is down still has them, with tolvane_recording_up at 0.
        if (!recordingOn) return std::nullopt;
        return recording;
    });

    Exposition e = test::ParseExposition(test::HttpGet(exporter.Port(), "/metrics").body);
    EXPECT_TRUE(e.errors.empty()) << e.errors.front();
    const std::map<std::string, double> want = {
        {"tolvane_build_info{version=\"" TOLVANE_VERSION_TEXT "\"}", 1},
        {"tolvane_link_info{link=\"a\",host=\"127.0.0.1\",port=\"10000\",line_end=\"none\"}", 1},
        {"tolvane_link_info{link=\"b\",host=\"::1\",port=\"502\",line_end=\"crlf\"}", 1},
        {"tolvane_recording_up", 1},
        {"tolvane_recording_events_waiting", 17},
        {"process_max_fds",
         [] {
             // The exporter runs inside the test's own process, so its limit is the one read here:
             // the soft limit, which is the one in force.
             rlimit l{};
             getrlimit(RLIMIT_NOFILE, &l);
             return static_cast<double>(l.rlim_cur);
         }()},
    };
    for (const auto& [series, value] : want) {
        ASSERT_TRUE(e.Has(series)) << series;
        EXPECT_EQ(e.samples.at(series), value) << series;
    }
    EXPECT_TRUE(e.OfLink("never tried").count("tolvane_link_info{link=\"never tried\"}") == 0);
    for (const auto& [series, value] : e.samples) {
        EXPECT_FALSE(series.rfind("tolvane_link_info{link=\"never tried\"", 0) == 0) << "no device before an attempt";
    }
    // The process's figures, against what this process knows of itself.
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_GT(e.samples.at("process_start_time_seconds"), now - 3600);
    // `now` is cut to whole seconds and may lie up to a second behind, hence the margin.
    EXPECT_LE(e.samples.at("process_start_time_seconds"), now + 1);
    EXPECT_GT(e.samples.at("process_resident_memory_bytes"), 1e6);
    EXPECT_GE(e.samples.at("process_virtual_memory_bytes"), e.samples.at("process_resident_memory_bytes"));
    EXPECT_GE(e.samples.at("process_cpu_seconds_total"), 0);
    // The next scrape is made with twenty more descriptors open. The margin of 3 is for the
    // scrapes' own sockets: client and server share this process, and an earlier connection may or
    // may not be closed yet when the count is taken.
    const double fds = e.samples.at("process_open_fds");
    int extra[20];
    for (int& fd : extra) fd = dup(0);
    e = test::ParseExposition(test::HttpGet(exporter.Port(), "/metrics").body);
    for (const int fd : extra) close(fd);
    EXPECT_NEAR(e.samples.at("process_open_fds"), fds + 20, 3) << "twenty descriptors more";

    {
        // The braces let go of the lock before the scrape. Were it still held, the callback would
        // wait for it while the test waited for the reply.
        std::lock_guard lock(recordingMutex);
        recording = {false, 4000};
    }
    e = test::ParseExposition(test::HttpGet(exporter.Port(), "/metrics").body);
    EXPECT_EQ(e.samples.at("tolvane_recording_up"), 0);
    EXPECT_EQ(e.samples.at("tolvane_recording_events_waiting"), 4000);
    {
        std::lock_guard lock(recordingMutex);
        recordingOn = false;
    }
    e = test::ParseExposition(test::HttpGet(exporter.Port(), "/metrics").body);
    EXPECT_FALSE(e.type.count("tolvane_recording_up")) << "no recording, no recording series";
    EXPECT_FALSE(e.Has("tolvane_recording_events_waiting"));
}

// The latest value is written as the reply wrote it, read by the value
// test's rule (its first seven characters, blanks around them dropped).
TEST_F(Metrics, TheLastValueIsWrittenAsTheReplyWroteIt) {
    // "1234567890" is cut to its first seven characters, and "  0.1  " is just seven long, so its
    // number survives the cut and then loses its blanks. "007", "3." and "+.5" have to come out as
    // they are, without being rewritten as numbers.
    const struct {
        const char* reply;
        const char* written;  // the sample's value as served
    } cases[] = {
        {"56.35\r\n", "56.35"},    {"60.015", "60.015"}, {"  0.1  ", "0.1"}, {"-7.5e-3", "-7.5e-3"}, {"+.5", "+.5"},
        {"1234567890", "1234567"}, {"007", "007"},       {"3.", "3."},       {"ERR", "NaN"},         {"1x", "NaN"},
    };
    int n = 0;
    // The links are named v0, v1 and so on in the order of the cases; n is set back to 0 below, so
    // that the second pass pairs each case with its link again.
    for (const auto& c : cases) exporter.AddLink("v" + std::to_string(n++))->ReplyReceived(c.reply, 100, 0);
    const std::string body = test::HttpGet(exporter.Port(), "/metrics").body;
    n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The text is compared, since 007 and 7 are the same once parsed. The line breaks on both
        // sides tie the match to a whole line, so that a value with further digits behind it does
        // not pass.
        const std::string line = "\ntolvane_last_value{link=\"v" + std::to_string(n++) + "\"} " + c.written + "\n";
        EXPECT_NE(body.find(line), std::string::npos) << line;
    }
    // Forms such as "+.5" and "3." must still be numbers to a parser of the format.
    EXPECT_TRUE(Scrape().errors.empty());
}

TEST(MetricsGzip, AcceptEncodingIsReadAsHttpSaysIt) {
    // The coding's name is matched whole and without regard to case, so "gzipx" is not gzip. It
    // may stand anywhere in the list and have blanks around its parts. A q of zero refuses it
    // however it is written: "q=0" and "q=0.000" alike.
    const struct {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip", true},           {"GZIP", true},      {"deflate, gzip", true},
        {"gzip;q=0.5", true},     {"x-gzip", true},    {"*", true},
        {"br, gzip ; q=1", true}, {"gzip;q=0", false}, {"gzip; q=0.000", false},
        {"identity", false},      {"", false},         {"deflate", false},
        {"gzipx", false},         {"br;q=0.9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

// A scraper that asks for gzip gets the same exposition, compressed.
TEST(MetricsGzip, AScraperThatAsksForGzipGetsItCompressed) {
    MetricsExporter exporter("127.0.0.1:0");
    // Many links with nearly the same lines give a body that compresses well, which the fifth
    // demanded below relies on.
    for (int l = 0; l < 200; ++l) exporter.AddLink("link-" + std::to_string(l))->RequestSent("x", 0);
    const test::HttpReply plain = test::HttpGet(exporter.Port(), "/metrics");
    const test::HttpReply packed = test::HttpRequest(exporter.Port(), "GET", "/metrics", "Accept-Encoding: gzip\r\n");
    const test::HttpReply refused =
        test::HttpRequest(exporter.Port(), "GET", "/metrics", "Accept-Encoding: gzip;q=0\r\n");
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(test::Header(packed, "Content-Encoding"), "gzip");
    EXPECT_EQ(test::Header(plain, "Content-Encoding"), "");
    EXPECT_EQ(test::Header(refused, "Content-Encoding"), "");
    EXPECT_LT(packed.body.size() * 5, plain.body.size()) << "a fifth of the size at most";

    // The whole reply is unpacked by a single call with Z_FINISH, which reaches the end of the
    // stream only if the output has room for all of it. Twice the plain size leaves room for
    // figures that have changed between the scrapes.
    std::string unpacked(plain.body.size() * 2, '\0');
    z_stream z{};
    // 15 is zlib's largest window, and the 16 added to it makes inflate expect a gzip header and
    // trailer instead of zlib's own.
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.body.data()));
    z.avail_in = static_cast<uInt>(packed.body.size());
    z.next_out = reinterpret_cast<Bytef*>(unpacked.data());
    z.avail_out = static_cast<uInt>(unpacked.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    // Down to the bytes actually written, or the parser would get the unused zeros as well.
    unpacked.resize(z.total_out);
    inflateEnd(&z);
    // The two replies were made at different moments, and the process's own figures may differ
    // between them. So the links' series and the types are compared, not the bytes.
    const Exposition a = test::ParseExposition(plain.body), b = test::ParseExposition(unpacked);
    EXPECT_TRUE(b.errors.empty());
    EXPECT_EQ(b.LinkSeriesCount(), a.LinkSeriesCount());
    const std::map<std::string, double> was = a.OfLink("link-7"), is = b.OfLink("link-7");
    ASSERT_EQ(is.size(), was.size());
    for (const auto& [series, value] : was) EXPECT_TRUE(SameValue(is.at(series), value)) << series;
    EXPECT_EQ(b.type, a.type);
}

namespace {

// Whether the server has closed this connection (an end or a reset to read).
bool ClosedByServer(int s, int waitMs) {
    // Nothing to read within waitMs means still open. Then an end reads as 0 and a reset as -1,
    // both taken as closed. A byte of data counts as open and is used up, so a server that writes
    // something before closing is seen as closed only once that has been read.
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char c;
    return recv(s, &c, 1, MSG_DONTWAIT) <= 0;
}

// As many descriptors as the system lets this process have, while it lives.
struct FileLimitRaised {
    // A process may raise its soft limit as far as the hard one without privileges. The limit
    // found at the start is kept in `before`, and the destructor puts it back, so that later tests
    // run under it.
    FileLimitRaised() {
        getrlimit(RLIMIT_NOFILE, &before);
        rlimit raised = before;
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~FileLimitRaised() { setrlimit(RLIMIT_NOFILE, &before); }
    rlimit before{};
};

}  // namespace

// Clients that hold connections and send nothing, and clients that send
// their request a byte at a time, do not keep scrapes from answering: 20
// scrapes in a row each answer within 1 s.
TEST(MetricsServer, IdleAndSlowClientsDoNotDelayAScrape) {
    // Some 1,050 connections are held below, with both ends in this process: about 2,100
    // descriptors, more than a common soft limit of 1024. Declared first, this is destroyed last,
    // after the exporter has closed its ends.
    FileLimitRaised limit;
    MetricsExporter exporter("127.0.0.1:0");
    for (int l = 0; l < 100; ++l) exporter.AddLink("link-" + std::to_string(l));
    std::vector<int> idle;
    for (int n = 0; n < 1000; ++n) {
        const int s = test::Connect(exporter.Port());
        ASSERT_GE(s, 0) << "connection " << n << ": " << std::strerror(errno);
        idle.push_back(s);
    }
    // Slow clients: a request begun and fed a byte every 100 ms.
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        std::vector<int> clients;
        for (int n = 0; n < 50; ++n) {
            const int s = test::Connect(exporter.Port());
            if (s >= 0) clients.push_back(s);
            // 31 is the length of this text. It ends inside a header's value, and the blank line
            // that would complete the request is never sent, so the server has to go on waiting
            // for the rest.
            send(s, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
        }
        // At most 600 rounds of 100 ms, so the thread ends after about a minute even if it is not
        // told to stop.
        for (int tick = 0; !stop && tick < 600; ++tick) {
            // The server may have closed a client by now. MSG_NOSIGNAL turns a send on such a
            // connection into an error that is ignored here, where a SIGPIPE would end the whole
            // test program.
            for (const int s : clients) send(s, "a", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const int s : clients) close(s);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the slow clients under way
    for (int n = 0; n < 20; ++n) {
        SCOPED_TRACE("scrape " + std::to_string(n));
        const auto start = std::chrono::steady_clock::now();
        // The time-out given here bounds each wait for data, not the whole request, which is why
        // the total is measured as well.
        const test::HttpReply r = test::HttpGet(exporter.Port(), "/metrics", 1000);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_LT(ms.count(), 1000);
        EXPECT_EQ(test::ParseExposition(r.body).LinkSeriesCount(), 100 * LightSeries().size());
    }
    stop = true;
    slow.join();
    for (const int s : idle) close(s);
}

// A client gets a few seconds for its request however it sends it: one
// that sends nothing, and one that sends its request a byte every 200 ms,
// are both closed within the time-outs, with margin.
TEST(MetricsServer, ARequestThatDoesNotComeInTimeIsCutOff) {
    MetricsExporter exporter("127.0.0.1:0");
    const int silent = test::Connect(exporter.Port());
    const int trickle = test::Connect(exporter.Port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickle, 0);
    send(trickle, "GET /metrics HTTP/1.1\r\nX-Slow: ", 31, MSG_NOSIGNAL);
    // Taken after both clients have connected, so the time measured can be a little shorter than
    // the server's own. The lower bound below allows a second for that.
    const auto start = std::chrono::steady_clock::now();
    bool silentClosed = false, trickleClosed = false;
    // While both are open, each round waits up to 100 ms for each of them, which makes the 200 ms
    // between two bytes. A connection once found closed is neither written to nor asked again, and
    // its flag stays set.
    for (int tick = 0; tick < 100 && !(silentClosed && trickleClosed); ++tick) {  // 20 s at most
        if (!trickleClosed) send(trickle, "a", 1, MSG_NOSIGNAL);
        silentClosed = silentClosed || ClosedByServer(silent, 100);
        trickleClosed = trickleClosed || ClosedByServer(trickle, 100);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(silentClosed);
    EXPECT_TRUE(trickleClosed) << "a request sent a byte at a time has its deadline too";
    // The bounds are taken from the server's own constant, so they follow if it changes: from one
    // second before it to five seconds after.
    EXPECT_LT(s, HttpServer::kRequestTimeoutS + 5.0);
    EXPECT_GE(s, HttpServer::kRequestTimeoutS - 1.0) << "not before its time";
    close(silent);
    close(trickle);
    EXPECT_EQ(test::HttpGet(exporter.Port(), "/metrics").status, 200);
}

namespace {

// Whether a socket listens on this IPv4 address (dotted) and port, as the
// kernel lists its sockets.
bool ListensOn(const std::string& address, int port) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // The kernel prints an IPv4 address as one hexadecimal number in the machine's byte order,
    // which on a little-endian machine puts the last byte first. Loopback on port 9464 is listed
    // as 0100007F:24F8.
    std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char want[32];
    std::snprintf(want, sizeof want, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        // The fields are separated by blanks, and only the first four are needed: the slot, the
        // local and remote address, and the state, where 0A means listening. The table's heading
        // line passes through here as well and simply matches nothing.
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

}  // namespace

TEST(MetricsAddress, ListensWhereTheAddressSaysAndLoopbackUnlessItSaysOtherwise) {
    // A port alone, with or without its colon, means loopback, and so does the name localhost.
    // Other addresses are taken literally.
    const struct {
        const char* bind;
        const char* listens;  // the address listened on
    } cases[] = {
        {"127.0.0.1:0", "127.0.0.1"}, {"0", "127.0.0.1"},           {":0", "127.0.0.1"},
        {"localhost:0", "127.0.0.1"}, {"127.0.0.2:0", "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        MetricsExporter e(c.bind);
        // The address asked for port 0; what is reported has to be the port really taken.
        EXPECT_GT(e.Port(), 0);
        EXPECT_EQ(e.Address(), std::string(c.listens) + ":" + std::to_string(e.Port()));
        EXPECT_TRUE(ListensOn(c.listens, e.Port()));
        EXPECT_FALSE(ListensOn("0.0.0.0", e.Port())) << "not on every address";
    }
}

// IPv6: "[::1]" serves ::1 alone; "[::]" serves every address, IPv6 and IPv4.
TEST(MetricsAddress, IPv6ServesWhereTheAddressSays) {
    const struct {
        const char* bind;
        const char* address;  // Address() without the port
        bool v4;              // whether 127.0.0.1 is served too
    } cases[] = {
        {"[::1]:0", "[::1]", false},
        {"[::]:0", "[::]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        MetricsExporter e(c.bind);
        e.AddLink("six");
        EXPECT_EQ(e.Address(), std::string(c.address) + ":" + std::to_string(e.Port()));
        // Both rows are reached through the IPv6 loopback address; they differ only in what IPv4
        // gets, which is tried at the end.
        const test::HttpReply r = test::HttpGet(e.Port(), "/metrics", 5000, "::1");
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(test::ParseExposition(r.body).OfLink("six").size(), LightSeries().size());
        EXPECT_EQ(test::HttpGet(e.Port(), "/", 5000, "::1").status, 200);
        // A status of 0 is what HttpGet() gives when it cannot connect, which is expected when
        // nothing listens on the IPv4 side.
        EXPECT_EQ(test::HttpGet(e.Port(), "/metrics", 2000, "127.0.0.1").status, c.v4 ? 200 : 0);
    }
}

TEST(MetricsAddress, AnAddressThatCannotBeServedNamesItself) {
    // Has to live through the whole loop: it holds the port that the first case asks for.
    MetricsExporter taken("127.0.0.1:0");
    const std::string busy = taken.Address();
    // The first and last addresses are well formed and fail only when the system is asked to
    // listen; the rest are turned down while being read, and their messages quote both the whole
    // address and the part that is wrong. The last is from the range set aside for documentation,
    // which a machine should not have.
    const struct {
        std::string bind;
        std::string message;
    } cases[] = {
        {busy, "Metrics: cannot listen on " + busy + ": Address already in use"},
        {"127.0.0.1:65536", "Metrics address \"127.0.0.1:65536\": \"65536\" is not a port: a number from 0 to 65535"},
        {"127.0.0.1:", "Metrics address \"127.0.0.1:\": \"\" is not a port: a number from 0 to 65535"},
        {"127.0.0.1:http", "Metrics address \"127.0.0.1:http\": \"http\" is not a port: a number from 0 to 65535"},
        {"example.org:9464", "Metrics address \"example.org:9464\": \"example.org\" is not a numeric IPv4 address"},
        {"::1:9464", "Metrics address \"::1:9464\": an IPv6 address is written in brackets: [ADDR]:PORT"},
        {"[::1:9464", "Metrics address \"[::1:9464\": no \"]\" after the IPv6 address"},
        {"[::1]", "Metrics address \"[::1]\": no \":PORT\" after the address"},
        {"[127.0.0.1]:9464", "Metrics address \"[127.0.0.1]:9464\": \"127.0.0.1\" is not a numeric IPv6 address"},
        {"192.0.2.1:0", "Metrics: cannot listen on 192.0.2.1:0: Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        try {
            // The constructor itself has to throw. If it returns, the next line reports where the
            // exporter came to listen.
            MetricsExporter e(c.bind);
            ADD_FAILURE() << "served on " << e.Address();
        } catch (const RuntimeError& error) { EXPECT_EQ(error.Description(), c.message); }
    }
}

// A reload request waits for its outcome without holding a server's thread:
// with more of them waiting than the server has threads, a scrape is answered;
// each waiting request then gets the outcome it is given, from another thread;
// and one still waiting when the server ends is answered 503.
TEST(MetricsReload, RequestsWaitingForTheirOutcomeHoldNoServerThread) {
    // Guards `replies`, which the handler fills on the server's threads while the test reads and
    // answers from others.
    std::mutex mutex;
    std::vector<MetricsExporter::ReloadReply> replies;
    auto waiting = [&] {
        std::lock_guard lock(mutex);
        return replies.size();
    };
    // Held by pointer, so that the test can end the server at a chosen moment, while a request is
    // still waiting.
    auto exporter = std::make_unique<MetricsExporter>("127.0.0.1:0");
    exporter->AddLink("plc1");
    // This form of handler is given a function to call with the outcome. It only stores that
    // function and returns, which leaves the request unanswered and the thread free.
    exporter->OnReload([&](MetricsExporter::ReloadReply reply) {
        std::lock_guard lock(mutex);
        replies.push_back(std::move(reply));
    });
    // Kept apart from the exporter, because the last request runs on a thread that is still
    // waiting while the exporter is destroyed.
    const int port = exporter->Port();
    auto until = [](const std::function<bool()>& done) {
        // The condition is tried every 2 ms for up to 20 s, and once more at the end, so that one
        // met during the last sleep still counts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };

    constexpr int kPosts = 4;  // twice the server's threads
    // One place more than kPosts, for the request left waiting at the end. Each thread writes only
    // its own place and the vector is not resized, so no lock is needed; the places are read after
    // the threads are joined.
    std::vector<test::HttpReply> got(kPosts + 1);
    std::vector<std::thread> posts;
    for (int i = 0; i < kPosts; ++i)
        posts.emplace_back([&, i] { got[i] = test::HttpRequest(port, "POST", "/-/reload", {}, 30000); });
    ASSERT_TRUE(until([&] { return waiting() == kPosts; })) << waiting() << " asked";

    // All four reloads are known to be waiting at this point. If each held a thread, none would be
    // left for this scrape, and it would run into its 5 s.
    const test::HttpReply scrape = test::HttpGet(port, "/metrics", 5000);
    EXPECT_EQ(scrape.status, 200) << scrape.error;
    EXPECT_NE(scrape.body.find("tolvane_requests_total{link=\"plc1\"} 0"), std::string::npos);

    std::thread answering([&] {
        // Replies at even places get a good outcome and those at odd ones a bad one, two of each.
        // They lie in the order in which the requests arrived, which need not be that of the
        // threads, so the results are counted below and not compared one by one.
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < replies.size(); ++i)
            replies[i](i % 2 ? ReloadOutcome{false, "probe.toml:3: port: 0 is not a port"}
                             : ReloadOutcome{true, "probe.toml reread: 1 links"});
        // Emptied so that waiting() counts from 0 again for the last request.
        replies.clear();
    });
    answering.join();
    for (auto& t : posts) t.join();
    int good = 0, bad = 0;
    for (int i = 0; i < kPosts; ++i) {
        if (got[i].status == 200 && got[i].body == "probe.toml reread: 1 links\n") ++good;
        if (got[i].status == 500 && got[i].body == "probe.toml:3: port: 0 is not a port\n") ++bad;
    }
    EXPECT_EQ(good, kPosts / 2);
    EXPECT_EQ(bad, kPosts / 2);

    std::thread last([&] { got[kPosts] = test::HttpRequest(port, "POST", "/-/reload", {}, 30000); });
    // The server may be ended only after the request has reached the handler; before that, the
    // test would not be about a reload that waits.
    ASSERT_TRUE(until([&] { return waiting() == 1; }));
    // Destroying the exporter is what answers the waiting request. The test holds no lock here,
    // waiting() having released it on return.
    exporter.reset();
    last.join();
    EXPECT_EQ(got[kPosts].status, 503);
    EXPECT_EQ(got[kPosts].body, "The server is stopping.\n");
    std::lock_guard lock(mutex);
    // The stored function has outlived its exporter, so it must not depend on anything that was
    // destroyed with it.
    replies.front()({true, "too late"});  // the server is gone: nothing happens
}
