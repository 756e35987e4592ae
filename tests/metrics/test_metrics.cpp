#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Exposition.h"
#include "HttpGet.h"
#include "SimFixture.h"
#include "base/RuntimeError.h"
#include "metrics/Metrics.h"

using namespace tolvane;
using test::Exposition;

namespace {

// Every series of one link, by name and extra labels, at the value a link
// that has seen nothing shows.
std::map<std::string, double> FreshSeries() {
    const double nan = std::nan("");
    std::map<std::string, double> s = {
        {"tolvane_requests_total", 0},           {"tolvane_replies_total", 0},
        {"tolvane_receive_timeouts_total", 0},   {"tolvane_device_closes_total", 0},
        {"tolvane_connections_total", 0},        {"tolvane_value_faults_total", 0},
        {"tolvane_reconnect_watchdog_total", 0}, {"tolvane_connected", 0},
        {"tolvane_last_value", nan},             {"tolvane_last_round_trip_seconds", nan},
        {"tolvane_round_trip_seconds_sum", 0},   {"tolvane_round_trip_seconds_count", 0},
    };
    for (const char* reason :
         {"refused", "reset", "timed_out", "unreachable", "host_not_found", "aborted", "no_buffer", "other"}) {
        s[std::string("tolvane_socket_errors_total{reason=\"") + reason + "\"}"] = 0;
    }
    for (const char* le : {"5e-05", "0.0001", "0.0002", "0.0004", "0.0008", "0.0016", "0.0032", "0.0064", "0.0128",
                           "0.0256", "0.0512", "0.1024", "0.2048", "0.4096", "0.8192", "1.6384", "3.2768", "6.5536",
                           "13.1072", "26.2144", "+Inf"}) {
        s[std::string("tolvane_round_trip_seconds_bucket{le=\"") + le + "\"}"] = 0;
    }
    return s;
}

// A series of FreshSeries() with the link's label put first, as served.
std::string Series(const std::string& key, const std::string& link) {
    const std::size_t brace = key.find('{');
    if (brace == std::string::npos) return key + "{link=\"" + link + "\"}";
    return key.substr(0, brace) + "{link=\"" + link + "\"," + key.substr(brace + 1);
}

bool SameValue(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

class Metrics : public ::testing::Test {
protected:
    Exposition Scrape() {
        const test::HttpReply r = test::HttpGet(exporter.Port(), "/metrics");
        EXPECT_EQ(r.status, 200) << r.error;
        EXPECT_NE(r.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << r.headers;
        Exposition e = test::ParseExposition(r.body);
        EXPECT_TRUE(e.errors.empty()) << e.errors.front();
        return e;
    }

    MetricsExporter exporter{"127.0.0.1:0"};
};

// The monitor on the simulated platform, its address on loopback, watched by
// the exporter as the link `name`.
struct WatchedForm {
    WatchedForm(MetricsExporter& exporter, const std::string& name) {
        f.txtIP.Text("127.0.0.1");
        f.Load();
        f.form.AddObserver(exporter.AddLink(name));
    }
    void Connect() {
        f.chkConnect.Click();
        f.Winsock1.RaiseConnect();
    }
    // Up to the moment the next request goes out.
    void Send() {
        const std::size_t sent = f.Winsock1.Sent().size();
        for (int ms = 0; ms < 2 * f.tmrSendData.Interval() && f.Winsock1.Sent().size() == sent; ++ms) {
            f.platform.AdvanceMs(1);
        }
        ASSERT_GT(f.Winsock1.Sent().size(), sent);
    }
    // A reply 3 ms after the request.
    void Reply(const std::string& text) {
        f.platform.AdvanceMs(3);
        f.Winsock1.RaiseDataArrival(text);
    }
    void Arm(const char* target, const char* tolerance) {
        f.txtTolvane.Text(target);
        f.txtValueRange.Text(tolerance);
        f.chkTolvane.Click();
    }

    sim::SimForm f;
};

// The histogram's series after n round trips of 3 ms.
std::map<std::string, double> ThreeMs(int n) {
    std::map<std::string, double> s = {{"tolvane_round_trip_seconds_sum", 0.003 * n},
                                       {"tolvane_round_trip_seconds_count", n},
                                       {"tolvane_last_round_trip_seconds", 0.003}};
    for (const char* le : {"0.0032", "0.0064", "0.0128", "0.0256", "0.0512", "0.1024", "0.2048", "0.4096", "0.8192",
                           "1.6384", "3.2768", "6.5536", "13.1072", "26.2144", "+Inf"}) {
        s[std::string("tolvane_round_trip_seconds_bucket{le=\"") + le + "\"}"] = n;
    }
    return s;
}

std::map<std::string, double> operator+(std::map<std::string, double> a, const std::map<std::string, double>& b) {
    for (const auto& [k, v] : b) a[k] = v;
    return a;
}

}  // namespace

TEST_F(Metrics, ALinkHasEverySeriesWithItsHelpAndType) {
    exporter.AddLink("plant \"A\"\\1");
    const Exposition e = Scrape();
    const std::map<std::string, double> of = e.OfLink("plant \\\"A\\\"\\\\1");
    const std::map<std::string, double> fresh = FreshSeries();
    EXPECT_EQ(of.size(), fresh.size());
    for (const auto& [key, value] : fresh) {
        const std::string series = Series(key, "plant \\\"A\\\"\\\\1");
        ASSERT_TRUE(e.Has(series)) << series;
        EXPECT_TRUE(SameValue(e.samples.at(series), value)) << series << " = " << e.samples.at(series);
    }
    EXPECT_EQ(e.samples.size(), of.size()) << "every series has the link label";
    const std::map<std::string, std::string> types = {
        {"tolvane_requests_total", "counter"},           {"tolvane_replies_total", "counter"},
        {"tolvane_receive_timeouts_total", "counter"},   {"tolvane_socket_errors_total", "counter"},
        {"tolvane_device_closes_total", "counter"},      {"tolvane_connections_total", "counter"},
        {"tolvane_value_faults_total", "counter"},       {"tolvane_reconnect_watchdog_total", "counter"},
        {"tolvane_connected", "gauge"},                  {"tolvane_last_value", "gauge"},
        {"tolvane_last_round_trip_seconds", "gauge"},    {"tolvane_round_trip_seconds", "histogram"},
    };
    EXPECT_EQ(e.type, types);
    for (const auto& [name, help] : e.help) EXPECT_GT(help.size(), 10u) << name;
}

// Each case drives one link's monitor through the simulated platform; the
// link's series named are at the values given, and every other one is still
// at a fresh link's value. All the cases' links are served side by side.
TEST_F(Metrics, EventsOfTheMonitorUpdateTheirSeries) {
    using Drive = std::function<void(WatchedForm&)>;
    const struct {
        const char* link;
        Drive drive;
        std::map<std::string, double> changed;
    } cases[] = {
        {"idle", [](WatchedForm&) {}, {}},
        {"connected", [](WatchedForm& w) { w.Connect(); },
         {{"tolvane_connections_total", 1}, {"tolvane_connected", 1}}},
        {"request", [](WatchedForm& w) { w.Connect(), w.Send(); },
         {{"tolvane_connections_total", 1}, {"tolvane_connected", 1}, {"tolvane_requests_total", 1}}},
        {"reply", [](WatchedForm& w) { w.Connect(), w.Send(), w.Reply("60.015\r\n"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1}, {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1}, {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", double(60.015f)}} + ThreeMs(1)},
        {"value from the first seven characters", [](WatchedForm& w) { w.Connect(), w.Send(), w.Reply("12345678"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1}, {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1}, {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 1234567}} + ThreeMs(1)},
        {"reply that is no number", [](WatchedForm& w) { w.Connect(), w.Send(), w.Reply("ERR"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1}, {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1}, {"tolvane_replies_total", 1}} + ThreeMs(1)},
        {"a number, then no number",
         [](WatchedForm& w) {
             w.Connect(), w.Send(), w.Reply("-7.5");
             w.Send(), w.Reply("1x");
             w.Send(), w.Reply(" ");
         },
         std::map<std::string, double>{{"tolvane_connections_total", 1}, {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 3}, {"tolvane_replies_total", 3},
                                       {"tolvane_last_value", -7.5}} + ThreeMs(3)},
        {"receive time-out",
         [](WatchedForm& w) { w.Connect(), w.Send(), w.f.platform.AdvanceMs(w.f.tmrReceiveTimeOut.Interval()); },
         {{"tolvane_connections_total", 1}, {"tolvane_requests_total", 1}, {"tolvane_receive_timeouts_total", 1}}},
        {"client error", [](WatchedForm& w) { w.Connect(), w.f.Winsock1.RaiseError(); },
         {{"tolvane_connections_total", 1}, {"tolvane_socket_errors_total{reason=\"refused\"}", 1}}},
        {"device close", [](WatchedForm& w) { w.Connect(), w.f.Winsock1.RaiseClose(); },
         {{"tolvane_connections_total", 1}, {"tolvane_device_closes_total", 1}}},
        {"reconnected after a close",
         [](WatchedForm& w) { w.Connect(), w.f.Winsock1.RaiseClose(), w.f.Winsock1.RaiseConnect(); },
         {{"tolvane_connections_total", 2}, {"tolvane_device_closes_total", 1}, {"tolvane_connected", 1}}},
        {"operator unticks", [](WatchedForm& w) { w.Connect(), w.f.chkConnect.Click(); },
         {{"tolvane_connections_total", 1}}},
        {"watchdog",
         [](WatchedForm& w) { w.f.chkConnect.Click(), w.f.platform.AdvanceMs(w.f.tmrReConnectTimeOut.Interval()); },
         {{"tolvane_reconnect_watchdog_total", 1}}},
        {"value fault", [](WatchedForm& w) { w.Arm("100", "1"), w.Connect(), w.Send(), w.Reply("60"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1}, {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1}, {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 60}, {"tolvane_value_faults_total", 1}} + ThreeMs(1)},
        {"value in the band", [](WatchedForm& w) { w.Arm("60", "1"), w.Connect(), w.Send(), w.Reply("60.5"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1}, {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1}, {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 60.5}} + ThreeMs(1)},
        // A number may open with its point, as the value test reads it: 0.5, in the band.
        {"value opening with a point", [](WatchedForm& w) { w.Arm("0.5", "0.01"), w.Connect(), w.Send(), w.Reply(".5\r\n"); },
         std::map<std::string, double>{{"tolvane_connections_total", 1}, {"tolvane_connected", 1},
                                       {"tolvane_requests_total", 1}, {"tolvane_replies_total", 1},
                                       {"tolvane_last_value", 0.5}} + ThreeMs(1)},
    };
    std::vector<std::unique_ptr<WatchedForm>> forms;
    for (const auto& c : cases) {
        forms.push_back(std::make_unique<WatchedForm>(exporter, c.link));
        c.drive(*forms.back());
        EXPECT_TRUE(forms.back()->f.platform.Errors().empty()) << c.link;
    }
    const Exposition e = Scrape();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::map<std::string, double> want = FreshSeries() + c.changed;
        EXPECT_EQ(e.OfLink(c.link).size(), want.size());
        for (const auto& [key, value] : want) {
            const std::string series = Series(key, c.link);
            ASSERT_TRUE(e.Has(series)) << series;
            EXPECT_TRUE(SameValue(e.samples.at(series), value)) << series << " = " << e.samples.at(series)
                                                                << ", not " << value;
        }
    }
}

// A bucket counts the round trips up to its bound, the bound itself
// included (le: less than or equal): a round trip exactly on a bound is in
// that bucket, one a microsecond past it in the next.
TEST_F(Metrics, ARoundTripOnABoundCountsInThatBucket) {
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
        w->f.txtNewReceiveTimeout.Text("32767");  // room for the longest
        w->f.cmdChangeTimeOut.Click();
        w->Connect();
        w->Send();
        w->f.platform.AdvanceUs(c.roundTripUs);
        w->f.Winsock1.RaiseDataArrival("1\r\n");
        EXPECT_TRUE(w->f.platform.Errors().empty()) << c.link;
        forms.push_back(std::move(w));
    }
    const Exposition e = Scrape();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string bucket = std::string("tolvane_round_trip_seconds_bucket{link=\"") + c.link + "\",le=\"";
        EXPECT_EQ(e.samples.at(bucket + c.le + "\"}"), 1);
        if (*c.below) {
            EXPECT_EQ(e.samples.at(bucket + c.below + "\"}"), 0);
        }
        EXPECT_TRUE(SameValue(e.samples.at(std::string("tolvane_round_trip_seconds_sum{link=\"") + c.link + "\"}"),
                              static_cast<double>(c.roundTripUs) / 1e6));
    }
}

TEST(MetricsReasons, AnErrorNumberIsCountedUnderOneOfAFewReasons) {
    const struct {
        Integer number;
        const char* reason;
    } cases[] = {
        {10061, "refused"},     {10054, "reset"},       {10060, "timed_out"},      {10065, "unreachable"},
        {10051, "unreachable"}, {11001, "host_not_found"}, {10053, "aborted"},     {10055, "no_buffer"},
        {10048, "other"},       {10049, "other"},       {10013, "other"},          {0, "other"},
        {-1, "other"},          {32767, "other"},
    };
    for (const auto& c : cases) EXPECT_EQ(SocketErrorReason(c.number), c.reason) << c.number;
}

TEST_F(Metrics, ARemovedLinksSeriesGoAway) {
    IMonitorObserver* a = exporter.AddLink("a");
    exporter.AddLink("b")->RequestSent("x", 0);
    a->RequestSent("x", 0);
    a->RequestSent("x", 0);
    EXPECT_THROW(exporter.AddLink("a"), RuntimeError);
    Exposition e = Scrape();
    EXPECT_EQ(e.samples["tolvane_requests_total{link=\"a\"}"], 2);
    EXPECT_EQ(e.OfLink("a").size(), FreshSeries().size());

    exporter.RemoveLink("a");
    exporter.RemoveLink("never added");
    e = Scrape();
    EXPECT_TRUE(e.OfLink("a").empty());
    EXPECT_EQ(e.samples.size(), FreshSeries().size()) << "b's alone";
    EXPECT_EQ(e.samples["tolvane_requests_total{link=\"b\"}"], 1);
    EXPECT_EQ(e.type.size(), 12u) << "the families stay, with their HELP and TYPE";

    exporter.AddLink("a");  // a link added again starts afresh
    e = Scrape();
    EXPECT_EQ(e.samples["tolvane_requests_total{link=\"a\"}"], 0);
}

// Scrapes while a link's events arrive on another thread: every scrape is a
// valid exposition, counters never go back, the buckets add up and the count
// is the +Inf bucket.
TEST_F(Metrics, ScrapesWhileEventsArriveSeeConsistentFigures) {
    IMonitorObserver* o = exporter.AddLink("busy");
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (std::int64_t k = 0; !stop && k < 50'000'000; ++k) {
            o->RequestSent("x", 0);
            o->ReplyReceived("1", (k * 7919) % 40'000'000, 0);
        }
    });
    double lastReplies = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    int scrapes = 0;
    while (std::chrono::steady_clock::now() < end && scrapes < 200) {
        const Exposition e = Scrape();
        ++scrapes;
        const double replies = e.samples.at("tolvane_replies_total{link=\"busy\"}");
        EXPECT_GE(replies, lastReplies);
        lastReplies = replies;
        double previous = 0;
        for (const char* le : {"5e-05", "0.0016", "0.0512", "1.6384", "26.2144", "+Inf"}) {
            const double bucket =
                e.samples.at(std::string("tolvane_round_trip_seconds_bucket{link=\"busy\",le=\"") + le + "\"}");
            EXPECT_GE(bucket, previous) << le;
            previous = bucket;
        }
        EXPECT_EQ(e.samples.at("tolvane_round_trip_seconds_count{link=\"busy\"}"), previous);
    }
    stop = true;
    feeder.join();
    EXPECT_GT(lastReplies, 0);
}

