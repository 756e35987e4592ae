// SPDX-License-Identifier: Apache-2.0
#include "probe/Probe.h"

#include <malloc.h>

#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::probe {

// A message of one or more lines on stderr, each line the probe's.
void Complain(const std::string& text) {
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        std::fprintf(stderr, "tolvane-probe: %.*s\n", static_cast<int>(end - from), text.data() + from);
        from = end + 1;
    }
    std::fflush(stderr);
}

// A change under way: the links made so far, and how far it has come.
struct Probe::Change {
    std::shared_ptr<const ProbeConfig> config;
    Changes changes;
    std::vector<std::unique_ptr<Link>> made;  // for changes.make, in its order
    std::size_t stopped = 0, started = 0;
    bool trimmed = false;
};

Probe::Probe(watch::Observers& observers) : observers_(observers), startTimer_(std::make_unique<QTimer>()) {
    startTimer_->setSingleShot(true);
    startTimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(startTimer_.get(), &QTimer::timeout, [this] { TickDue(); });
}

std::chrono::milliseconds Probe::StartOffset(const std::string& name, std::int64_t intervalMs, std::size_t together) {
    // FNV-1a of the name: the same offset at every start of the program.
    std::uint64_t h = 14695981039346656037ull;
    for (const unsigned char c : name) {
        h ^= c;
        h *= 1099511628211ull;
    }
    std::int64_t span = std::clamp<std::int64_t>(intervalMs, 1, 1000);
    const std::int64_t needed = static_cast<std::int64_t>(together) * 1000 / kStartsPerSecond;
    if (needed > span) {
        const std::int64_t interval = std::max<std::int64_t>(1, intervalMs);
        span = (needed + interval - 1) / interval * interval;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(h % static_cast<std::uint64_t>(span)));
}

Probe::~Probe() {
    StopAll();
}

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

void Probe::Run(Link& link, std::size_t together) {
    observers_.Attach(link.Name(), link.Logic());
    const LinkOptions& o = link.Options();
    std::fprintf(stderr, "tolvane-probe: link '%s' started: %s port %d\n", link.Name().c_str(),
                 o.host.value_or("").c_str(), static_cast<int>(o.port.value_or(0)));
    if (!spread_) return Tick(link);
    const auto offset = StartOffset(link.Name(), link.Controls().tmrSendData.Interval(), together);
    if (offset.count() == 0) return Tick(link);
    const auto due = std::chrono::steady_clock::now() + offset;
    const bool sooner = waiting_.empty() || due < waiting_.top().due;
    waiting_.push({due, link.Name(), &link});
    if (sooner) startTimer_->start(static_cast<int>(offset.count()));
}

void Probe::Tick(Link& link) {
    try {
        link.Start();
    } catch (const RuntimeError& e) { ReportLinkError(e.Handler(), e.Description()); }
}

void Probe::TickDue() {
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.top().due <= now) {
        const Waiting w = waiting_.top();
        waiting_.pop();
        // A link stopped (or stopped and made anew) meanwhile is not ticked.
        const auto it = links_.find(w.name);
        if (it != links_.end() && it->second.get() == w.link && !it->second->Running()) Tick(*it->second);
    }
    if (!waiting_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting_.top().due - now);
        startTimer_->start(static_cast<int>(std::max<std::int64_t>(0, left.count())));
    }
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

Changes Probe::Compare(const std::vector<LinkConfig>& running, const std::vector<LinkConfig>& next) {
    // Each name looked up once: the time taken grows with the number of
    // links, not with its square.
    std::unordered_map<std::string_view, const LinkConfig*> now;
    now.reserve(running.size());
    for (const LinkConfig& c : running) now.emplace(c.name, &c);
    Changes changes;
    std::unordered_map<std::string_view, bool> named;  // each name of the next, and whether it changes
    named.reserve(next.size());
    for (std::size_t i = 0; i < next.size(); ++i) {
        const auto it = now.find(next[i].name);
        const bool same = it != now.end() && it->second->options == next[i].options;
        named.emplace(next[i].name, !same);
        if (!same) changes.make.push_back(i);
    }
    for (const LinkConfig& c : running) {
        const auto it = named.find(c.name);
        if (it == named.end() || it->second) changes.stop.emplace_back(c.name);
    }
    std::sort(changes.stop.begin(), changes.stop.end());
    return changes;
}

void Probe::Apply(const ProbeConfig& config) {
    Begin(std::make_shared<const ProbeConfig>(config), Compare(*running_, config.links));
    while (!Step(std::chrono::steady_clock::time_point::max())) {}
}

void Probe::Begin(std::shared_ptr<const ProbeConfig> config, Changes changes) {
    change_ = std::make_unique<Change>();
    change_->config = std::move(config);
    change_->changes = std::move(changes);
    change_->made.reserve(change_->changes.make.size());
}

bool Probe::Step(std::chrono::steady_clock::time_point until) {
    if (!change_) return true;
    Change& c = *change_;
    const std::vector<LinkConfig>& links = c.config->links;
    bool first = true;  // of this pass
    auto more = [&] {
        const bool go = first || std::chrono::steady_clock::now() < until;
        first = false;
        return go;
    };
    // Every new or changed link is made first, so that one that cannot be
    // set up changes nothing.
    while (c.made.size() < c.changes.make.size()) {
        if (!more()) return false;
        const LinkConfig& l = links[c.changes.make[c.made.size()]];
        try {
            c.made.push_back(Make(l, l.file.empty() ? c.config->configFile : l.file));
        } catch (const ConfigError&) {
            change_.reset();
            throw;
        }
    }
    while (c.stopped < c.changes.stop.size()) {
        if (!more()) return false;
        const auto it = links_.find(c.changes.stop[c.stopped++]);
        if (it == links_.end()) continue;
        Stop(*it->second);
        links_.erase(it);
    }
    while (c.started < c.made.size()) {
        if (!more()) return false;
        Link& link = *(links_[c.made[c.started]->Name()] = std::move(c.made[c.started]));
        ++c.started;
        Run(link, c.made.size());
    }
    // The links that went leave their memory free in the allocator, where the
    // old and the new links lay side by side for a moment: it goes back to
    // the system, so that reload after reload the probe stays at the size of
    // its links. It walks the whole heap (a few ms at 10,000 links): in a pass
    // of its own.
    if (!c.changes.stop.empty() && !c.trimmed) {
        if (!first) return false;
        malloc_trim(0);
        c.trimmed = true;
        return false;
    }
    running_ = std::shared_ptr<const std::vector<LinkConfig>>(c.config, &c.config->links);
    change_.reset();
    std::fflush(stderr);
    return true;
}

void Probe::Drop() {
    change_.reset();
}

void Probe::StopAll() {
    StopAllKeepingTheLinks();
    stopped_.clear();
    stoppedRunning_.reset();
}

void Probe::StopAllKeepingTheLinks() {
    change_.reset();
    waiting_ = {};
    startTimer_->stop();
    for (auto& [name, link] : links_) Stop(*link);
    stopped_.merge(links_);
    links_.clear();
    if (!running_->empty()) {
        stoppedRunning_ = std::move(running_);
        running_ = std::make_shared<const std::vector<LinkConfig>>();
    }
    observers_.Flush();
    std::fflush(stderr);
}

Link* Probe::Find(const std::string& name) const {
    const auto it = links_.find(name);
    return it == links_.end() ? nullptr : it->second.get();
}

}  // namespace tolvane::probe
