// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/Metrics.h"
#include "probe/Config.h"
#include "probe/Probe.h"
#include "watch/Observers.h"

// The probe's reloads, asked by SIGHUP or POST /-/reload, done without
// holding up the links that they leave alone: the configuration is read,
// parsed and set against the running links on a thread of its own; the
// difference is then applied on the event loop a few links at a time, each
// step a short one between two passes of the loop. A reload asked while
// another is under way is done once more after it, for everyone who asked
// meanwhile. Its outcome goes to stderr, to the metrics' reload series and to
// whoever asked.
namespace tolvane::probe {

class Reloader {
public:
    // Reads a configuration file into a configuration (ReadConfigFile); on
    // the reading thread.
    using Read = std::function<void(const std::string& path, ProbeConfig& config)>;
    using Reply = std::function<void(const ReloadOutcome&)>;

    // config is what the probe was started with; each reload that is taken
    // updates what the file says in it (its links are then the probe's:
    // Probe::Running()). On the thread of the event loop.
    Reloader(Probe& probe, ProbeConfig& config, watch::Observers& observers, Read read = ReadConfigFile);
    ~Reloader();
    Reloader(const Reloader&) = delete;
    Reloader& operator=(const Reloader&) = delete;

    // Asks for a reload, on the loop's thread; asker names it in the messages
    // ("SIGHUP"), and reply, if any, is called with its outcome on the loop's
    // thread.
    void Ask(const std::string& asker, Reply reply = {});
    // POST /-/reload on the metrics' server: asked on the loop, answered
    // with the outcome once the reload is done.
    void ServeHttp(MetricsExporter& metrics);
    // Whether a reload is under way, and how many asks wait for an outcome.
    bool Busy() const { return busy_; }
    std::size_t Waiting() const { return replies_.size() + againReplies_.size(); }
    // For a stop: the reload under way is given up, every reply waiting is
    // answered "no reload: the probe is stopping", and nothing more is done.
    void Close();

    // The most time one step of a reload takes on the loop, in ms.
    static constexpr int kStepMs = 2;

private:
    struct Posting;
    void Begin();
    void StartReading(std::shared_ptr<ProbeConfig> fresh);
    void Taken(std::shared_ptr<const ProbeConfig> fresh, Changes changes, std::vector<std::string> warnings,
               std::string error);
    void Step();
    void Finish(ReloadOutcome outcome);
    void Later(std::function<void()> work);

    Probe& probe_;
    ProbeConfig& config_;
    watch::Observers& observers_;
    Reloader::Read read_;
    std::shared_ptr<Posting> posting_;
    bool busy_ = false, closed_ = false;
    // The reload under way: who asked first, who waits for it, and what the
    // reread found; and those who asked while it was under way.
    std::string asker_;
    std::vector<Reply> replies_;
    std::shared_ptr<const ProbeConfig> fresh_;
    std::shared_ptr<const std::vector<LinkConfig>> before_;
    std::vector<std::string> warnings_;
    bool again_ = false;
    std::string againAsker_;
    std::vector<Reply> againReplies_;
};

}  // namespace tolvane::probe
