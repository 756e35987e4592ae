// SPDX-License-Identifier: Apache-2.0
// The recording's file over a long life: its schema's versions, its size,
// a file removed, replaced, damaged or on a full disk, and a writer that
// rests while nothing comes.
#include <dirent.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "RecordTestSupport.h"
#include "record/RunReplay.h"

using namespace tolvane;
using namespace tolvane::record;
using namespace tolvane::record::testing;

namespace {

// The tables as schema 1 wrote them: runs had no last_ms.
constexpr const char* kSchema1Sql = R"sql(
PRAGMA application_id = 1416588406;
PRAGMA user_version = 1;
PRAGMA journal_mode = WAL;
CREATE TABLE runs (id INTEGER PRIMARY KEY, link TEXT NOT NULL, version TEXT NOT NULL, began_ms INTEGER NOT NULL,
    began_utc_offset_min INTEGER NOT NULL, ended_ms INTEGER);
CREATE TABLE settings (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id), time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL, request TEXT NOT NULL,
    line_end TEXT NOT NULL, interval_ms INTEGER NOT NULL, timeout_ms INTEGER NOT NULL, value_test INTEGER NOT NULL,
    target REAL NOT NULL, tolerance REAL NOT NULL);
CREATE TABLE lines (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id), time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL, list TEXT NOT NULL, line TEXT NOT NULL, note_time TEXT NOT NULL,
    round_trip_ms TEXT, reason TEXT, continuation INTEGER NOT NULL DEFAULT 0);
CREATE TABLE exchanges (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id), time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL, direction TEXT NOT NULL, data TEXT NOT NULL, round_trip_us INTEGER);
CREATE TABLE events (id INTEGER PRIMARY KEY, run_id INTEGER NOT NULL REFERENCES runs(id), time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL, kind TEXT NOT NULL, number INTEGER, description TEXT, value REAL, fault INTEGER);
INSERT INTO runs VALUES (1, 'window', '1.0', 1000000, 60, 1009000), (2, 'window', '1.0', 2000000, 60, NULL),
    (3, 'quiet', '1.0', 3000000, 60, NULL);
INSERT INTO exchanges(run_id, time_ms, utc_offset_min, direction, data, round_trip_us) VALUES
    (2, 2001000, 60, 'request', '19256', NULL), (2, 2001003, 60, 'reply', '42', 3000);
INSERT INTO lines(run_id, time_ms, utc_offset_min, list, line, note_time) VALUES
    (2, 2001003, 60, 'Receive', '==>42', '00:33:21.003');
INSERT INTO events(run_id, time_ms, utc_offset_min, kind) VALUES (2, 2007500, 60, 'receive_timeout');
)sql";

struct Report {
    int status = -1;
    std::string out;
};

// Runs the built tolvane-report, ended after timeoutS seconds at the latest.
Report RunReport(const std::string& args, int timeoutS = 60) {
    const std::string command =
        "TZ=UTC timeout " + std::to_string(timeoutS) + " " + std::string(TOLVANE_REPORT_PATH) + " " + args + " 2>&1";
    Report r;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Opens a recording for a change by hand (what a person with sqlite3 could do).
void Change(const std::string& path, const std::string& sql) {
    MakeDatabase(path, sql);
}

}  // namespace

