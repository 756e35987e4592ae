#pragma once
#include <map>
#include <memory>
#include <string>

#include "probe/Config.h"
#include "probe/Link.h"
#include "probe/Observers.h"

// The probe's links, by name: started from a configuration, brought in line
// with a reread one, and stopped.
namespace tolvane::probe {

class Probe {
public:
    explicit Probe(Observers& observers) : observers_(observers) {}
    ~Probe() { StopAll(); }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Makes (loads and sets up) every link of the configuration, then starts
    // them all. A link that cannot be set up raises ConfigError before any
    // link starts.
    void Start(const ProbeConfig& config);
    // Brings the links in line with a reread configuration: links that are
    // gone stop, new ones start, changed ones stop and start anew, and the
    // others are not touched. A link that cannot be set up raises ConfigError
    // and nothing changes.
    void Apply(const ProbeConfig& config);
    // Every link unticks Connect and is detached from the observers.
    void StopAll();

    Link* Find(const std::string& name) const;
    std::size_t Size() const { return links_.size(); }

private:
    std::unique_ptr<Link> Make(const LinkConfig& config, const std::string& source) const;
    void Stop(Link& link);
    void Run(Link& link);

    Observers& observers_;
    std::map<std::string, std::unique_ptr<Link>> links_;
};

}  // namespace tolvane::probe
