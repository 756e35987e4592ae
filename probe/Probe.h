// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "probe/Config.h"
#include "watch/Link.h"
#include "watch/Observers.h"

class QTimer;

// The probe's links, by name: started from a configuration, brought in line
// with a reread one, and stopped.
namespace tolvane::probe {

using watch::Link;
using watch::ReportLinkError;

// What a reread configuration changes against the links that run: found
// on any thread, in time that grows with the number of links.
struct Changes {
    std::vector<std::size_t> make;  // the links of the configuration that are new or changed, in its order
    std::vector<std::string> stop;  // the running links that are gone or changed, by name
};

// A message of one or more lines on stderr, each line the probe's, flushed.
void Complain(const std::string& text);

class Probe {
public:
    explicit Probe(watch::Observers& observers);
    ~Probe();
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
    // Every link unticks Connect and is detached from the observers (a change
    // under way is given up first).
    void StopAll();
    // The same at the program's end, the stopped links kept: a process that
    // ends next lets their memory go with it rather than link by link (a
    // third of a second at 10,000 links).
    void StopAllKeepingTheLinks();

    // The same as Apply, a few links at a time, so that the links left alone
    // run on between the steps: Begin takes the configuration and what it
    // changes (Compare against Running()); then each Step does what it can
    // until the time given (at least one link's making, stop or start, or
    // the memory of the links that went given back, in a step of its own)
    // and returns true once the change is whole. A link that cannot be set up
    // raises ConfigError from a Step before any link is stopped or started,
    // and nothing changes. Drop gives a change under way up where it is.
    void Begin(std::shared_ptr<const ProbeConfig> config, Changes changes);
    bool Step(std::chrono::steady_clock::time_point until);
    bool Changing() const { return change_ != nullptr; }
    void Drop();

    // The configuration of every link that runs, as last applied; it is
    // never changed, only replaced, so another thread may read it.
    std::shared_ptr<const std::vector<LinkConfig>> Running() const { return running_; }
    static Changes Compare(const std::vector<LinkConfig>& running, const std::vector<LinkConfig>& next);

    watch::Link* Find(const std::string& name) const;
    std::size_t Size() const { return links_.size(); }

    // Spread: each link's Connect is ticked at an offset of its own within
    // its first interval (at most a second), found from its name, so that
    // many links started at once do not send in one burst every interval
    // ever after. Where that would make more than kStartsPerSecond starts a
    // second (`together` links started at once), the offsets span as many
    // whole intervals as it takes, so that each link keeps its own place
    // within the interval: a loop kept busy by the starts' connections would
    // start the links that fall due meanwhile together, and their sends
    // would stay together after. Off, every link is ticked as it starts.
    void SpreadStarts(bool spread) { spread_ = spread; }
    static constexpr std::int64_t kStartsPerSecond = 2500;
    static std::chrono::milliseconds StartOffset(const std::string& name, std::int64_t intervalMs,
                                                 std::size_t together = 1);
    // The links whose Connect is still to be ticked.
    std::size_t StartsWaiting() const { return waiting_.size(); }

private:
    struct Change;
    std::unique_ptr<watch::Link> Make(const LinkConfig& config, const std::string& source) const;
    void Stop(watch::Link& link);
    void Run(watch::Link& link, std::size_t together);
    void Tick(watch::Link& link);
    void TickDue();

    watch::Observers& observers_;
    std::map<std::string, std::unique_ptr<watch::Link>> links_;
    std::shared_ptr<const std::vector<LinkConfig>> running_ = std::make_shared<const std::vector<LinkConfig>>();
    std::unique_ptr<Change> change_;
    std::map<std::string, std::unique_ptr<watch::Link>> stopped_;
    std::shared_ptr<const std::vector<LinkConfig>> stoppedRunning_;  // kept with stopped_

    // A link waiting for its Connect, known by its name and checked to be
    // the same link when its time comes.
    struct Waiting {
        std::chrono::steady_clock::time_point due;
        std::string name;
        const watch::Link* link;
        bool operator>(const Waiting& o) const { return due > o.due; }
    };
    bool spread_ = false;
    std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting_;
    std::unique_ptr<QTimer> startTimer_;
};

}  // namespace tolvane::probe
