#pragma once
#include <map>
#include <memory>

#include "probe/Config.h"
#include "probe/EventLines.h"
#include "probe/Link.h"
#include "probe/Metrics.h"
#include "record/Recorder.h"

// Those who watch the probe's links: the event lines on stdout, and where
// the configuration asks for them, the metrics and the recording. Each link
// is attached when it starts and detached when it stops.
namespace tolvane::probe {

struct Observers {
    Observers(const ProbeConfig& config, EventWriter& out);
    ~Observers();
    Observers(const Observers&) = delete;
    Observers& operator=(const Observers&) = delete;

    void AttachLink(Link& link);
    void DetachLink(Link& link);
    // Writes out what is held (the event lines); called once per pass of the
    // event loop, and when the probe stops.
    void Flush();

    EventWriter& out;
    bool events;
    bool quiet;
    std::map<Link*, std::unique_ptr<EventLines>> eventLines;
    // The metrics (config.metrics, "ADDR:PORT") and the recording
    // (config.record, config.recordLimitMb), made in the constructor (which
    // raises a RuntimeError when the metrics cannot be served) and given
    // each link in AttachLink.
    std::unique_ptr<MetricsExporter> metrics;
    std::unique_ptr<record::Recorder> recorder;
    std::map<Link*, IMonitorObserver*> metricsLinks;
    std::map<Link*, IMonitorObserver*> recordLinks;
};

}  // namespace tolvane::probe
