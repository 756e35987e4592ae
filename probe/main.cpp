// SPDX-License-Identifier: Apache-2.0
// tolvane-probe: many device links without a display. See --help and the
// manual page tolvane-probe(1).
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <memory>
#include "Version.h"
#include "base/Output.h"
#include "check/Check.h"
#include "events/EventLines.h"
#include "platform/qt/Dispatch.h"
#include "platform/qt/EpollDispatcher.h"
#include "probe/Config.h"
#include "watch/Link.h"

#include "probe/Probe.h"
#include "probe/Reloader.h"
#include "watch/Observers.h"

namespace {

using namespace tolvane::probe;
using tolvane::check::CheckResult;
using tolvane::check::CheckState;
using tolvane::check::RunCheck;
using tolvane::check::Unknown;

// Each link holds a socket, and the toolkit a few descriptors of its own:
// as many as the system lets this process have.
void RaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// SIGHUP, SIGTERM and SIGINT are read by a thread of their own, so that one
// is seen at once however busy the event loop is. What they ask for is done
// in the event loop, between two handlers, never inside a link's handler.
// A stop also ends the links' handlers at once (EndHandlers): what is still
// due in the pass of the loop under way is let go, so that the stop is not
// held back by the ticks and events of thousands of links.
class SignalWatch {
public:
    SignalWatch() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        fd_ = signalfd(-1, &set, SFD_CLOEXEC);
        quit_ = eventfd(0, EFD_CLOEXEC);
    }
    ~SignalWatch() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(quit_, &one, sizeof one);
            thread_.join();
        }
        if (fd_ >= 0) close(fd_);
        if (quit_ >= 0) close(quit_);
    }
    bool Ok() const { return fd_ >= 0 && quit_ >= 0; }
    // Starts watching; serve runs on the event loop's thread after each signal.
    void Watch(std::function<void()> serve) {
        serve_ = std::move(serve);
        thread_ = std::thread([this] { Run(); });
    }
    // What the signals so far ask for; each is taken once.
    bool TakeReload() { return reload_.exchange(false); }
    bool TakeStop() { return stop_.exchange(false); }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {quit_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            signalfd_siginfo info{};
            if (read(fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
            if (info.ssi_signo == SIGHUP) {
                reload_ = true;
            } else {
                tolvane::watch::EndHandlers();
                stop_ = true;
            }
            QMetaObject::invokeMethod(QCoreApplication::instance(), serve_, Qt::QueuedConnection);
        }
    }
    int fd_ = -1;
    int quit_ = -1;
    std::atomic<bool> reload_{false}, stop_{false};
    std::function<void()> serve_;
    std::thread thread_;
};

bool InCheckMode(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--check") return true;
    return false;
}

int Check(const ProbeConfig& config) {
    const LinkConfig& link = config.links.front();
    const CheckResult result = RunCheck(link.name, link.options, config.checkOptions);
    std::printf("%s\n", result.line.c_str());
    std::fflush(stdout);
    return static_cast<int>(result.state);
}

}  // namespace