// A recording of schema 1 is read as it is by the report and the replay, and
// brought up to schema 2 by a recorder that opens it, which keeps every row
// and gives each run its last moment. The application id is the one every
// build writes, so that a later build opens an earlier one's files.
TEST(RecordingSchema, ReadsAVersion1RecordingAsItIsAndBringsItUpToDateWhenItWrites) {
    TempDir dir;
    const std::string path = dir / "old.tolvane";
    MakeDatabase(path, kSchema1Sql);
    const std::string before = FileBytes(path);

    auto lastEvents = [&] {
        std::vector<std::string> last;
        for (const RunInfo& run : ListRuns(path))
            last.push_back(run.lastEventMs ? std::to_string(*run.lastEventMs) : "none");
        return last;
    };
    const std::vector<std::string> expected = {"none", "2007500", "none"};
    EXPECT_EQ(lastEvents(), expected);
    Report report = RunReport(path);
    EXPECT_EQ(report.status, 0) << report.out;
    EXPECT_NE(report.out.find("last event 1970-01-01T01:33:27.500+01:00, duration at least 0:00:07.500"),
              std::string::npos)
        << report.out;
    EXPECT_EQ(FileBytes(path), before) << "reading leaves the file as it is";

    {
        Recorder rec(path, 1024, "2.0");
        Emit(rec.Link("new"), 0, 3);
    }
    Db db(path);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.Int("PRAGMA user_version"), 2);
    EXPECT_EQ(db.Int("PRAGMA application_id"), 1416588406);
    EXPECT_EQ(db.Rows("SELECT id, link, coalesce(last_ms, 'NULL'), ended_ms IS NULL FROM runs ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "window", "NULL", "0"},
                                                     {"2", "window", "2007500", "1"},
                                                     {"3", "quiet", "NULL", "1"},
                                                     {"4", "new", "1000002", "0"}}));
    EXPECT_EQ(db.Int("SELECT count(*) FROM exchanges") + db.Int("SELECT count(*) FROM events"), 3);
    EXPECT_EQ(db.Int("SELECT count(*) FROM lines"), 4);
    EXPECT_EQ(lastEvents(), (std::vector<std::string>{"none", "2007500", "none", "none"}));
    report = RunReport(path);
    EXPECT_NE(report.out.find("last event 1970-01-01T01:33:27.500+01:00, duration at least 0:00:07.500"),
              std::string::npos)
        << report.out;
}

// Thousands of runs cut short (every kill leaves one per link) in a file of
// a few hundred thousand rows: the report and the replay find each run's
// last moment in the run itself, not by a search of the file for each.
TEST(RecordingSchema, ReportsThousandsOfRunsCutShortInOneReadingOfTheFile) {
    TempDir dir;
    const std::string path = dir / "fleet.tolvane";
    constexpr int kRuns = 4000, kCycles = 50;
    {
        Recorder rec(path, 1024, "1");
        std::vector<IMonitorObserver*> links;
        for (int k = 0; k < kRuns; ++k) links.push_back(rec.Link("link" + std::to_string(k)));
        for (int c = 0; c < kCycles; ++c) {
            for (int k = 0; k < kRuns; ++k) {
                const std::int64_t t = 1'000'000 + c * 1000 + k % 997;
                links[k]->RequestSent("19256\r", t);
                links[k]->ReplyReceived("42.5\r\n", 1500, t + 1);
                if (c == kCycles - 1 && k % 2 == 0) links[k]->ReceiveTimedOut(t + 500);
            }
        }
        ASSERT_TRUE(rec.Flush(60'000));
    }
    Change(path, "UPDATE runs SET ended_ms = NULL");  // as a kill leaves them

    const Report report = RunReport(path, 60);
    ASSERT_EQ(report.status, 0) << "the report did not finish within 60 s: " << report.out.substr(0, 400);
    EXPECT_EQ(Count(report.out, "no end (still running, or cut short)"), static_cast<std::size_t>(kRuns));
    EXPECT_NE(report.out.find("run 2, link \"link1\", version 1: began "), std::string::npos);
    const std::vector<RunInfo> runs = ListRuns(path);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRuns));
    for (int k = 0; k < kRuns; k += 333) {
        SCOPED_TRACE(k);
        const std::int64_t lastCycle = 1'000'000 + (kCycles - 1) * 1000 + k % 997;
        EXPECT_EQ(runs[k].lastEventMs.value_or(-1), lastCycle + (k % 2 == 0 ? 500 : 1));
    }
}

// ------------------------------------------------------------ the file's life

