// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/MonitorEvents.h"

// The monitor's series for Prometheus: each link's counters, gauges and round
// trips, served as /metrics in the text exposition format on an address of the
// operator's choosing, with the program's own series (build, process,
// recording, reloads) and a few pages for people: "/" names the program and
// its links, "/links" shows each link's state over the last 5 minutes,
// "/-/healthy" and "/-/ready" answer probes, and "POST /-/reload" rereads the
// configuration. Serving runs on the HTTP server's own threads; what a link's
// observer does on the monitor's thread is a few atomic updates and a short
// lock of that link's own.
namespace tolvane {

// What the recording reports of itself for /metrics.
struct RecordingState {
    bool up = false;            // recording, not paused
    std::uint64_t waiting = 0;  // events in memory, not yet committed
};

// How a reload went: whether the configuration was taken, and what to say.
struct ReloadOutcome {
    bool ok = false;
    std::string text;
};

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
    // names it. "[::]:PORT" serves IPv6 and IPv4 alike. `program` is the
    // name the pages give ("tolvane-probe", "tolvane").
    explicit MetricsExporter(const std::string& bind, std::string program = "tolvane");
    ~MetricsExporter();
    MetricsExporter(const MetricsExporter&) = delete;
    MetricsExporter& operator=(const MetricsExporter&) = delete;

    // The link's series, labelled link="<link>", and the observer that
    // updates them: add it to the link's monitor. A name already exported
    // raises a RuntimeError. The observer stays valid until RemoveLink.
    // tolvane_expect_faults_total is served for a link that expects a
    // pattern of its replies (expecting), for any once it has counted one,
    // and for every link with every series on.
    IMonitorObserver* AddLink(const std::string& link, bool expecting = false);
    // Takes the link's series off /metrics and ends its observer: remove the
    // observer from the monitor first. A name not exported is ignored.
    void RemoveLink(const std::string& link);

    // Every series, or (the default) the lighter set: the round-trip
    // histogram with 7 buckets instead of 21, and of the client errors only
    // the reasons a link has seen. Takes effect at the next scrape.
    void SetDetail(bool all);
    // "/-/ready" answers 200 once this is true (the links are set up), 503
    // before.
    void SetReady(bool ready);
    // What "POST /-/reload" does: called on a server's thread with the reply
    // to give, it asks for a reload and returns at once; the reply, called
    // once from any thread with the reload's outcome, answers the request:
    // 200 and its text when ok, 500 and its text otherwise. Meanwhile the
    // request waits without holding a server's thread, so scrapes go on
    // being answered. Without it the path is not served and the reload series
    // are not shown.
    using ReloadReply = std::function<void(const ReloadOutcome&)>;
    void OnReload(std::function<void(ReloadReply)> reload);
    // The same, for a reload done at once on the server's thread.
    void OnReload(std::function<ReloadOutcome()> reload);
    // A reload done, whatever asked for it (a signal or POST /-/reload): the
    // series tolvane_config_last_reload_successful and
    // tolvane_config_last_reload_success_timestamp_seconds follow it. The
    // configuration read at the start counts as a good reload at OnReload.
    void ReloadDone(bool ok);
    // The recording's state, asked at each scrape on a server's thread; while
    // it gives one, /metrics shows tolvane_recording_up and
    // tolvane_recording_events_waiting (none while nothing is recorded).
    void OnRecordingStatus(std::function<std::optional<RecordingState>()> status);

    // The address and port being listened on, as "127.0.0.1:9464" or "[::1]:9464".
    const std::string& Address() const;
    int Port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane
