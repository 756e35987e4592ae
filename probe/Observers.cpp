#include "probe/Observers.h"

namespace tolvane::probe {

Observers::Observers(const ProbeConfig& config, EventWriter& o)
    : out(o), events(!config.noEvents), quiet(config.quiet) {
    if (!config.metrics.empty()) {
        // The metrics exporter, serving config.metrics.
    }
    if (!config.record.empty()) {
        // The recorder, writing config.record (within config.recordLimitMb when given).
    }
}

Observers::~Observers() { Flush(); }

void Observers::AttachLink(Link& link) {
    if (events) {
        auto lines = std::make_unique<EventLines>(link.Name(), out, quiet);
        link.Logic().AddObserver(lines.get());
        eventLines[&link] = std::move(lines);
    }
}

void Observers::DetachLink(Link& link) {
    if (const auto it = eventLines.find(&link); it != eventLines.end()) {
        link.Logic().RemoveObserver(it->second.get());
        eventLines.erase(it);
    }
}

void Observers::Flush() { out.Flush(); }

}  // namespace tolvane::probe
