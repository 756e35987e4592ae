// SPDX-License-Identifier: Apache-2.0
// Reloads that leave the links they do not change alone: read off the event
// loop, applied a few links at a time, answered over HTTP without holding a
// server's thread, and asked again while under way.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../metrics/HttpGet.h"
#include "ProbeSupport.h"
#include "probe/Config.h"
#include "probe/Probe.h"
#include "probe/Reloader.h"
#include "watch/Observers.h"

using testsupport::WaitUntil;
using namespace tolvane;

namespace {

// n links named l0, l1, ... to one port, with an interval.
QByteArray Links(int n, int port, int intervalMs = 500) {
    QByteArray text;
    for (int i = 0; i < n; ++i)
        text += QString("[[link]]\nname = \"l%1\"\nhost = \"127.0.0.1\"\nport = %2\ninterval_ms = %3\n")
                    .arg(i)
                    .arg(port)
                    .arg(intervalMs)
                    .toUtf8();
    return text;
}

// A configuration read that waits, once the file is read, until it is let
// go: a reload as slow as the test wants. Shared with the reading thread,
// which may outlive the test's reloader.
struct HeldRead {
    std::mutex mutex;
    std::condition_variable changed;
    int reads = 0;
    bool hold = true;

    probe::Reloader::Read Function(std::shared_ptr<HeldRead> self) {
        return [self](const std::string& path, probe::ProbeConfig& config) {
            probe::ReadConfigFile(path, config);
            std::unique_lock lock(self->mutex);
            ++self->reads;
            self->changed.notify_all();
            self->changed.wait_for(lock, std::chrono::seconds(30), [&] { return !self->hold; });
        };
    }
    int Reads() {
        std::lock_guard lock(mutex);
        return reads;
    }
    void Release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
};

// A probe in this process with its metrics served on a free port, its links
// from a file, and a reloader whose reads are held.
struct ReloadingProbe {
    explicit ReloadingProbe(const QByteArray& links) {
        path = WriteFile(dir, "probe.toml", links).toStdString();
        config = probe::ParseCommandLine({"--config", path, "--no-events"});
        watch::WatchOptions w;
        w.metrics = "127.0.0.1:0";
        observers = std::make_unique<watch::Observers>(std::move(w));
        probe = std::make_unique<probe::Probe>(*observers);
        probe->Start(config);
        reloader = std::make_unique<probe::Reloader>(*probe, config, *observers, held->Function(held));
        reloader->ServeHttp(*observers->Metrics());
    }
    ~ReloadingProbe() {
        reloader.reset();
        probe.reset();
        held->Release();
    }
    int Port() const { return observers->Metrics()->Port(); }

    QTemporaryDir dir;
    std::string path;
    probe::ProbeConfig config;
    std::shared_ptr<HeldRead> held = std::make_shared<HeldRead>();
    std::unique_ptr<watch::Observers> observers;
    std::unique_ptr<probe::Probe> probe;
    std::unique_ptr<probe::Reloader> reloader;
};

// POST /-/reload on a thread of its own, its reply kept.
struct Post {
    explicit Post(int port)
        : thread([this, port] { reply = test::HttpRequest(port, "POST", "/-/reload", {}, 30000); }) {}
    ~Post() {
        if (thread.joinable()) thread.join();
    }
    test::HttpReply Reply() {
        thread.join();
        return reply;
    }
    test::HttpReply reply;
    std::thread thread;
};

}  // namespace

// While a reload is slow (its read held), more reload requests than the
// metrics server has threads wait for its outcome, and a scrape is answered
// all the same. The asks that came while it was under way (two requests and
// a SIGHUP) are done as one more reload after it, which takes up the file as
// it was changed meanwhile; each request gets the outcome of its own.
TEST(ProbeReload, AScrapeDuringASlowReloadIsAnsweredAndAsksMeanwhileShareOneMore) {
    const int port = testsupport::RefusingPort();
    ReloadingProbe p(Links(2, port));
    Post first(p.Port());
    ASSERT_TRUE(WaitUntil([&] { return p.held->Reads() == 1; }, 20000)) << "the first reload reads the file";
    WriteFile(p.dir, "probe.toml", Links(3, port));
    Post second(p.Port()), third(p.Port());
    p.reloader->Ask("SIGHUP");
    ASSERT_TRUE(WaitUntil([&] { return p.reloader->Waiting() == 3; }, 20000))
        << "three requests wait, none holding a server's thread";

    const test::HttpReply scrape = test::HttpGet(p.Port(), "/metrics", 5000);
    EXPECT_EQ(scrape.status, 200) << scrape.error;
    EXPECT_NE(scrape.body.find("tolvane_requests_total{link=\"l1\"}"), std::string::npos);
    EXPECT_TRUE(p.reloader->Busy());

    p.held->Release();
    ASSERT_TRUE(WaitUntil([&] { return p.reloader->Waiting() == 0 && !p.reloader->Busy(); }, 20000));
    const test::HttpReply a = first.Reply(), b = second.Reply(), c = third.Reply();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, p.path + " reread: 2 links\n");
    for (const test::HttpReply& r : {b, c}) {
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, p.path + " reread: 3 links\n");
    }
    EXPECT_EQ(p.held->Reads(), 2) << "the asks under way were done as one more reload";
    EXPECT_EQ(p.probe->Size(), 3u);
}

