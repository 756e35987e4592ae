// SPDX-License-Identifier: Apache-2.0
// What recording costs the monitor's cycle, and what it adds to the file.
//
//   tolvane-record-cost [--cycles N] [--interval-us US] [--dir DIR] [--keep] [--slow-only]
//                       [--commit-ms MS] [--commits N]
//
// 1. The observer calls alone: the calls of one cycle (a request, its reply,
//    its Receive line and its value test) on a recorder's link, measured in
//    CPU time of the calling thread, per call and per cycle.
// 2. The monitor on the simulated platform, N cycles at a 1 ms interval, paced
//    in real time, without and with a recorder watching it (the least of three
//    rounds each): CPU
//    time of the cycle's thread per cycle (the recording's cost in the cycle's
//    way), and of the whole process (the writer thread included).
// 3. The file's bytes per cycle (pages in use, after the last commit), and the
//    growth per day that makes at 500 ms and at 1 ms.
// 4. A commit at a slow pace: the rows of two 500 ms cycles a commit, as the
//    writer makes them once a second, but a commit every 20 ms (--commit-ms;
//    200 commits, --commits); the writer thread's CPU time and wake-ups
//    (/proc/self/task/*/schedstat) per commit.
// Prints the figures as text and one JSON line.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "record/Recorder.h"
#include "tests/SimForm.h"

using namespace tolvane;

namespace {

double ThreadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double ProcessCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct Cost {
    double threadUsPerCycle = 0;
    double processUsPerCycle = 0;
};

// Runs the simulated monitor for the cycles, paced in real time, with the
// observer watching it when one is given.
Cost RunMonitor(int cycles, int intervalUs, IMonitorObserver* observer, std::int64_t* epochMs = nullptr) {
    sim::SimForm f;
    f.txtIP.Text("127.0.0.1");
    f.Load();
    if (observer) f.form.AddObserver(observer);
    f.txtNewInterval.Text("1");
    f.cmdChangeTimeInterval.Click();
    f.txtValueRange.Text("100");  // every reply within the band
    f.chkTolvane.Click();
    f.chkConnect.Click();
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(1);  // the first request
    const double thread0 = ThreadCpuUs(), process0 = ProcessCpuUs();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        f.platform.AdvanceUs(213);
        f.Winsock1.RaiseDataArrival("42.5\r\n");
        f.platform.AdvanceUs(1000 - 213);  // the next request
        next += std::chrono::microseconds(intervalUs);
        std::this_thread::sleep_until(next);
    }
    Cost c;
    c.threadUsPerCycle = (ThreadCpuUs() - thread0) / cycles;
    c.processUsPerCycle = (ProcessCpuUs() - process0) / cycles;
    if (epochMs) *epochMs = f.Clock.EpochMs();
    if (observer) f.form.RemoveObserver(observer);
    return c;
}

// The writer thread's CPU time in ns and its runs on a CPU, from schedstat.
std::pair<double, double> WriterSchedStat() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "tolvane-record") continue;
        std::ifstream stat(task.path() / "schedstat");
        double runNs = 0, waitNs = 0, runs = 0;
        stat >> runNs >> waitNs >> runs;
        return {runNs, runs};
    }
    return {0, 0};
}

struct SlowCommit {
    double usPerCommit = 0;
    double wakeUpsPerCommit = 0;
};

// Commits of six rows each (a request, its reply and its Receive line, twice),
// every commitMs; the writer's CPU time and wake-ups per commit.
SlowCommit RunSlowCommits(const std::string& path, int commits, int commitMs) {
    record::RecorderOptions options;
    options.slowCommitMs = commitMs;
    options.commitIntervalMs = commitMs;
    record::Recorder rec(path, 1024, "bench", options);
    IMonitorObserver* link = rec.Link("window");
    const LineNote note{"10:00:00.213", "0.213", ""};
    const std::string request = "19256\r", reply = "42.5\r\n", line = "20/12/2026 10:00:00 ==>42.5<CR><LF>";
    rec.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(commitMs * 3));
    const auto [ns0, runs0] = WriterSchedStat();
    const std::uint64_t commits0 = rec.Status().commits;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < commits * 2; ++i) {
        link->RequestSent(request, 1'000'000 + i);
        link->ReplyReceived(reply, 213, 1'000'000 + i);
        link->LineAdded(LogList::Receive, line, note, 1'000'000 + i);
        next += std::chrono::microseconds(commitMs * 500);
        std::this_thread::sleep_until(next);
    }
    const auto [ns1, runs1] = WriterSchedStat();
    const double made = std::max<double>(1, static_cast<double>(rec.Status().commits - commits0));
    return {(ns1 - ns0) / 1e3 / made, (runs1 - runs0) / made};
}