// A recording removed (a clean-up job) or replaced (log rotation) while it
// runs is noticed at the next commit, said, and recorded anew at its path:
// the run is written again in the new file and every row after it goes there.
TEST(RecordingFile, RemovedOrReplacedWhileRecordingIsRecordedAnewAtItsPath) {
    struct Case {
        const char* what;
        const char* said;
        void (*change)(TempDir&, const std::string& path);
        long long otherRuns;  // runs of the file now at the path, kept
    };
    const Case cases[] = {
        {"removed", "the file was removed while recording",
         [](TempDir&, const std::string& path) { std::filesystem::remove(path); }, 0},
        {"removed with its log", "the file was removed while recording",
         [](TempDir&, const std::string& path) {
             for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(path + end);
         },
         0},
        {"replaced", "the file was replaced by another while recording",
         [](TempDir& d, const std::string& path) {
             MakeRecording(d / "fresh.tolvane");
             std::filesystem::rename(d / "fresh.tolvane", path);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "rec.tolvane";
        RecorderOptions options;
        options.commitIntervalMs = 50;
        options.slowCommitMs = 100;
        std::mutex m;
        std::vector<RecorderStatus> told;
        Recorder rec(path, 1024, "1", options);
        rec.OnStateChange([&](const RecorderStatus& s) {
            std::lock_guard lock(m);
            told.push_back(s);
        });
        IMonitorObserver* link = rec.Link("window");
        Emit(link, 0, 20);
        ASSERT_TRUE(rec.Flush());
        c.change(dir, path);
        // What follows the change comes as ever; none of it is lost.
        for (int i = 20; i < 200; i += 10) {
            Emit(link, i, i + 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(m);
            return told.size() >= 2 && !rec.Status().paused && rec.Status().waiting == 0;
        })) << rec.StatusText();
        {
            std::lock_guard lock(m);
            EXPECT_TRUE(told[0].paused);
            EXPECT_EQ(told[0].reason.rfind(c.said, 0), 0u) << told[0].reason;
            EXPECT_NE(told[0].text.find(path), std::string::npos) << told[0].text;
            EXPECT_FALSE(told[1].paused);
        }
        rec.Close();
        Db db(path);
        EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.Int("PRAGMA user_version"), kSchemaVersion);
        EXPECT_EQ(db.Rows("SELECT count(*), min(line), ended_ms IS NOT NULL FROM lines JOIN runs r ON r.id = run_id "
                          "WHERE r.link = 'window'"),
                  (std::vector<std::vector<std::string>>{{"180", "line 100", "1"}}))
            << "every line after the change, under the run written again";
        EXPECT_EQ(db.Int("SELECT count(*) FROM lines WHERE line = 'line 20'"), 1);
        EXPECT_EQ(db.Int("SELECT count(*) FROM runs WHERE link = 'before'"), c.otherRuns);
    }
}

// A recording that fails its integrity check at open is never written: the
// recorder pauses saying so, and the file stays byte for byte as it was.
TEST(RecordingFile, DamagedIsLeftAsItIsAndTheOperatorIsTold) {
    TempDir dir;
    const std::string path = dir / "damaged.tolvane";
    {
        Recorder rec(path, 1024, "1");
        Emit(rec.Link("before"), 0, 3000, 200);
    }
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    const std::uintmax_t size = std::filesystem::file_size(path);
    ASSERT_GT(size, 40u * 4096);
    {
        // Garbage over a page in the middle of the lines, the header left whole.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 4096 / 2 * 4096));
        std::string garbage(4096, '\0');
        for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7919 % 251);
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    const std::string before = FileBytes(path);

    RecorderOptions options;
    options.retryIntervalMs = 50;
    Recorder rec(path, 1024, "1", options);
    Emit(rec.Link("window"), 0, 10);
    ASSERT_TRUE(WaitFor([&] { return rec.Status().tries >= 3; })) << rec.StatusText();
    const RecorderStatus s = rec.Status();
    EXPECT_TRUE(s.paused);
    EXPECT_EQ(s.reason.rfind("the file is damaged (its integrity check says: ", 0), 0u) << s.reason;
    EXPECT_NE(s.reason.find("it is left as it is"), std::string::npos) << s.reason;
    EXPECT_EQ(s.text.rfind("Recording paused: " + path + ": the file is damaged", 0), 0u) << s.text;
    EXPECT_EQ(s.waiting, 10u);
    rec.Close();
    EXPECT_EQ(FileBytes(path), before) << "a damaged file is never written";
    EXPECT_EQ(std::filesystem::exists(path + "-wal") ? std::filesystem::file_size(path + "-wal") : 0u, 0u)
        << "nor its log";
}

