#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/MonitorEvents.h"

// The monitor's series for Prometheus: each link's counters, gauges and round
// trips, served as /metrics in the text exposition format on an address of the
// operator's choosing. Serving runs on the HTTP server's own threads; what a
// link's observer does on the monitor's thread is a few atomic updates.
namespace tolvane {

// The bounded set of reasons a client error is counted under, by its number
// (10061 "refused", 10054 "reset", ...; any number not named is "other").
std::string_view SocketErrorReason(Integer number);

// A counter of the program's own (the event lines it dropped, for one),
// written on /metrics as one series with its HELP text, read on the HTTP
// server's threads at each scrape. A name added again replaces the one before.
void AddProgramCounter(const std::string& name, const std::string& help, std::function<std::uint64_t()> read);

class MetricsExporter {
public:
    // Starts serving /metrics on bind: "ADDR:PORT" or "[IPv6]:PORT", with a
    // numeric address ("localhost" is 127.0.0.1); a bare "PORT" or ":PORT" is
    // 127.0.0.1, so that nothing is served beyond this machine unless the
    // address says so. Port 0 takes a free one (see Port()). A malformed
    // address, or one that cannot be listened on, raises a RuntimeError that
    // names it; so does an IPv6 address where the HTTP server was built
    // without IPv6 (as Debian 12's civetweb is).
    explicit MetricsExporter(const std::string& bind);
    ~MetricsExporter();
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    // The link's series, labelled link="<link>", and the observer that
    // updates them: add it to the link's monitor. A name already exported
    // raises a RuntimeError. The observer stays valid until RemoveLink.
    IMonitorObserver* AddLink(const std::string& link);
    // Takes the link's series off /metrics and ends its observer: remove the
    // observer from the monitor first. A name not exported is ignored.
    void RemoveLink(const std::string& link);

    // The address and port being listened on, as "127.0.0.1:9464" or "[::1]:9464".
    const std::string& Address() const;
    int Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
