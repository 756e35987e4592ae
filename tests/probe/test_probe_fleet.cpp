// SPDX-License-Identifier: Apache-2.0
// The probe at fleet scale: thousands of links failing at once, a reader of
// stdout that stalls, lists that would grow, reloads and stops of many links.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/DevSim.h"
#include "../metrics/HttpGet.h"
#include "ProbeSupport.h"
#include "events/EventLines.h"
#include "platform/headless/HeadlessControls.h"
#include "platform/qt/QtRuntime.h"
#include "platform/qt/SharedTimers.h"
#include "probe/Probe.h"
#include "watch/Link.h"

using testsupport::WaitUntil;
using namespace tolvane;

namespace {

// A port on 127.0.0.1 that is bound and not listened on: every attempt to
// connect to it is refused at once, and no one else takes it while it lives.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// As many descriptors as the system lets this process have; how many that is.
rlim_t RaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// The links, as a configuration file: n links named l0, l1, ... to one port.
QByteArray Links(int n, int port, const char* extra = "") {
    QByteArray text;
    for (int i = 0; i < n; ++i)
        text += QString("[[link]]\nname = \"l%1\"\nhost = \"127.0.0.1\"\nport = %2\n%3")
                    .arg(i)
                    .arg(port)
                    .arg(extra)
                    .toUtf8();
    return text;
}

// How many links this machine lets a test run: wanted, or fewer where the
// descriptors are fewer (each link holds one while it tries).
int LinksThisMachineAllows(int wanted) {
    const rlim_t files = RaiseFileLimit();
    return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(wanted), files > 200 ? files - 200 : 0));
}

}  // namespace

// Thousands of links in this process refused at once: each one's forced
// reconnect runs no other link's handler inside its own.
TEST(ProbeFleet, RefusedLinksNeverRunInsideEachOther) {
    const int n = LinksThisMachineAllows(2000);
    ASSERT_GE(n, 1000) << "too few descriptors for the test";
    ClosedPort closed;
    std::vector<std::unique_ptr<watch::Link>> links;
    for (int i = 0; i < n; ++i) {
        LinkOptions o;
        TakeLinkOption(o, "--host", "127.0.0.1");
        TakeLinkOption(o, "--port", std::to_string(closed.Port()));
        links.push_back(std::make_unique<watch::Link>("l" + std::to_string(i), o));
    }
    for (auto& link : links) link->Start();
    // Each link is refused about once a second: three rounds of it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& link : links)
                if (link->Logic().State().intWinsockErrorCount < 3) return false;
            return true;
        },
        60000));
    EXPECT_EQ(watch::DeepestHandlerNesting(), 1) << "a link's handler ran inside another's";
    for (auto& link : links) link->Stop();
}

// A probe of thousands of links refused at once ends within a second of
// SIGTERM, however many of them fail in the same pass of its event loop.
TEST(ProbeFleet, SigtermEndsThousandsOfRefusedLinksAtOnce) {
    const int n = LinksThisMachineAllows(10000);
    ASSERT_GE(n, 2000) << "too few descriptors for the test";
    ClosedPort closed;
    QTemporaryDir dir;
    const QString path = WriteFile(dir, "probe.toml", Links(n, closed.Port()));
    ProbeProcess probe({"--config", path, "--quiet"});
    // Every link started and refused a few times over.
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"list=WinsockError"}) >= 3 * n; }, 60000));
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    probe.Signal(SIGTERM);
    ASSERT_EQ(probe.Finish(30000), 0);
    // A second is the promise; the bound is wide for a loaded machine, and far
    // below the many seconds a probe takes whose links run inside each other.
    EXPECT_LT(sinceSignal.elapsed(), 3000) << n << " links";
    EXPECT_EQ(probe.Err().count("stopped\n"), n);
}

