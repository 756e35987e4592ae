// SPDX-License-Identifier: Apache-2.0
#include "probe/Reloader.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolvane::probe {
namespace {

// The configuration without its links: what a reread starts from.
ProbeConfig WithoutLinks(ProbeConfig& config) {
    std::vector<LinkConfig> links = std::move(config.links);
    ProbeConfig base = config;
    config.links = std::move(links);
    return base;
}

}  // namespace

// Work handed to the event loop, from any thread, for as long as the
// reloader is open: a reading thread that ends after the reloader closed
// hands nothing over.
struct Reloader::Posting {
    std::mutex mutex;
    bool open = true;

    bool Open() {
        std::lock_guard lock(mutex);
        return open;
    }
    bool Post(const std::shared_ptr<Posting>& self, std::function<void()> work) {
        std::lock_guard lock(mutex);
        if (!open) return false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, work = std::move(work)] {
                if (self->Open()) work();
            },
            Qt::QueuedConnection);
        return true;
    }
};

const ReloadOutcome kStopping{false, "no reload: the probe is stopping"};

Reloader::Reloader(Probe& probe, ProbeConfig& config, watch::Observers& observers, Reloader::Read read)
    : probe_(probe),
      config_(config),
      observers_(observers),
      read_(std::move(read)),
      posting_(std::make_shared<Posting>()) {}

Reloader::~Reloader() {
    Close();
}

void Reloader::Later(std::function<void()> work) {
    posting_->Post(posting_, std::move(work));
}

void Reloader::Ask(const std::string& asker, Reply reply) {
    if (closed_) {
        if (reply) reply(kStopping);
        return;
    }
    if (busy_) {
        // What was read is already on its way: what this ask wants is read afresh after it.
        if (!again_) againAsker_ = asker;
        again_ = true;
        if (reply) againReplies_.push_back(std::move(reply));
        return;
    }
    asker_ = asker;
    if (reply) replies_.push_back(std::move(reply));
    Begin();
}

void Reloader::ServeHttp(MetricsExporter& metrics) {
    // On a server's thread: the ask goes to the loop, and so does the answer's way back.
    metrics.OnReload([this, posting = posting_](MetricsExporter::ReloadReply reply) {
        if (!posting->Post(posting, [this, reply] { Ask("POST /-/reload", reply); })) reply(kStopping);
    });
}

void Reloader::Begin() {
    busy_ = true;
    if (config_.configFile.empty()) {
        ReloadOutcome outcome{false, "no configuration file to reread"};
        std::fprintf(stderr, "tolvane-probe: %s: %s\n", asker_.c_str(), outcome.text.c_str());
        Finish(std::move(outcome));
        return;
    }
    // The reading thread works on copies of its own and on the running links'
    // configuration, which is never changed, only replaced. It is not waited
    // for: a stop while it reads ends the probe at once.
    auto fresh = std::make_shared<ProbeConfig>(WithoutLinks(config_));
    try {
        StartReading(std::move(fresh));
    } catch (const std::system_error& e) {
        const std::string text = config_.configFile + ": cannot be reread now: " + e.what();
        Complain(text + "\n" + asker_ + ": the links run on unchanged");
        Finish({false, text + "\nthe links run on unchanged"});
    }
}

void Reloader::StartReading(std::shared_ptr<ProbeConfig> fresh) {
    std::thread([fresh, running = probe_.Running(), read = read_, posting = posting_, this]() mutable {
        std::string error;
        Changes changes;
        std::vector<std::string> warnings;
        try {
            read(fresh->configFile, *fresh);
            changes = Probe::Compare(*running, fresh->links);
            warnings = SharedAddressWarnings(fresh->links, running.get());
        } catch (const ConfigError& e) { error = e.what(); } catch (const std::exception& e) {
            error = fresh->configFile + ": cannot be read: " + e.what();
        }
        running.reset();
        posting->Post(posting,
                      [this, fresh = std::shared_ptr<const ProbeConfig>(std::move(fresh)), changes = std::move(changes),
                       warnings = std::move(warnings), error = std::move(error)]() mutable {
                          Taken(std::move(fresh), std::move(changes), std::move(warnings), std::move(error));
                      });
    }).detach();
}

