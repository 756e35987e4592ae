// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <map>
#include <memory>
#include <string>

#include "probe/Config.h"
#include "watch/Link.h"
#include "watch/Observers.h"

// The probe's links, by name: started from a configuration, brought in line
// with a reread one, and stopped.
namespace tolvane::probe {

using watch::Link;
using watch::ReportLinkError;

class Probe {
public:
    explicit Probe(watch::Observers& observers) : observers_(observers) {}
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
    // The same at the program's end, the stopped links kept: a process that
    // ends next lets their memory go with it rather than link by link (a
    // third of a second at 10,000 links).
    void StopAllKeepingTheLinks();

    watch::Link* Find(const std::string& name) const;
    std::size_t Size() const { return links_.size(); }

private:
    std::unique_ptr<watch::Link> Make(const LinkConfig& config, const std::string& source) const;
    void Stop(watch::Link& link);
    void Run(watch::Link& link);

    watch::Observers& observers_;
    std::map<std::string, std::unique_ptr<watch::Link>> links_;
    std::map<std::string, std::unique_ptr<watch::Link>> stopped_;
};

}  // namespace tolvane::probe