// A stop while a reload reads answers every request waiting at once, and
// nothing of that reload is applied.
TEST(ProbeReload, AStopDuringAReloadAnswersEveryRequestAtOnce) {
    const int port = testsupport::RefusingPort();
    ReloadingProbe p(Links(2, port));
    WriteFile(p.dir, "probe.toml", Links(4, port));
    Post first(p.Port());
    ASSERT_TRUE(WaitUntil([&] { return p.held->Reads() == 1 && p.reloader->Waiting() == 1; }, 20000));
    Post second(p.Port());
    ASSERT_TRUE(WaitUntil([&] { return p.reloader->Waiting() == 2; }, 20000));
    const auto stop = std::chrono::steady_clock::now();
    p.reloader->Close();
    for (Post* post : {&first, &second}) {
        const test::HttpReply r = post->Reply();
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, "no reload: the probe is stopping\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(5));
    p.held->Release();
    testsupport::Spin(100);  // what the reading thread hands over now goes nowhere
    EXPECT_EQ(p.probe->Size(), 2u);
    EXPECT_EQ(test::HttpRequest(p.Port(), "POST", "/-/reload").body, "no reload: the probe is stopping\n");
}

// A change is applied a link at a time when each step's time is up: each
// making, stop and start is a step of its own, and the links it does not
// change are the same links, never stopped.
TEST(ProbeReload, AChangeGoesALinkAtATimeAndLeavesTheOthersAlone) {
    const int port = testsupport::RefusingPort();
    auto configOf = [&](int from, int to, int changedBelow) {
        probe::ProbeConfig config;
        for (int i = from; i < to; ++i) {
            probe::LinkConfig c;
            c.name = "l" + std::to_string(i);
            TakeLinkOption(c.options, "--host", "127.0.0.1");
            TakeLinkOption(c.options, "--port", std::to_string(port));
            TakeLinkOption(c.options, "--interval", i < changedBelow ? "400" : "500");
            c.options.name = c.name;
            config.links.push_back(std::move(c));
        }
        return config;
    };
    watch::Observers observers{watch::WatchOptions{}};
    probe::Probe probe(observers);
    probe.Start(configOf(0, 20, 0));
    std::vector<watch::Link*> before;
    for (int i = 0; i < 22; ++i) before.push_back(probe.Find("l" + std::to_string(i)));

    // l0..l2 go, l3..l7 change, l20 and l21 come: 7 made, 8 stopped, 7
    // started, the memory of those that went given back in a pass of its
    // own, and the change whole.
    const auto next = std::make_shared<const probe::ProbeConfig>(configOf(3, 22, 8));
    probe.Begin(next, probe::Probe::Compare(*probe.Running(), next->links));
    int steps = 1;
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (!probe.Step(past) && steps < 1000) ++steps;
    EXPECT_EQ(steps, 7 + 8 + 7 + 1 + 1);
    EXPECT_FALSE(probe.Changing());
    EXPECT_EQ(probe.Size(), 19u);
    for (int i = 0; i < 22; ++i) {
        watch::Link* now = probe.Find("l" + std::to_string(i));
        SCOPED_TRACE(i);
        if (i < 3) EXPECT_EQ(now, nullptr);
        else if (i < 8 || i >= 20) EXPECT_NE(now, nullptr);
        else EXPECT_EQ(now, before[i]) << "an unchanged link is the same link";
        if (now) { EXPECT_TRUE(now->Running()); }
    }
    ASSERT_EQ(probe.Running()->size(), 19u);
    EXPECT_EQ(probe.Running()->front().name, "l3");
}