// A reader that stops reading never holds the writer up: the lines are handed
// over without waiting, the oldest waiting ones go past the bound, and what
// goes is counted exactly: every line is either written, in order, or counted.
TEST(ProbeEventWriter, AReaderThatStopsReadingNeverHoldsTheWriterUp) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string pad(100, 'x');
    const int n = static_cast<int>(2 * events::EventWriter::kQueueBytes / (pad.size() + 8));
    auto writer = std::make_unique<events::EventWriter>(fds[1], "test");
    std::atomic<bool> handedOver{false};
    std::thread monitor([&] {
        for (int i = 0; i < n; ++i) {
            writer->Line(std::to_string(i) + " " + pad);
            if (i % 100 == 99) writer->Flush();
        }
        writer->Flush();
        handedOver = true;
    });
    const bool done = WaitUntil([&] { return handedOver.load(); }, 30000);
    // Read everything, also to let a writer that blocked go on.
    std::vector<int> read;
    std::thread reader([&] {
        std::string pending;
        char buffer[65536];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                read.push_back(std::stoi(pending.substr(0, end)));
        }
    });
    monitor.join();
    EXPECT_TRUE(done) << "the writer waited for the reader";
    const std::uint64_t dropped = writer->Dropped();
    writer.reset();  // writes what waits
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(read.size() + dropped, static_cast<std::size_t>(n)) << "each line written or counted";
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.back(), n - 1) << "the newest lines stay";
    EXPECT_TRUE(std::is_sorted(read.begin(), read.end()) && std::adjacent_find(read.begin(), read.end()) == read.end())
        << "in order, each once";
    EXPECT_GE(events::EventLinesDroppedTotal(), dropped);
}

// Lines that come often gather for a pause of the writer: lines handed over
// while it writes or pauses still go out after it, in order, with no further
// Flush (the writer is woken only while it waits for lines).
TEST(ProbeEventWriter, LinesHandedOverDuringAPauseGoOutWithoutAnotherFlush) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex mutex;
    std::string seen;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
            const std::lock_guard lock(mutex);
            seen.append(buffer, static_cast<std::size_t>(got));
        }
    });
    const auto seenNow = [&] {
        const std::lock_guard lock(mutex);
        return seen;
    };
    auto writer = std::make_unique<events::EventWriter>(fds[1], "test");
    std::string expected;
    // The first line wakes the writer; the second comes while it writes the
    // first or pauses after it; the third and fourth once the second is out,
    // while it pauses again.
    for (int i = 0; i < 4; ++i) {
        const std::string line = "line " + std::to_string(i);
        writer->Line(line);
        writer->Flush();
        expected += line + "\n";
        if (i == 1) {
            ASSERT_TRUE(WaitUntil([&] { return seenNow().ends_with(line + "\n"); }, 10000));
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return seenNow() == expected; }, 10000)) << seenNow();
    writer.reset();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(seen, expected);
}

// A probe whose stdout nobody reads keeps polling at its rate, serves the
// count of dropped lines on /metrics, tells stderr, and ends at once on SIGTERM.
TEST(ProbeRun, AStdoutNobodyReadsStopsNothing) {
    DevSim sim({"--answer", "echo", "--many"});
    ASSERT_TRUE(sim.Started());
    const quint16 metricsPort = testsupport::FreePortBelowEphemeralRange();
    ASSERT_NE(metricsPort, 0);
    QTemporaryDir dir;
    // Long requests, echoed: long lines, so that the bound is passed soon.
    const QByteArray extra = "interval_ms = 2\ntimeout_ms = 1000\nrequest = \"" + QByteArray(1000, 'r') + "\"\n";
    const QString path = WriteFile(
        dir, "probe.toml",
        "metrics = \"127.0.0.1:" + QByteArray::number(metricsPort) + "\"\n" + Links(10, sim.Port(), extra.constData()));
    QProcess stalled, probe;
    testsupport::EndsWithTheTest(stalled);
    stalled.start("sleep", {"600"});  // reads nothing
    ASSERT_TRUE(stalled.waitForStarted(5000));
    probe.setStandardOutputProcess(&stalled);
    testsupport::EndsWithTheTest(probe);
    probe.start(QStringLiteral(TOLVANE_PROBE_PATH), {"--config", path});
    ASSERT_TRUE(probe.waitForStarted(5000));
    QByteArray err;
    const auto saidDropping = [&] {
        err += probe.readAllStandardError();
        return err.contains("event lines dropped");
    };
    ASSERT_TRUE(WaitUntil(saidDropping, 60000)) << err.toStdString();
    // Polling goes on at its pace: 10 links at 2 ms make 5,000 requests a
    // second; a tenth of that over a second is far from stalled.
    const int before = sim.Count("request");
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("request") >= before + 500; }, 1000 * 10))
        << "the links stalled behind stdout";
    const double scraped = [&] {
        const test::HttpReply r = test::HttpGet(metricsPort, "/metrics");
        const std::size_t at = r.body.find("\ntolvane_event_lines_dropped_total ");
        return at == std::string::npos ? -1.0 : std::stod(r.body.substr(at + 35));
    }();
    EXPECT_GT(scraped, 0) << "the count is served";
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
    ASSERT_TRUE(probe.waitForFinished(10000));
    EXPECT_LT(sinceSignal.elapsed(), 3000) << "a second is the promise; the bound is wide for a loaded machine";
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
    stalled.kill();
    stalled.waitForFinished(5000);
}

