/*
 * Connects each link to the outputs that the configuration turns on: event lines, metrics and a
 * recording. The constructor creates the outputs, AttachLink registers one observer for each of
 * them with the link's logic, and DetachLink undoes this using the pointers kept in maps. Those
 * maps are keyed by the link's address, so a link has to stay at the same place in memory between
 * the two calls.
 */
#include "probe/Observers.h"

#include <cstdio>

#include "Version.h"

namespace tolvane::probe {

Observers::Observers(const ProbeConfig& config, EventWriter& o)
    : out(o), events(!config.noEvents), quiet(config.quiet) {
    if (!config.metrics.empty()) metrics = std::make_unique<MetricsExporter>(config.metrics, "tolvane-probe");
    if (!config.record.empty()) {
        // A limit of 0 means that none was given, and 1024 is used in its place.
        recorder = std::make_unique<record::Recorder>(config.record, config.recordLimitMb > 0 ? config.recordLimitMb : 1024,
                                                      TOLVANE_VERSION_TEXT);
        // A recording that pauses or resumes is told on stderr, once per
        // change; the links go on as ever.
        recorder->OnStateChange([](const record::RecorderStatus& status) {
            std::fprintf(stderr, "tolvane-probe: %s%s\n", status.paused ? "" : "Recording resumed: ",
                         status.text.c_str());
            std::fflush(stderr);
        });
        if (metrics) {
            // The callback asks for the status each time it is called and holds a plain pointer,
            // so the recorder must exist whenever it runs.
            record::Recorder* r = recorder.get();
            metrics->OnRecordingStatus([r] {
                const record::RecorderStatus status = r->Status();
                return RecordingState{!status.paused, status.waiting};
            });
        }
    }
}

Observers::~Observers() {
    Flush();
    if (recorder) recorder->Close();
}

void Observers::AttachLink(Link& link) {
    if (events) {
        auto lines = std::make_unique<EventLines>(link.Name(), out, quiet);
        link.Logic().AddObserver(lines.get());
        eventLines[&link] = std::move(lines);
    }
    if (metrics) {
        IMonitorObserver* o = metrics->AddLink(link.Name());
        link.Logic().AddObserver(o);
        metricsLinks[&link] = o;
    }
    if (recorder) {
        IMonitorObserver* o = recorder->Link(link.Name());
        link.Logic().AddObserver(o);
        recordLinks[&link] = o;
    }
}

void Observers::DetachLink(Link& link) {
    // In each block the observer is removed from the logic before it is destroyed or ended, or a
    // later event could call an object that is gone. An output the link was not attached to is
    // skipped.
    if (const auto it = eventLines.find(&link); it != eventLines.end()) {
        link.Logic().RemoveObserver(it->second.get());
        eventLines.erase(it);
    }
    if (const auto it = metricsLinks.find(&link); it != metricsLinks.end()) {
        link.Logic().RemoveObserver(it->second);
        metrics->RemoveLink(link.Name());
        metricsLinks.erase(it);
    }
    if (const auto it = recordLinks.find(&link); it != recordLinks.end()) {
        link.Logic().RemoveObserver(it->second);
        recorder->EndLink(it->second);
        recordLinks.erase(it);
    }
}

void Observers::Flush() { out.Flush(); }

}  // namespace tolvane::probe
