// SPDX-License-Identifier: Apache-2.0
// The time /metrics takes to serve a probe's worth of links: 1,000 links
// registered, each fed a few minutes' worth of events (so that every series
// and bucket has a value), then 20 scrapes, each a real HTTP GET of /metrics
// over loopback on a new connection, timed from connect to the last byte.
//
//   tolvane-metrics-bench [--links N] [--fetches N]
//
// Prints one JSON line: the median, fastest and slowest fetch in ms, the
// size of the exposition and its number of lines; and what one request and
// its reply cost a link's observer on the monitor's thread, in ns, for a
// reply that opens with a number ("60.015 OK"), one that opens with a
// letter ("ERR") and one that opens like a number but is none ("6x"). And
// the time the links take to be added, and to be removed and added anew
// (a reload that changes every link), with a scrape after each.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/Metrics.h"
#include "tests/metrics/HttpGet.h"

namespace {

double MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int links = 1000, fetches = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--links") == 0) links = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--fetches") == 0) fetches = std::atoi(argv[i + 1]);
    }
    tolvane::MetricsExporter exporter("127.0.0.1:0");
    std::vector<tolvane::IMonitorObserver*> observers;
    std::vector<std::string> names;
    for (int l = 0; l < links; ++l) {
        char name[32];
        std::snprintf(name, sizeof name, "device-%04d", l);
        names.emplace_back(name);
    }
    double t0 = MonotonicMs();
    for (const std::string& name : names) observers.push_back(exporter.AddLink(name));
    tolvane::test::HttpGet(exporter.Port(), "/metrics", 10000);
    const double addMs = MonotonicMs() - t0;
    t0 = MonotonicMs();
    observers.clear();
    for (const std::string& name : names) exporter.RemoveLink(name);
    for (const std::string& name : names) observers.push_back(exporter.AddLink(name));
    tolvane::test::HttpGet(exporter.Port(), "/metrics", 10000);
    const double reloadMs = MonotonicMs() - t0;
    const std::string reply = "60.015 OK";
    for (int l = 0; l < links; ++l) {
        tolvane::IMonitorObserver& o = *observers[l];
        o.Connected(0);
        for (int k = 0; k < 300; ++k) {
            o.RequestSent("19256\r", 0);
            o.ReplyReceived(reply, 200 + (k * 37 + l) % 20000, 0);
        }
        o.ReceiveTimedOut(0);
        o.SocketError(l % 2 ? 10054 : 10061, "", 0);
        o.DeviceClosed(0);
        o.WatchdogTicked(0);
        o.ValueTested(60.0f, l % 3 == 0, 0);
        o.Connected(0);
    }

    std::vector<double> ms;
    std::size_t bytes = 0, lines = 0;
    tolvane::test::HttpGet(exporter.Port(), "/metrics");  // the server's threads warm up
    for (int f = 0; f < fetches; ++f) {
        const double start = MonotonicMs();
        const tolvane::test::HttpReply r = tolvane::test::HttpGet(exporter.Port(), "/metrics", 10000);
        ms.push_back(MonotonicMs() - start);
        if (r.status != 200) {
            std::fprintf(stderr, "fetch %d failed: %d %s\n", f, r.status, r.error.c_str());
            return 1;
        }
        bytes = r.body.size();
        lines = static_cast<std::size_t>(std::count(r.body.begin(), r.body.end(), '\n'));
    }
    // What a link's observer costs the monitor's thread: a request and its
    // reply, for replies that open with a number and for two kinds that do not.
    struct EventCost {
        const char* reply;
        double ns = 0;
    } costs[] = {{"60.015 OK"}, {"ERR"}, {"6x"}};
    for (EventCost& c : costs) {
        tolvane::IMonitorObserver& o = *observers[0];
        const std::string reply = c.reply;
        constexpr int kCycles = 200000;
        const double start = MonotonicMs();
        for (int k = 0; k < kCycles; ++k) {
            o.RequestSent(reply, 0);
            o.ReplyReceived(reply, 1000 + k % 5000, 0);
        }
        c.ns = (MonotonicMs() - start) * 1e6 / kCycles;
    }

    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const double median =
        sorted.size() % 2 ? sorted[sorted.size() / 2] : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::printf(
        "{\"bench\":\"metrics\",\"links\":%d,\"fetches\":%d,\"median_ms\":%.3f,\"min_ms\":%.3f,\"max_ms\":%.3f,"
        "\"bytes\":%zu,\"lines\":%zu,\"cycle_ns\":{\"number\":%.0f,\"text\":%.0f,\"number_then_text\":%.0f},"
        "\"add_ms\":%.1f,\"reload_ms\":%.1f}\n",
        links, fetches, median, sorted.front(), sorted.back(), bytes, lines, costs[0].ns, costs[1].ns, costs[2].ns,
        addMs, reloadMs);
    return 0;
}