int main(int argc, char* argv[]) {
    // A reader of the event lines that goes away must not end the probe.
    signal(SIGPIPE, SIG_IGN);
    RaiseFileLimit();
    // A block of 128 KB or more (a scrape's text, a reread's list of links)
    // is mapped on its own and given back whole when freed. Left to itself
    // the allocator raises that bound to the largest block freed so far, and
    // each of the metrics server's threads then keeps its scrape's blocks in
    // a heap of its own for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);

    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool checkMode = InCheckMode(args);
    ProbeConfig config;
    try {
        config = ParseCommandLine(args);
    } catch (const ConfigError& e) {
        if (checkMode) {
            std::printf("%s\n", Unknown(e.what()).line.c_str());
            return static_cast<int>(CheckState::Unknown);
        }
        Complain(e.what());
        return 2;
    }
    if (config.help) {
        std::fputs(HelpText().c_str(), stdout);
        return tolvane::OutputWritten("tolvane-probe");
    }
    if (config.version) {
        std::printf("tolvane-probe %s\n", TOLVANE_VERSION_TEXT);
        return tolvane::OutputWritten("tolvane-probe");
    }

    if (config.validate) {
        for (const std::string& warning : SharedAddressWarnings(config.links)) Complain(warning);
        std::fprintf(stderr, "tolvane-probe: %s: %zu links\n",
                     config.configFile.empty() ? "the command line" : config.configFile.c_str(), config.links.size());
        return 0;
    }

    tolvane::qt::SetErrorReporter(tolvane::watch::ReportLinkError);
    if (config.check) {
        // The check keeps the signals' default: a plugin's runner that
        // ends it early ends it at once.
        QCoreApplication app(argc, argv);
        return Check(config);
    }
    SignalWatch watch;  // before the toolkit starts any thread, so that every thread blocks them
    // The links' sockets and timers on an event loop whose pass costs what
    // is ready, not what is watched; the toolkit's own where it cannot be made.
    try {
        QCoreApplication::setEventDispatcher(new tolvane::qt::EpollDispatcher);
    } catch (const std::exception& e) { Complain(e.what()); }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvane-probe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION_TEXT));

    if (!watch.Ok()) {
        std::perror("tolvane-probe: signalfd");
        return 1;
    }

    std::optional<tolvane::events::EventWriter> out(std::in_place, STDOUT_FILENO);
    std::unique_ptr<tolvane::watch::Observers> watching;
    try {
        tolvane::watch::WatchOptions w;
        if (!config.noEvents) w.events = &*out;
        w.quiet = config.quiet;
        w.metrics = config.metrics;
        w.record = config.record;
        if (config.recordLimitMb > 0) w.recordLimitMb = config.recordLimitMb;
        w.program = "tolvane-probe";
        w.version = TOLVANE_VERSION_TEXT;
        // A recording that pauses or resumes is told on stderr, once per
        // change; the links go on as ever.
        w.recordingChanged = [path = config.record](const tolvane::record::RecorderStatus& status) {
            const std::string text = status.paused ? status.text
                                                   : "Recording resumed: " + path + ": " +
                                                         std::to_string(status.waiting) + " events waiting";
            std::fprintf(stderr, "tolvane-probe: %s\n", text.c_str());
            std::fflush(stderr);
        };
        watching = std::make_unique<tolvane::watch::Observers>(std::move(w));
    } catch (const std::exception& e) {
        Complain(e.what());
        return 2;
    }
    tolvane::watch::Observers& observers = *watching;
    Probe probe(observers);
    probe.SpreadStarts(true);
    try {
        probe.Start(config);
    } catch (const ConfigError& e) {
        Complain(e.what());
        return 2;
    }
    for (const std::string& warning : SharedAddressWarnings(config.links)) Complain(warning);

    // A reload, asked by SIGHUP or POST /-/reload: read off the event loop,
    // applied a few links at a time between its passes; its outcome goes to
    // stderr, to the metrics' reload series and to the HTTP client.
    Reloader reloader(probe, config, observers);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (tolvane::MetricsExporter* metrics = observers.Metrics()) {
        metrics->SetDetail(config.metricsDetail || config.fileMetricsDetail);
        reloader.ServeHttp(*metrics);
        metrics->SetReady(true);
    }

    watch.Watch([&] {
        if (watch.TakeStop()) {
            reloader.Close();
            probe.StopAllKeepingTheLinks();
            QCoreApplication::exit(0);
        } else if (watch.TakeReload()) {
            reloader.Ask("SIGHUP");
        }
    });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [&] { observers.Flush(); });
    const int code = QCoreApplication::exec();
    reloader.Close();
    probe.StopAllKeepingTheLinks();
    // Every link stopped, the recording committed (its runs ended) and the
    // event lines written: the process ends here, and the memory of its
    // links goes back with it at once rather than link by link.
    watching.reset();
    out.reset();
    std::fflush(nullptr);
    _exit(code);
}
