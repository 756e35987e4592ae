// SPDX-License-Identifier: Apache-2.0
#include "probe/Probe.h"

#include <malloc.h>

#include <cstdio>
#include <set>
#include <string_view>
#include <vector>

namespace tolvane::probe {

std::unique_ptr<Link> Probe::Make(const LinkConfig& config, const std::string& source) const {
    try {
        return std::make_unique<Link>(config.name, config.options);
    } catch (const RuntimeError& e) {
        std::string where = source;
        if (!source.empty() && config.line > 0) where += ":" + std::to_string(config.line);
        if (!where.empty()) where += ": ";
        throw ConfigError(where + "link '" + config.name + "': " + e.Description());
    }
}

void Probe::Run(Link& link) {
    observers_.Attach(link.Name(), link.Logic());
    try {
        link.Start();
    } catch (const RuntimeError& e) { ReportLinkError(e.Handler(), e.Description()); }
    const LinkOptions& o = link.Options();
    std::fprintf(stderr, "tolvane-probe: link '%s' started: %s port %d\n", link.Name().c_str(),
                 o.host.value_or("").c_str(), static_cast<int>(o.port.value_or(0)));
}

void Probe::Stop(Link& link) {
    try {
        link.Stop();
    } catch (const RuntimeError& e) { ReportLinkError(e.Handler(), e.Description()); }
    observers_.Detach(link.Logic());
    std::fprintf(stderr, "tolvane-probe: link '%s' stopped\n", link.Name().c_str());
}

void Probe::Start(const ProbeConfig& config) {
    Apply(config);
}

void Probe::Apply(const ProbeConfig& config) {
    // Every new or changed link is made first, so that one that cannot be
    // set up changes nothing.
    std::map<std::string, std::unique_ptr<Link>> fresh;
    for (const LinkConfig& c : config.links) {
        const auto it = links_.find(c.name);
        if (it != links_.end() && it->second->Options() == c.options) continue;
        fresh[c.name] = Make(c, c.file.empty() ? config.configFile : c.file);
    }
    // Each name of the configuration looked up once: the time taken grows
    // with the number of links, not with its square.
    std::set<std::string_view> named;
    for (const LinkConfig& c : config.links) named.insert(c.name);
    std::vector<std::string> gone;
    for (const auto& [name, link] : links_)
        if (!named.count(name) || fresh.count(name)) gone.push_back(name);
    for (const std::string& name : gone) {
        Stop(*links_[name]);
        links_.erase(name);
    }
    for (const LinkConfig& c : config.links) {
        auto it = fresh.find(c.name);
        if (it == fresh.end()) continue;
        Link& link = *(links_[c.name] = std::move(it->second));
        Run(link);
    }
    // The links that went leave their memory free in the allocator, where the
    // old and the new links lay side by side for a moment: it goes back to
    // the system, so that reload after reload the probe stays at the size of
    // its links.
    if (!gone.empty()) malloc_trim(0);
    std::fflush(stderr);
}

void Probe::StopAll() {
    StopAllKeepingTheLinks();
    stopped_.clear();
}

void Probe::StopAllKeepingTheLinks() {
    for (auto& [name, link] : links_) Stop(*link);
    stopped_.merge(links_);
    links_.clear();
    observers_.Flush();
    std::fflush(stderr);
}

Link* Probe::Find(const std::string& name) const {
    const auto it = links_.find(name);
    return it == links_.end() ? nullptr : it->second.get();
}

}  // namespace tolvane::probe