// Prometheus's own linter of expositions finds nothing to say: names,
// suffixes, units, HELP and TYPE follow its conventions.
TEST_F(Metrics, TheExpositionPassesPrometheusLinter) {
    const char* promtool = "/usr/bin/promtool";
    if (access(promtool, X_OK) != 0) GTEST_SKIP() << promtool << " is not installed (scripts/deps.sh installs it)";
    IMonitorObserver* o = exporter.AddLink("a");
    o->Connected(0);
    o->RequestSent("x", 0);
    o->ReplyReceived("60", 1500, 0);
    exporter.AddLink("b");
    const std::string body = test::HttpGet(exporter.Port(), "/metrics").body;
    char path[] = TOLVANE_TEST_TMP "/metrics-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    close(fd);
    std::string said;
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
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(exporter.Port()));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const char request[] = "GET /metrics HTTP/1.0\r\n\r\n";
        send(s, request, sizeof request - 1, MSG_NOSIGNAL);
        char some[100];
        recv(s, some, sizeof some, 0);
        const linger reset{1, 0};  // hang up with a reset, the reply mostly unsent
        setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(s);
    }
    const test::HttpReply r = test::HttpGet(exporter.Port(), "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(test::ParseExposition(r.body).samples.size(), 300 * FreshSeries().size());
}