// On a small disk that the recording filled, space that comes back is taken
// up by the recording's write-ahead log as much as by the file: the waiting
// rows written in one transaction go into the log, whose pages then cannot
// all go into the file (the file needs as much room again), so that the log
// is never emptied and holds the space for good. A recorder resumes once
// space is back, writes what waited and goes on, where the space back holds
// what waited with some room to spare but not twice over.
TEST(RecordingFaults, ResumesAfterAFullDiskOnceSpaceIsBackAlsoWhereItsOwnLogTookIt) {
    TempDir dir;
    const std::string at = dir / "small";
    constexpr int kWidth = 2000;  // about a page a line
    constexpr int kBefore = 40, kBacklog = 150, kAfter = 60;
    constexpr std::size_t kBack = 950 * 1024;  // the space that comes back: the backlog and a third more
    const auto freeBytes = [&] {
        struct statvfs fs {};
        return statvfs(at.c_str(), &fs) == 0 ? static_cast<std::size_t>(fs.f_bavail) * fs.f_frsize : 0;
    };
    const auto fill = [&](const std::string& name, std::size_t bytes) {
        std::FILE* f = std::fopen((at + "/" + name).c_str(), "wb");
        const std::string block(4096, 'b');
        for (std::size_t n = 0;
             f && n < bytes && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0;
             n += block.size()) {}
        if (f) std::fclose(f);
    };
    const int outcome = InSmallDisk(at, "2m", [&] {
        const std::string path = at + "/rec.tolvane";
        RecorderOptions options;
        options.retryIntervalMs = 50;
        options.maxWaitingRows = kBacklog;
        // A limit of 1 MB: the log is emptied into the file every 64 KB, so
        // that the file holds the rows and the log stays small until the
        // disk is full.
        Recorder rec(path, 1, "1", options);
        IMonitorObserver* link = rec.Link("window");
        int emitted = 0;
        for (; emitted < kBefore; emitted += 10) {
            Emit(link, emitted, emitted + 10, kWidth);
            ASSERT_TRUE(rec.Flush());
        }
        fill("back", kBack);
        fill("rest", SIZE_MAX);  // the disk is full
        for (int round = 0; round < 100 && !rec.Status().paused; ++round) {
            Emit(link, emitted, emitted + 10, kWidth);
            emitted += 10;
            rec.Flush(2000);
        }
        ASSERT_TRUE(rec.Status().paused) << rec.StatusText();
        EXPECT_EQ(rec.Status().reason, "the disk is full");
        Emit(link, emitted, emitted + kBacklog, kWidth);  // a full bound of rows waits
        emitted += kBacklog;
        rec.Flush(2000);
        std::filesystem::remove(at + "/back");
        const auto sizes = [&] {
            std::string text = " free " + std::to_string(freeBytes());
            for (const char* end : {"", "-wal", "-shm"}) {
                std::error_code ec;
                text += std::string(", rec.tolvane") + end + " " +
                        std::to_string(std::filesystem::file_size(path + end, ec));
            }
            return text;
        };
        ASSERT_TRUE(WaitFor([&] { return !rec.Status().paused && rec.Status().waiting == 0; }, 15000))
            << rec.StatusText() << sizes();
        // What comes next goes in as ever, without pausing again.
        for (int i = 0; i < kAfter; i += 10) {
            Emit(link, emitted, emitted + 10, kWidth);
            emitted += 10;
            rec.Flush(2000);
        }
        ASSERT_TRUE(WaitFor([&] { return !rec.Status().paused && rec.Status().waiting == 0; }, 15000))
            << rec.StatusText() << sizes();
        const std::uint64_t dropped = rec.Status().dropped;
        rec.Close();
        Db db(path);
        EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.Int("SELECT count(*) FROM lines"), emitted - static_cast<long long>(dropped));
        const std::string newest = "line " + std::to_string(emitted - 1);
        EXPECT_EQ(
            db.One("SELECT substr(line, 1, " + std::to_string(newest.size()) + ") FROM lines ORDER BY id DESC LIMIT 1"),
            newest);
    });
    if (outcome == kNoSmallDisk) GTEST_SKIP() << "no user and mount namespace here for a small disk of its own";
    EXPECT_EQ(outcome, 0) << "the recorder on the small disk failed (its failures are above)";
}

// ---------------------------------------------------------------- at rest