std::int64_t PagesInUseBytes(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto one = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_finalize(st);
        return v;
    };
    const std::int64_t bytes = (one("PRAGMA page_count") - one("PRAGMA freelist_count")) * one("PRAGMA page_size");
    sqlite3_close_v2(db);
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = 3000, intervalUs = 1000, commitMs = 20, commits = 200;
    bool keep = false, slowOnly = false;
    std::string dir = std::filesystem::temp_directory_path().string();
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--keep" || a == "--slow-only") {
            (a == "--keep" ? keep : slowOnly) = true;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(
                stderr,
                "usage: tolvane-record-cost [--cycles N] [--interval-us US] [--dir DIR] [--keep] [--slow-only] "
                "[--commit-ms MS] [--commits N]\n");
            return 2;
        } else if (a == "--cycles") cycles = std::atoi(argv[i + 1]);
        else if (a == "--interval-us") intervalUs = std::atoi(argv[i + 1]);
        else if (a == "--dir") dir = argv[i + 1];
        else if (a == "--commit-ms") commitMs = std::atoi(argv[i + 1]);
        else if (a == "--commits") commits = std::atoi(argv[i + 1]);
        else {
            std::fprintf(
                stderr,
                "usage: tolvane-record-cost [--cycles N] [--interval-us US] [--dir DIR] [--keep] [--slow-only] "
                "[--commit-ms MS] [--commits N]\n");
            return 2;
        }
    }
    if (cycles <= 0 || commitMs <= 0 || commits <= 0) return 2;
    const std::string base = dir + "/tolvane-record-cost." + std::to_string(::getpid());
    std::filesystem::create_directories(base);
    const std::string path = base + "/bench.tolvane";

    // 4. Commits at a slow pace, the least of three rounds.
    SlowCommit slow{1e9, 1e9};
    for (int round = 0; round < 3; ++round) {
        const std::string slowPath = base + "/slow" + std::to_string(round) + ".tolvane";
        const SlowCommit s = RunSlowCommits(slowPath, commits, commitMs);
        slow.usPerCommit = std::min(slow.usPerCommit, s.usPerCommit);
        slow.wakeUpsPerCommit = std::min(slow.wakeUpsPerCommit, s.wakeUpsPerCommit);
    }
    if (slowOnly) {
        std::printf("a commit of six rows (a slow pace): %.1f us of the writer's CPU, %.2f wake-ups\n",
                    slow.usPerCommit, slow.wakeUpsPerCommit);
        std::filesystem::remove_all(base);
        return 0;
    }

    // 1. The observer calls of one cycle, alone.
    double callNs = 0, cycleCallsUs = 0;
    {
        record::Recorder rec(base + "/calls.tolvane", 1024, "bench");
        IMonitorObserver* link = rec.Link("window");
        const LineNote note{"10:00:00.213", "0.213", ""};
        const std::string request = "19256\r", reply = "42.5\r\n", line = "20/12/2026 10:00:00 ==>42.5\r\n";
        const int n = 200000;
        const double t0 = ThreadCpuUs();
        for (int i = 0; i < n; ++i) {
            link->RequestSent(request, 1'000'000 + i);
            link->ReplyReceived(reply, 213, 1'000'000 + i);
            link->LineAdded(LogList::Receive, line, note, 1'000'000 + i);
            link->ValueTested(42.5f, false, 1'000'000 + i);
            if (i % 1000 == 999) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the writer keep up
        }
        cycleCallsUs = (ThreadCpuUs() - t0) / n;
        callNs = cycleCallsUs * 1000 / 4;
    }

    // 2. The monitor's cycle without and with recording; and with an observer
    // that does nothing, for what telling costs the monitor itself. The three
    // take turns, three rounds, and each keeps its least (the machine's other
    // work only adds).
    Cost without{1e9, 1e9}, told{1e9, 1e9}, with{1e9, 1e9};
    auto least = [](Cost& best, const Cost& c) {
        best.threadUsPerCycle = std::min(best.threadUsPerCycle, c.threadUsPerCycle);
        best.processUsPerCycle = std::min(best.processUsPerCycle, c.processUsPerCycle);
    };
    std::int64_t committed = 0;
    double writerUs = 1e9;  // the writer thread's CPU time per cycle
    for (int round = 0; round < 3; ++round) {
        least(without, RunMonitor(cycles, intervalUs, nullptr));
        IMonitorObserver idle;
        least(told, RunMonitor(cycles, intervalUs, &idle));
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        record::Recorder rec(path, 1024, "bench");
        IMonitorObserver* link = rec.Link("window");
        rec.Flush();
        const double writer0 = WriterSchedStat().first;
        least(with, RunMonitor(cycles, intervalUs, link));
        rec.Flush();
        writerUs = std::min(writerUs, (WriterSchedStat().first - writer0) / 1e3 / cycles);
        rec.Close();
        committed = static_cast<std::int64_t>(rec.Status().committed);
    }

    // 3. The file's growth.
    const double bytesPerCycle = static_cast<double>(PagesInUseBytes(path)) / cycles;
    const double perDay500 = bytesPerCycle * 86'400 * 2;
    const double perDay1 = bytesPerCycle * 86'400'000;
    const double limitDays500 = 1024.0 * 1024 * 1024 / perDay500;
    const double limitHours1 = 1024.0 * 1024 * 1024 / perDay1 * 24;

    std::printf("observer calls: %.0f ns per call, %.3f us per cycle (request, reply, Receive line, value test)\n",
                callNs, cycleCallsUs);
    std::printf(
        "monitor cycle at %d us, %d cycles: cycle thread %.3f us without, %.3f us with an idle observer, "
        "%.3f us with recording (+%.3f us); process %.3f us without, %.3f us with (+%.3f us, the writer "
        "included); the writer thread %.3f us\n",
        intervalUs, cycles, without.threadUsPerCycle, told.threadUsPerCycle, with.threadUsPerCycle,
        with.threadUsPerCycle - without.threadUsPerCycle, without.processUsPerCycle, with.processUsPerCycle,
        with.processUsPerCycle - without.processUsPerCycle, writerUs);
    std::printf(
        "file: %.1f bytes per cycle (%lld rows committed); %.1f MB per day at 500 ms, %.1f GB per day at "
        "1 ms; the default limit of 1024 MB lasts %.0f days at 500 ms, %.1f hours at 1 ms\n",
        bytesPerCycle, static_cast<long long>(committed), perDay500 / 1e6, perDay1 / 1e9, limitDays500, limitHours1);
    std::printf("a commit of six rows (a slow pace): %.1f us of the writer's CPU, %.2f wake-ups\n", slow.usPerCommit,
                slow.wakeUpsPerCommit);
    std::printf(
        "{\"call_ns\":%.1f,\"calls_us_per_cycle\":%.3f,\"cycle_thread_us_without\":%.3f,"
        "\"cycle_thread_us_idle_observer\":%.3f,\"cycle_thread_us_with\":%.3f,\"process_us_without\":%.3f,\"process_us_"
        "with\":%.3f,"
        "\"bytes_per_cycle\":%.1f,\"mb_per_day_500ms\":%.1f,\"gb_per_day_1ms\":%.2f,\"slow_commit_us\":%.1f,"
        "\"slow_commit_wakeups\":%.2f,\"writer_us_per_cycle\":%.3f}\n",
        callNs, cycleCallsUs, without.threadUsPerCycle, told.threadUsPerCycle, with.threadUsPerCycle,
        without.processUsPerCycle, with.processUsPerCycle, bytesPerCycle, perDay500 / 1e6, perDay1 / 1e9,
        slow.usPerCommit, slow.wakeUpsPerCommit, writerUs);
    if (keep) std::printf("kept %s\n", path.c_str());
    else std::filesystem::remove_all(base);
    return 0;
}