// Bringing many links in line with a configuration takes time in proportion
// to the links: a reread that changes nothing, and one that changes a few,
// each take a small part of what making the links took.
TEST(ProbeFleet, AReloadTakesTimeInProportionToTheLinks) {
    const int n = LinksThisMachineAllows(10000);
    ASSERT_GE(n, 2000) << "too few descriptors for the test";
    ClosedPort closed;
    probe::ProbeConfig config;
    for (int i = 0; i < n; ++i) {
        probe::LinkConfig c;
        c.name = "l" + std::to_string(i);
        TakeLinkOption(c.options, "--host", "127.0.0.1");
        TakeLinkOption(c.options, "--port", std::to_string(closed.Port()));
        c.options.name = c.name;
        config.links.push_back(std::move(c));
    }
    watch::Observers observers{watch::WatchOptions{}};
    probe::Probe probe(observers);
    QElapsedTimer clock;
    clock.start();
    probe.Start(config);
    const qint64 startMs = clock.restart();
    probe.Apply(config);
    const qint64 unchangedMs = clock.restart();
    for (int i = 0; i < n; i += n / 100) TakeLinkOption(config.links[i].options, "--interval", "400");
    probe.Apply(config);
    const qint64 changedMs = clock.restart();
    ASSERT_EQ(probe.Size(), static_cast<std::size_t>(n));
    probe.StopAll();
    const qint64 stopMs = clock.elapsed();
    // The reread touches each link once; making them all does much more for
    // each. A search whose cost grows with the square of the links takes
    // longer than the making at this scale.
    EXPECT_LT(unchangedMs, startMs / 4 + 20) << "start " << startMs << " ms";
    EXPECT_LT(changedMs, startMs / 4 + 20) << "start " << startMs << " ms";
    EXPECT_LT(stopMs, startMs * 2 + 20) << "start " << startMs << " ms";
    std::printf("%d links: start %lld ms, unchanged reread %lld ms, 1 %% changed %lld ms, stop %lld ms\n", n,
                static_cast<long long>(startMs), static_cast<long long>(unchangedMs), static_cast<long long>(changedMs),
                static_cast<long long>(stopMs));
}

// Links started together tick Connect each at an offset of its own within
// its first interval (at most a second), the same for the same name: their
// sends do not come in one burst every interval after. So many that they
// would make more than 2,500 starts a second spread over whole intervals.
TEST(ProbeFleet, LinksStartedTogetherConnectSpreadOverTheirFirstInterval) {
    const struct {
        std::int64_t intervalMs;
        std::size_t together;
        std::int64_t span;
    } spans[] = {
        {1, 1, 1},          {10, 1, 10},         {500, 1, 500},      {1000, 1, 1000},       {30000, 1, 1000},
        {1000, 2500, 1000}, {1000, 10000, 4000}, {100, 10000, 4000}, {30000, 10000, 30000}, {1500, 10000, 4500}};
    for (const auto& c : spans) {
        SCOPED_TRACE(std::to_string(c.intervalMs) + " ms, " + std::to_string(c.together) + " together");
        std::vector<int> tenths(10);
        for (int i = 0; i < 1000; ++i) {
            const std::string name = "link" + std::to_string(i);
            const auto offset = probe::Probe::StartOffset(name, c.intervalMs, c.together).count();
            ASSERT_GE(offset, 0);
            ASSERT_LT(offset, c.span);
            EXPECT_EQ(offset, probe::Probe::StartOffset(name, c.intervalMs, c.together).count());
            ++tenths[static_cast<std::size_t>(offset * 10 / c.span)];
        }
        // Spread over the span, not bunched (one span of 1 ms is all one tenth).
        if (c.span >= 10) {
            for (int n : tenths) EXPECT_GT(n, 50);
        }
    }

    ClosedPort closed;
    probe::ProbeConfig config;
    for (int i = 0; i < 40; ++i) {
        probe::LinkConfig c;
        c.name = "s" + std::to_string(i);
        TakeLinkOption(c.options, "--host", "127.0.0.1");
        TakeLinkOption(c.options, "--port", std::to_string(closed.Port()));
        TakeLinkOption(c.options, "--interval", "1000");
        c.options.name = c.name;
        config.links.push_back(std::move(c));
    }
    std::size_t later = 0;
    for (const auto& c : config.links) later += probe::Probe::StartOffset(c.name, 1000).count() > 0;
    watch::Observers observers{watch::WatchOptions{}};
    probe::Probe probe(observers);
    probe.SpreadStarts(true);
    probe.Start(config);
    EXPECT_EQ(probe.StartsWaiting(), later);
    for (const auto& c : config.links)
        EXPECT_EQ(probe.Find(c.name)->Running(), probe::Probe::StartOffset(c.name, 1000).count() == 0) << c.name;
    // A link gone before its time is never ticked; the others all are.
    config.links.resize(20);
    probe.Apply(config);
    ASSERT_TRUE(WaitUntil([&] { return probe.StartsWaiting() == 0; }, 10000));
    EXPECT_EQ(probe.Size(), 20u);
    for (const auto& c : config.links) EXPECT_TRUE(probe.Find(c.name)->Running()) << c.name;
    probe.StopAll();
}