namespace {

// The writer thread's voluntary context switches: each time it slept and was
// woken.
// The writer thread's state letter ('S' while it sleeps), or 0.
char WriterState() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    char state = 0;
    while (dirent* e = readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "tolvane-record") continue;
        std::ifstream stat(task + "/stat");
        std::string text;
        std::getline(stat, text);
        const std::size_t close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size()) state = text[close + 2];
    }
    closedir(tasks);
    return state;
}

long long WriterWakeUps() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    long long switches = -1;
    while (dirent* e = readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "tolvane-record") continue;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches = std::stoll(line.substr(24));
    }
    closedir(tasks);
    return switches;
}

}  // namespace

// The writer sleeps while no row comes (no wake-up, no commit, the file and
// its log untouched), and rows that come slowly are committed together, at
// most a second after they came.
TEST(RecordingAtRest, TheWriterSleepsWhileNoRowComesAndGathersSlowRows) {
    TempDir dir;
    const std::string path = dir / "rest.tolvane";
    Recorder rec(path, 1024, "1");
    IMonitorObserver* link = rec.Link("window");
    Emit(link, 0, 10);
    ASSERT_TRUE(rec.Flush());
    ASSERT_TRUE(WaitFor([&] { return WriterState() == 'S'; }));

    // After a commit the writer waits a second for more rows, once, then
    // rests.
    const long long afterCommit = WriterWakeUps();
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const RecorderStatus before = rec.Status();
    const long long wakeUps = WriterWakeUps();
    EXPECT_LE(wakeUps - afterCommit, 1);
    const auto wal = std::filesystem::file_size(path + "-wal");
    const auto written = std::filesystem::last_write_time(path + "-wal");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // five commit intervals of nothing
    EXPECT_EQ(WriterWakeUps(), wakeUps) << "no wake-up at rest";
    EXPECT_EQ(rec.Status().commits, before.commits);
    EXPECT_EQ(std::filesystem::file_size(path + "-wal"), wal);
    EXPECT_EQ(std::filesystem::last_write_time(path + "-wal"), written);

    // A row every 100 ms for 2 s: a commit a second at most, not one every
    // 250 ms; each row committed within a second and a half of coming.
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t slowest = 0;
    for (int i = 10; i < 30; ++i) {
        Emit(link, i, i + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(WaitFor([&] { return rec.Status().committed == before.committed + 20; }, 5000));
    const auto took = std::chrono::steady_clock::now() - start;
    slowest = rec.Status().commits - before.commits;
    EXPECT_LE(slowest, 4u) << "commits for 20 rows over 2 s";
    EXPECT_GE(slowest, 2u) << "rows do not wait past a second";
    EXPECT_LT(took, std::chrono::milliseconds(2000 + 1500 + 2000));
}

// Rows that come fast are committed at the commit interval, and the writer
// wakes once a commit: no row wakes it while it waits for its next commit.
TEST(RecordingAtRest, RowsThatComeFastWakeTheWriterOnceACommit) {
    TempDir dir;
    const std::string path = dir / "fast.tolvane";
    Recorder rec(path, 1024, "1");
    IMonitorObserver* link = rec.Link("window");
    Emit(link, 0, 10);
    ASSERT_TRUE(rec.Flush());
    // 100 rows every 10 ms for 3 s, as a link polled every 1 ms or many
    // links make them.
    Emit(link, 10, 110);
    ASSERT_TRUE(WaitFor([&] { return rec.Status().committed == 110; }, 5000));
    const RecorderStatus before = rec.Status();
    const long long wakeUps = WriterWakeUps();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
        Emit(link, 110 + i * 100, 210 + i * 100);
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    const RecorderStatus after = rec.Status();
    const long long woke = WriterWakeUps() - wakeUps;
    const std::uint64_t commits = after.commits - before.commits;
    EXPECT_GE(commits, 3u) << "rows wait no longer than the commit interval";
    EXPECT_LE(commits, 9u) << "a commit every 500 ms, not more often";
    // A checkpoint of the log may wait for the disk a few times.
    EXPECT_LE(woke, static_cast<long long>(commits) + 4) << commits << " commits";
    ASSERT_TRUE(rec.Flush());
    EXPECT_EQ(rec.Status().committed, 30110u);
}