TEST_F(Metrics, OnlyMetricsIsServed) {
    EXPECT_EQ(test::HttpGet(exporter.Port(), "/").status, 404);
    EXPECT_EQ(test::HttpGet(exporter.Port(), "/metrics/x").status, 404);
    EXPECT_EQ(test::HttpGet(exporter.Port(), "/metricsx").status, 404);
}

namespace {

// Whether a socket listens on this IPv4 address (dotted) and port, as the
// kernel lists its sockets.
bool ListensOn(const std::string& address, int port) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(address.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    char want[32];
    std::snprintf(want, sizeof want, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == want && state == "0A") return true;
    }
    return false;
}

}  // namespace

TEST(MetricsAddress, ListensWhereTheAddressSaysAndLoopbackUnlessItSaysOtherwise) {
    const struct {
        const char* bind;
        const char* listens;  // the address listened on
    } cases[] = {
        {"127.0.0.1:0", "127.0.0.1"},
        {"0", "127.0.0.1"},
        {":0", "127.0.0.1"},
        {"localhost:0", "127.0.0.1"},
        {"127.0.0.2:0", "127.0.0.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        MetricsExporter e(c.bind);
        EXPECT_GT(e.Port(), 0);
        EXPECT_EQ(e.Address(), std::string(c.listens) + ":" + std::to_string(e.Port()));
        EXPECT_TRUE(ListensOn(c.listens, e.Port()));
        EXPECT_FALSE(ListensOn("0.0.0.0", e.Port())) << "not on every address";
    }
}

// An IPv6 address is listened on where the HTTP server has IPv6, and
// refused by name where it has not.
TEST(MetricsAddress, IPv6WhereTheServerHasIt) {
    try {
        MetricsExporter e("[::1]:0");
        EXPECT_EQ(e.Address(), "[::1]:" + std::to_string(e.Port()));
        EXPECT_EQ(test::HttpGet(e.Port(), "/metrics", 5000, "::1").status, 200);
    } catch (const RuntimeError& error) {
        EXPECT_EQ(error.Description(),
                  "Metrics: cannot listen on [::1]:0: this build's HTTP server (civetweb) has no IPv6; give an IPv4 "
                  "address");
    }
}

TEST(MetricsAddress, AnAddressThatCannotBeServedNamesItself) {
    MetricsExporter taken("127.0.0.1:0");
    const std::string busy = taken.Address();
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
            MetricsExporter e(c.bind);
            ADD_FAILURE() << "served on " << e.Address();
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.Description(), c.message);
        }
    }
}