void Reloader::Taken(std::shared_ptr<const ProbeConfig> fresh, Changes changes, std::vector<std::string> warnings,
                     std::string error) {
    if (!error.empty()) {
        Complain(error + "\n" + asker_ + ": the links run on unchanged");
        Finish({false, error + "\nthe links run on unchanged"});
        return;
    }
    fresh_ = fresh;
    before_ = probe_.Running();
    warnings_ = std::move(warnings);
    probe_.Begin(std::move(fresh), std::move(changes));
    Step();
}

void Reloader::Step() {
    try {
        if (!probe_.Step(std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs))) {
            Later([this] { Step(); });
            return;
        }
    } catch (const ConfigError& e) {
        fresh_.reset();
        before_.reset();
        Complain(std::string(e.what()) + "\n" + asker_ + ": the links run on unchanged");
        Finish({false, std::string(e.what()) + "\nthe links run on unchanged"});
        return;
    }
    for (const std::string& warning : warnings_) Complain(warning);
    const ProbeConfig& fresh = *fresh_;
    if (fresh.fileMetrics != config_.fileMetrics || fresh.fileRecord != config_.fileRecord ||
        fresh.fileRecordLimitMb != config_.fileRecordLimitMb)
        std::fprintf(stderr,
                     "tolvane-probe: %s: a change of metrics, record or record_limit_mb takes effect at the next "
                     "start\n",
                     config_.configFile.c_str());
    config_.fileMetrics = fresh.fileMetrics;
    config_.fileRecord = fresh.fileRecord;
    config_.fileRecordLimitMb = fresh.fileRecordLimitMb;
    config_.fileMetricsDetail = fresh.fileMetricsDetail;
    // The links are the probe's (Running()): the configuration's own copy
    // and the links' configuration before the reload go, freed off the loop.
    try {
        std::thread([links = std::move(config_.links), before = std::move(before_)] {}).detach();
    } catch (const std::system_error&) {}  // freed here, then
    config_.links.clear();
    before_.reset();
    fresh_.reset();
    if (observers_.Metrics()) observers_.Metrics()->SetDetail(config_.metricsDetail || config_.fileMetricsDetail);
    ReloadOutcome outcome{true, config_.configFile + " reread: " + std::to_string(probe_.Size()) + " links"};
    std::fprintf(stderr, "tolvane-probe: %s\n", outcome.text.c_str());
    Finish(std::move(outcome));
}

void Reloader::Finish(ReloadOutcome outcome) {
    if (!config_.configFile.empty() && observers_.Metrics()) observers_.Metrics()->ReloadDone(outcome.ok);
    std::fflush(stderr);
    busy_ = false;
    std::vector<Reply> replies = std::move(replies_);
    replies_.clear();
    for (const Reply& reply : replies) reply(outcome);
    if (again_ && !closed_) {
        again_ = false;
        asker_ = std::move(againAsker_);
        replies_ = std::move(againReplies_);
        againReplies_.clear();
        // In a pass of its own, so that the links run between the two.
        busy_ = true;
        Later([this] { Begin(); });
    }
}

void Reloader::Close() {
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard lock(posting_->mutex);
        posting_->open = false;
    }
    if (probe_.Changing()) probe_.Drop();
    fresh_.reset();
    before_.reset();
    busy_ = again_ = false;
    std::vector<Reply> replies = std::move(replies_);
    for (Reply& r : againReplies_) replies.push_back(std::move(r));
    replies_.clear();
    againReplies_.clear();
    for (const Reply& reply : replies) reply(kStopping);
}

}  // namespace tolvane::probe