namespace {

// The resident memory of a process, in kB; 0 when it cannot be read.
long ResidentKb(qint64 pid) {
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
    return 0;
}

}  // namespace

// A list keeps whole entries when its oldest lines go, at the window's bounds
// and at the probe's small ones: it never begins inside an entry.
TEST(ProbeLists, OnlyWholeEntriesGo) {
    const struct {
        const char* name;
        std::size_t lines, text, block;  // 0: the window's bounds
        int entries;
    } cases[] = {
        {"the window's bounds", 0, 0, 0, 400'001},
        {"small bounds", 16, 1024, 512, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = c.lines ? std::make_unique<headless::ListBox>(c.lines, c.text, c.block)
                            : std::make_unique<headless::ListBox>();
        LineNote first{"14:05:09.123", "", "SendData_Timer: Out of buffer space"};
        LineNote more = first;
        more.continuation = true;
        for (int i = 0; i < c.entries; ++i) {
            list->AddItem(std::to_string(i) + ":20/12/2026 14:05:09", first);
            list->AddItem("  SendData_Timer", more);
            list->AddItem("  Out of buffer space", more);
        }
        ASSERT_GT(list->ListCount(), 2);
        EXPECT_EQ(list->ListCount() % 3, 0) << "whole entries";
        EXPECT_NE(list->List(0).find(":20/12/2026"), std::string::npos) << list->List(0);
        EXPECT_FALSE(list->Note(0).continuation);
        EXPECT_TRUE(list->Note(1).continuation) << "the mark reads back";
        EXPECT_EQ(list->List(list->ListCount() - 3), std::to_string(c.entries - 1) + ":20/12/2026 14:05:09");
    }
}

// A link whose every reply is a value fault, at 10 ms, adds two lines to its
// lists a reply: the probe's memory stays where it was once the links run.
TEST(ProbeFleet, AValueFaultOnEveryReplyKeepsTheMemoryFlat) {
    DevSim sim({"--answer", "fixed:99.00", "--many", "--quiet"});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir;
    const int n = 50;
    const QString path = WriteFile(
        dir, "probe.toml", Links(n, sim.Port(), "interval_ms = 10\ntimeout_ms = 1000\ntarget = 50\ntolerance = 1\n"));
    ProbeProcess probe({"--config", path, "--no-events"});
    const qint64 pid = probe.Process().processId();
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().count("started") == n; }, 10000));
    // Once running, each link's record fills for a few seconds: 5,000 faults
    // a second in all.
    testsupport::Spin(3000);
    const long settled = ResidentKb(pid);
    ASSERT_GT(settled, 0);
    testsupport::Spin(12000);
    const long later = ResidentKb(pid);
    // Lists bounded only far away grow by about 14 kB a link a second here,
    // 8 MB over these 12 s.
    EXPECT_LT(later - settled, 2048) << settled << " kB, then " << later << " kB";
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Finish(10000), 0);
}

// Reload after reload of links that all change, the probe stays at the size
// of a fresh start.
TEST(ProbeFleet, ReloadsDoNotGrowTheProbe) {
    DevSim sim({"--answer", "fixed:99.00", "--many", "--quiet"});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir;
    const int n = 200, reloads = 100;
    auto config = [&](int interval) {
        return Links(
            n, sim.Port(),
            QString("interval_ms = %1\ntimeout_ms = 1000\ntarget = 50\ntolerance = 1\n").arg(interval).toUtf8());
    };
    const QString path = WriteFile(dir, "probe.toml", config(100));
    ProbeProcess probe({"--config", path, "--no-events"});
    const qint64 pid = probe.Process().processId();
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().count("started") == n; }, 10000));
    testsupport::Spin(2000);
    const long fresh = ResidentKb(pid);
    ASSERT_GT(fresh, 0);
    for (int r = 1; r <= reloads; ++r) {
        const QString next = WriteFile(dir, "next.toml", config(100 + r % 2 + 1));
        ::rename(next.toUtf8().constData(), path.toUtf8().constData());
        probe.Signal(SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return probe.Err().count("reread") == r; }, 10000)) << r;
    }
    testsupport::Spin(1000);
    const long after = ResidentKb(pid);
    EXPECT_LT(after, fresh + fresh / 10) << "fresh " << fresh << " kB, after " << reloads << " reloads " << after
                                         << " kB";
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Finish(10000), 0);
}

// The links' shared timers keep the platform's rules, many at once: each
// ticks on its schedule from its start and never before it is due; a stop
// drops the tick that waits; a timer destroyed in another's handler never
// ticks again; and the heap holds only the running ones.
TEST(ProbeTimers, ManySharedTimersKeepTheirSchedules) {
    struct Counted {
        std::unique_ptr<qt::QtTimer> timer;
        std::vector<qint64> ticks;  // ms since the start
    };
    QElapsedTimer clock;
    const int n = 300;
    std::vector<Counted> timers(n);
    clock.start();
    for (int i = 0; i < n; ++i) {
        timers[i].timer = std::make_unique<qt::QtTimer>(10 + i % 7, qt::PeriodicTicker::Timer::Shared);
        timers[i].timer->OnTimer({"tick", [&, i] {
                                      timers[i].ticks.push_back(clock.elapsed());
                                      // The last timer's third tick ends the one before it.
                                      if (i == n - 1 && timers[i].ticks.size() == 3) timers[n - 2].timer.reset();
                                  }});
        timers[i].timer->Enabled(true);
    }
    const qint64 started = clock.elapsed();
    ASSERT_TRUE(WaitUntil([&] { return timers[0].ticks.size() >= 20; }, 10000));
    // Every third stops; the rest run on.
    for (int i = 0; i < n; i += 3) timers[i].timer->Enabled(false);
    const auto stoppedAt = [&](int i) { return timers[i].ticks.size(); };
    std::vector<std::size_t> atStop(n);
    for (int i = 0; i < n; i += 3) atStop[i] = stoppedAt(i);
    qt::SharedTimers& shared = qt::SharedTimers::Join();
    EXPECT_LE(shared.Scheduled(), static_cast<std::size_t>(n - n / 3)) << "only the running ones";
    qt::SharedTimers::Leave();
    testsupport::Spin(100);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        if (i == n - 2) continue;
        const qint64 period = 10 + i % 7;
        ASSERT_GE(timers[i].ticks.size(), 2u);
        for (std::size_t k = 0; k < timers[i].ticks.size(); ++k) {
            // The k-th tick is due k + 1 periods from the start, at the earliest.
            EXPECT_GE(timers[i].ticks[k] - started + 1, static_cast<qint64>(k + 1) * period) << k;
        }
        if (i % 3 == 0) { EXPECT_EQ(timers[i].ticks.size(), atStop[i]) << "a stopped timer ticks no more"; }
    }
    EXPECT_FALSE(timers[n - 2].timer) << "ended in a handler";
    EXPECT_THROW(timers[1].timer->Interval(-1), RuntimeError);
    timers[1].timer->Interval(0);
    const std::size_t idle = timers[1].ticks.size();
    testsupport::Spin(50);
    EXPECT_EQ(timers[1].ticks.size(), idle) << "an interval of 0 leaves the timer idle";
    EXPECT_TRUE(timers[1].timer->Enabled());
}
