// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "../SimForm.h"
#include "RecordTestSupport.h"
#include "base/RuntimeError.h"
#include "record/RecordingPath.h"

using namespace tolvane;
using namespace tolvane::record;
using namespace tolvane::record::testing;

namespace {

// Keeps what the monitor told, to compare with what the file holds.
struct Tape : IMonitorObserver {
    struct Line {
        LogList list;
        std::string line;
        LineNote note;
        std::int64_t epochMs;
    };
    std::vector<Line> lines;
    std::vector<std::string> requests;
    std::vector<std::pair<std::string, std::int64_t>> replies;
    void LineAdded(LogList list, const std::string& line, const LineNote& note, std::int64_t epochMs) override {
        lines.push_back({list, line, note, epochMs});
    }
    void RequestSent(const std::string& request, std::int64_t) override { requests.push_back(request); }
    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t) override {
        replies.emplace_back(reply, roundTripUs);
    }
};

std::string Null(const std::string& s) {
    return s.empty() ? "NULL" : s;
}

// A monitor on the simulated platform with a recorder watching its one link.
struct RecordedForm {
    explicit RecordedForm(const std::string& path) : recorder(path, 1024, "9.8.7", Options()) {
        f.txtIP.Text("127.0.0.1");
        f.Load();
        f.form.AddObserver(&tape);
        link = recorder.Link("window");
        f.form.AddObserver(link);
    }
    RecorderOptions Options() {
        RecorderOptions o;
        o.clock = [this] { return f.Clock.EpochMs(); };
        return o;
    }
    // One cycle, begun as the request goes: its reply 3 ms later, and the
    // next request at the next tick.
    void Cycle(const std::string& reply) {
        f.platform.AdvanceMs(3);
        f.Winsock1.RaiseDataArrival(reply);
        f.platform.AdvanceMs(f.tmrSendData.Interval() - 3);
    }
    void Stop() {
        f.form.RemoveObserver(link);
        recorder.EndLink(link);
        recorder.Close();
    }

    sim::SimForm f;
    Tape tape;
    Recorder recorder;
    IMonitorObserver* link = nullptr;
};

}  // namespace

TEST(Recording, HoldsEveryLineRequestReplyAndSettingOfARunAndAppendsTheNextRun) {
    TempDir dir;
    const std::string path = dir / "run.tolvane";
    std::int64_t began = 0, ended = 0;
    {
        RecordedForm m(path);
        began = m.f.Clock.EpochMs();
        m.f.chkTolvane.Click();  // the value test, with a band of 1 around 0
        m.f.chkConnect.Click();
        m.f.Winsock1.RaiseConnect();
        m.f.platform.AdvanceMs(m.f.tmrSendData.Interval());
        // Every 10th reply out of the band, and a few that the value test cannot read.
        for (int i = 0; i < 130; ++i) m.Cycle(i % 10 == 0 ? "7.5\r\n" : i % 25 == 24 ? "abc\r\n" : "0.5\r\n");
        m.f.txtNewInterval.Text("250");
        m.f.cmdChangeTimeInterval.Click();
        m.f.platform.AdvanceMs(3);
        for (int i = 0; i < 5; ++i) m.Cycle("0.25\r\n");
        m.f.platform.AdvanceMs(5000);  // a request unanswered: a receive time-out
        m.f.Winsock1.RaiseConnect();
        m.f.Winsock1.RaiseError();  // refused
        ended = m.f.Clock.EpochMs();
        EXPECT_LE(m.f.lstReceive.ListCount(), 101) << "the window's own list still clears past 100 lines";
        m.Stop();

        Db db(path);
        EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(db.Int("PRAGMA application_id"), kApplicationId);
        EXPECT_EQ(db.Int("PRAGMA user_version"), kSchemaVersion);
        EXPECT_EQ(db.One("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(
            db.Rows("SELECT link, version, began_ms, ended_ms FROM runs"),
            (std::vector<std::vector<std::string>>{{"window", "9.8.7", std::to_string(began), std::to_string(ended)}}));

        // Every line of every list, with its note and moment, in order.
        std::vector<std::vector<std::string>> expected;
        for (const Tape::Line& l : m.tape.lines)
            expected.push_back({std::string(LogListName(l.list)), l.line, l.note.time, Null(l.note.roundTrip),
                                Null(l.note.reason), std::to_string(l.epochMs)});
        const auto lines = db.Rows(
            "SELECT list, line, note_time, round_trip_ms, reason, time_ms FROM lines WHERE run_id = 1 ORDER BY id");
        EXPECT_EQ(lines, expected);
        EXPECT_GT(db.Int("SELECT count(*) FROM lines WHERE list = 'Receive'"), 130) << "more than the list keeps";
        for (const char* list : {"CheckFault", "ReconnectTimeOut", "ReceiveTimeOut", "WinsockError", "SubError"}) {
            EXPECT_GT(db.Int(std::string("SELECT count(*) FROM lines WHERE list = '") + list + "'"), 0) << list;
        }

        // Every request and every reply, the replies with their round trips.
        std::vector<std::vector<std::string>> requests, replies;
        for (const std::string& r : m.tape.requests) requests.push_back({r});
        for (const auto& [r, us] : m.tape.replies) replies.push_back({r, us >= 0 ? std::to_string(us) : "NULL"});
        EXPECT_EQ(requests.size(), m.f.Winsock1.Sent().size());
        EXPECT_EQ(db.Rows("SELECT data FROM exchanges WHERE direction = 'request' ORDER BY id"), requests);
        EXPECT_EQ(db.Rows("SELECT data, round_trip_us FROM exchanges WHERE direction = 'reply' ORDER BY id"), replies);
        EXPECT_EQ(db.One("SELECT round_trip_us FROM exchanges WHERE direction = 'reply' LIMIT 1"), "3000");

        // The settings at the start and at each change.
        const auto settings = db.Rows(
            "SELECT host, port, request, line_end, interval_ms, timeout_ms, value_test, "
            "target, tolerance FROM settings ORDER BY id");
        ASSERT_GE(settings.size(), 3u);
        EXPECT_EQ(settings.front(), (std::vector<std::string>{"", "0", "", "none", "500", "5000", "0", "0.0", "0.0"}));
        EXPECT_EQ(settings[1][6], "1") << "the value test ticked";
        EXPECT_EQ(db.Int("SELECT count(*) FROM settings WHERE interval_ms = 250 AND host = '127.0.0.1' AND "
                         "port = 10000 AND request = '19256'"),
                  1);

        // The other events.
        EXPECT_EQ(db.Rows("SELECT count(*), min(value), max(value), min(fault) FROM events WHERE kind = 'value_test'"),
                  (std::vector<std::vector<std::string>>{{"13", "7.5", "7.5", "1"}}))
            << "the faults of the value test";
        EXPECT_EQ(db.Int("SELECT count(*) FROM events WHERE kind = 'receive_timeout'"), 1);
        EXPECT_EQ(db.Int("SELECT count(*) FROM events WHERE kind = 'connected'"), 2);
        EXPECT_EQ(db.One("SELECT number || ' ' || description FROM events WHERE kind = 'socket_error'"),
                  "10061 10061: Connection is forcefully rejected");
    }
    {
        RecordedForm m(path);
        m.f.chkConnect.Click();
        m.f.Winsock1.RaiseConnect();
        m.Cycle("1\r\n");
        m.Stop();
        Db db(path);
        EXPECT_EQ(db.Int("SELECT count(*) FROM runs"), 2) << "reopening appends a run";
        EXPECT_EQ(db.Int("SELECT count(*) FROM runs WHERE ended_ms IS NULL"), 0);
        EXPECT_EQ(db.Int("SELECT count(*) FROM lines WHERE run_id = 2"), static_cast<long long>(m.tape.lines.size()));
        EXPECT_EQ(db.Int("SELECT count(*) FROM exchanges WHERE run_id = 2 AND direction = 'reply'"), 1);
    }
}

TEST(Recording, TagsEachLinkOfOneFileWithItsOwnRun) {
    TempDir dir;
    const std::string path = dir / "probe.tolvane";
    Recorder rec(path, 1024, "1");
    IMonitorObserver* a = rec.Link("east");
    IMonitorObserver* b = rec.Link("west");
    a->RequestSent("a\r", 1000);
    b->RequestSent("b\r", 1001);
    b->RequestSent("b\r", 1002);
    rec.EndLink(b);
    b->RequestSent("after the end\r", 1003);
    ASSERT_TRUE(rec.Flush());
    {
        Db db(path);
        EXPECT_EQ(db.Rows("SELECT link, count(e.id), ended_ms IS NULL FROM runs JOIN exchanges e ON e.run_id = runs.id "
                          "GROUP BY runs.id ORDER BY runs.id"),
                  (std::vector<std::vector<std::string>>{{"east", "1", "1"}, {"west", "2", "0"}}));
    }
    rec.Close();
    Db db(path);
    EXPECT_EQ(db.Int("SELECT count(*) FROM runs WHERE ended_ms IS NULL"), 0);
}

// Links that come and go, round after round: each run keeps its own rows and
// gets its end, and the recorder holds no more than the links of a round
// (a run whose end is in the file gives its place, and its observer, to the
// next link begun).
TEST(Recording, LinksThatComeAndGoKeepTheirRowsApartAndTheRecorderStaysTheirSize) {
    TempDir dir;
    const std::string path = dir / "restarts.tolvane";
    constexpr int kRounds = 6, kLinks = 40, kStaying = 10;
    Recorder rec(path, 1024, "1");
    std::set<IMonitorObserver*> handed;
    std::vector<std::pair<std::string, IMonitorObserver*>> staying;
    for (int i = 0; i < kStaying; ++i) staying.emplace_back("stay" + std::to_string(i), nullptr);
    for (auto& [name, o] : staying) handed.insert(o = rec.Link(name));
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<std::string, IMonitorObserver*>> going;
        for (int i = 0; i < kLinks; ++i) {
            const std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
            going.emplace_back(name, rec.Link(name));
            handed.insert(going.back().second);
        }
        // Each link's rows name it; rows of ending and staying links interleave.
        for (int k = 0; k < 3; ++k) {
            for (auto& [name, o] : going) o->RequestSent(name, 1000 + k);
            for (auto& [name, o] : staying) o->RequestSent(name, 1000 + k);
        }
        for (auto& [name, o] : going) rec.EndLink(o);
        ASSERT_TRUE(rec.Flush());
    }
    EXPECT_LE(handed.size(), static_cast<std::size_t>(kStaying + 2 * kLinks))
        << "the observers of runs ended and written are handed out again";
    rec.Close();
    Db db(path);
    EXPECT_EQ(db.Int("SELECT count(*) FROM runs"), kStaying + kRounds * kLinks);
    EXPECT_EQ(db.Int("SELECT count(*) FROM runs WHERE ended_ms IS NULL"), 0);
    EXPECT_EQ(db.Int("SELECT count(*) FROM exchanges e JOIN runs r ON r.id = e.run_id WHERE e.data <> r.link"), 0)
        << "every row under its own link's run";
    EXPECT_EQ(db.Int("SELECT count(*) FROM (SELECT count(*) AS n FROM exchanges e JOIN runs r ON r.id = e.run_id "
                     "GROUP BY run_id HAVING n <> (CASE WHEN r.link LIKE 'stay%' THEN 3 * " +
                     std::to_string(kRounds) + " ELSE 3 END))"),
              0)
        << "each run with all its rows";
    EXPECT_EQ(db.Int("SELECT count(*) FROM exchanges"), 3 * kRounds * (kLinks + kStaying));
}

// ------------------------------------------------------------------ faults

namespace {

// A fault put on the file, and taken away again.
struct Fault {
    const char* what;
    const char* reason;  // what the paused status says
    // Prepares the folder and returns the recording's path, or empty with
    // skip set to why the fault cannot be had here.
    std::function<std::string(TempDir&, std::string& skip)> put;
    std::function<void(TempDir&)> take;
    std::function<void(TempDir&)> after = nullptr;  // once the recorder has opened the file
    bool committed = false;                         // rows were committed before the fault
    const char* otherReason = nullptr;              // what it may say instead, where the fault is had another way
};

// Where a small disk cannot be mounted: a limit on the size of the files the
// process writes, so that the recording's log cannot grow (the signal that
// would end the process ignored, so that the write fails instead).
struct FileSizeLimit {
    bool put = false;
    rlimit saved{};
    void (*savedHandler)(int) = SIG_DFL;
    void Put(const std::string& path) {
        std::uintmax_t largest = std::filesystem::file_size(path);
        for (const char* end : {"-wal", "-shm"}) {
            std::error_code ec;
            const std::uintmax_t n = std::filesystem::file_size(path + end, ec);
            if (!ec) largest = std::max(largest, n);
        }
        getrlimit(RLIMIT_FSIZE, &saved);
        savedHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = largest + 4096;
        put = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    void Lift() {
        if (!put) return;
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, savedHandler);
        put = false;
    }
    ~FileSizeLimit() { Lift(); }
};

FileSizeLimit fileSizeLimit;

Holder holder;  // one fault at a time

}  // namespace

TEST(RecordingFaults, NeverTouchTheMonitorAndWriteWhatWaitsOnceTheFaultIsGone) {
    constexpr std::size_t kWidth = 2000;  // wide lines fill a small disk soon
    const Fault faults[] = {
        {"the disk is full", "the disk is full",
         [](TempDir& d, std::string&) {
             std::string at = d.MountTmpfs("small", "1m");
             if (at.empty()) at = d / "small";  // a file-size limit stands in for the small disk
             MakeRecording(at + "/rec.tolvane");
             return at + "/rec.tolvane";
         },
         [](TempDir& d) {
             std::filesystem::remove(d / "small/filler");
             fileSizeLimit.Lift();
         },
         [](TempDir& d) {
             if (TempDir::IsMountPoint(d / "small")) {
                 // Fills what is left of the disk.
                 std::FILE* f = std::fopen((d / "small/filler").c_str(), "wb");
                 std::string block(4096, 'x');
                 while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {}
                 if (f) std::fclose(f);
             } else {
                 fileSizeLimit.Put(d / "small/rec.tolvane");
             }
         },
         true, "the file cannot be written"},
        {"the file cannot be created: its folder is a file", "the file cannot be created or opened",
         [](TempDir& d, std::string&) {
             std::ofstream(d / "folder") << "a file where the folder should be\n";
             return d / "folder/rec.tolvane";
         },
         [](TempDir& d) {
             std::filesystem::remove(d / "folder");
             std::filesystem::create_directory(d / "folder");
         }},
        {"the file cannot be written: a read-only file system", "the file cannot be written",
         [](TempDir& d, std::string& skip) {
             std::string at = d.MountTmpfs("ro", "4m");
             if (at.empty()) {
                 // Without root, a read-only file does the same.
                 at = d / "ro";
                 MakeRecording(at + "/rec.tolvane");
                 std::filesystem::permissions(at + "/rec.tolvane", std::filesystem::perms::owner_read);
                 return at + "/rec.tolvane";
             }
             MakeRecording(at + "/rec.tolvane");
             if (!TempDir::Remount(at, true)) skip = "cannot remount the tmpfs read-only";
             return at + "/rec.tolvane";
         },
         [](TempDir& d) {
             if (!TempDir::Remount(d / "ro", false))
                 std::filesystem::permissions(d / "ro/rec.tolvane", std::filesystem::perms::owner_all);
         },
         nullptr, true},
        {"another process holds the file", "another process holds the file",
         [](TempDir& d, std::string& skip) {
             MakeRecording(d / "rec.tolvane");
             if (!holder.Start(d / "rec.tolvane")) skip = "no process could hold the file";
             return d / "rec.tolvane";
         },
         [](TempDir&) { holder.Stop(); }, nullptr, true},
        {"the file is not a database", "the file is not a recording",
         [](TempDir& d, std::string&) {
             std::ofstream(d / "rec.tolvane") << std::string(5000, 'n') << "\n";
             return d / "rec.tolvane";
         },
         [](TempDir& d) { std::filesystem::remove(d / "rec.tolvane"); }},
        {"the file is another application's database", "the file is not a recording (another application's database)",
         [](TempDir& d, std::string&) {
             MakeDatabase(d / "rec.tolvane", "PRAGMA application_id = 42; CREATE TABLE notes(text);");
             return d / "rec.tolvane";
         },
         [](TempDir& d) { std::filesystem::remove(d / "rec.tolvane"); }},
        {"the file is a plain SQLite file of another program",
         "the file is not a recording (another application's database)",
         [](TempDir& d, std::string&) {
             MakeDatabase(d / "rec.tolvane",
                          "CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT); "
                          "INSERT INTO accounts(name) VALUES ('kept');");
             return d / "rec.tolvane";
         },
         [](TempDir& d) { std::filesystem::remove(d / "rec.tolvane"); }},
        {"the file has the recording's application id and no schema version",
         "the file is not a recording (no schema version)",
         [](TempDir& d, std::string&) {
             MakeDatabase(d / "rec.tolvane", "PRAGMA application_id = 1416588406; CREATE TABLE runs(id);");
             return d / "rec.tolvane";
         },
         [](TempDir& d) { std::filesystem::remove(d / "rec.tolvane"); }},
        {"the file's schema is newer", "the file has schema 99, newer than this program's 2",
         [](TempDir& d, std::string&) {
             MakeDatabase(d / "rec.tolvane", "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                                 "; PRAGMA user_version = 99; CREATE TABLE runs(id);");
             return d / "rec.tolvane";
         },
         [](TempDir& d) { std::filesystem::remove(d / "rec.tolvane"); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        TempDir dir;
        std::string skip;
        const std::string path = fault.put(dir, skip);
        if (!skip.empty()) {
            std::printf("[  SKIPPED ] %s: %s\n", fault.what, skip.c_str());
            continue;
        }
        const bool foreign = std::string(fault.reason).find("recording") != std::string::npos ||
                             std::string(fault.reason).find("newer") != std::string::npos;
        const std::string before = foreign ? FileBytes(path) : std::string();

        RecorderOptions options;
        options.retryIntervalMs = 100;
        options.maxWaitingRows = 100;
        std::atomic<int> changes{0};
        Recorder rec(path, 1024, "1", options);
        rec.OnStateChange([&](const RecorderStatus&) { changes++; });
        IMonitorObserver* link = rec.Link("window");
        rec.Flush();
        if (fault.after) fault.after(dir);

        // The observer calls go on while the file refuses: rows wait in
        // memory, up to the bound, and the oldest are dropped past it.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 250; i += 10) {
            Emit(link, i, i + 10, kWidth);
            rec.Flush(2000);
        }
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(WaitFor([&] { return rec.Status().paused; })) << rec.StatusText();
        const RecorderStatus paused = rec.Status();
        EXPECT_TRUE(paused.reason.rfind(fault.reason, 0) == 0 ||
                    (fault.otherReason && paused.reason.rfind(fault.otherReason, 0) == 0))
            << paused.reason;
        EXPECT_EQ(paused.waiting, 100u);
        EXPECT_EQ(paused.dropped, 150u);
        EXPECT_EQ(paused.text, "Recording paused: " + path + ": " + paused.reason +
                                   "; 100 events waiting, 150 dropped; retrying every 100 ms");
        EXPECT_LT(took, std::chrono::seconds(60));
        EXPECT_GE(rec.StateChanges(), 1u);
        if (foreign) { EXPECT_EQ(FileBytes(path), before) << "a file not ours is never written"; }

        // Once the fault is gone, the retry writes what waited.
        fault.take(dir);
        ASSERT_TRUE(WaitFor([&] { return !rec.Status().paused && rec.Status().waiting == 0; }, 15000))
            << rec.StatusText();
        EXPECT_EQ(rec.StatusText(), "Recording to " + path + ": 0 events waiting");
        rec.Close();
        EXPECT_GE(changes.load(), 2) << "paused, then recording again";

        Db db(path);
        EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
        const std::string run = "(SELECT id FROM runs WHERE link = 'window')";
        EXPECT_EQ(db.One("SELECT min(substr(line, 1, 9)) || ' ' || count(*) FROM lines WHERE run_id = " + run),
                  "line 150. 100")
            << "the newest rows kept";
        EXPECT_EQ(db.One("SELECT number FROM events WHERE kind = 'dropped' AND run_id = " + run), "150");
        if (fault.committed) {
            EXPECT_EQ(db.Int("SELECT count(*) FROM lines WHERE run_id = (SELECT id FROM runs WHERE link = 'before')"),
                      3)
                << "nothing committed is lost";
        }
    }
}

TEST(RecordingLimit, DeletesTheOldestEventsSoThatTheFileStopsGrowing) {
    TempDir dir;
    const std::string path = dir / "bounded.tolvane";
    Recorder rec(path, 1, "1");
    IMonitorObserver* link = rec.Link("window");
    auto fileBytes = [&] {
        std::error_code ec;
        std::uintmax_t n = std::filesystem::file_size(path, ec);
        n += std::filesystem::exists(path + "-wal") ? std::filesystem::file_size(path + "-wal") : 0;
        return n;
    };
    std::uintmax_t largest = 0;
    for (int i = 0; i < 6000; i += 200) {  // about 6 MB of lines
        Emit(link, i, i + 200, 1000);
        ASSERT_TRUE(rec.Flush());
        largest = std::max(largest, fileBytes());
    }
    rec.Close();
    EXPECT_LE(largest, 1536u * 1024) << "the file and its log stay near the limit of 1 MB";
    Db db(path);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.One("SELECT line FROM lines ORDER BY id DESC LIMIT 1").substr(0, 10), "line 5999.");
    EXPECT_GT(db.Int("SELECT min(time_ms) FROM lines"), 1'000'000 + 4000) << "the oldest deleted";
    EXPECT_GT(db.Int("SELECT count(*) FROM lines"), 300);
    EXPECT_EQ(db.Int("SELECT count(*) FROM runs"), 1) << "the runs stay";
}

// ------------------------------------------------------------------ SIGKILL

TEST(RecordingKilled, LosesAtMostTheLastSecondAndLeavesASoundFile) {
    TempDir dir;
    const std::string path = dir / "killed.tolvane";
    MakeRecording(path);
    struct Shared {
        std::atomic<long long> emitted;
        std::atomic<long long> startUs;
    };
    auto* shared =
        static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    new (shared) Shared{};
    const auto nowUs = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Records a line, a request and a reply every 100 µs until killed
        // (or, at the latest, after 20 s).
        Recorder rec(path, 1024, "1");
        IMonitorObserver* link = rec.Link("killed");
        shared->startUs = nowUs();
        for (long long i = 0; nowUs() - shared->startUs < 20'000'000; ++i) {
            link->RequestSent("19256\r", 2'000'000 + i);
            link->ReplyReceived("42.5\r\n", 213, 2'000'000 + i);
            link->LineAdded(LogList::Receive, "line " + std::to_string(i), LineNote{"10:00:00.000", "0.213", ""},
                            2'000'000 + i);
            shared->emitted = i + 1;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        _exit(0);
    }
    ASSERT_TRUE(WaitFor([&] { return shared->emitted.load() > 1000; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const long long emitted = shared->emitted.load();
    const double seconds = (nowUs() - shared->startUs.load()) / 1e6;
    munmap(shared, sizeof(Shared));

    Db db(path);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.Rows("SELECT link, ended_ms IS NULL FROM runs ORDER BY id DESC LIMIT 1"),
              (std::vector<std::vector<std::string>>{{"killed", "1"}}));
    const long long recorded = db.Int("SELECT count(*) FROM lines WHERE run_id = 2");
    const double perSecond = emitted / seconds;
    EXPECT_GE(recorded, emitted - static_cast<long long>(perSecond * 1.0) - 50)
        << emitted << " lines emitted in " << seconds << " s, " << recorded << " recorded";
    EXPECT_NEAR(db.Int("SELECT count(*) FROM exchanges WHERE run_id = 2"), 2 * recorded, 2);
}

// The monitor runs exactly as it does unrecorded while its file refuses.
TEST(RecordingFaults, LeaveTheMonitorAsItIsUnrecorded) {
    auto run = [](const std::string* path) {
        sim::SimForm f;
        f.txtIP.Text("127.0.0.1");
        f.Load();
        std::unique_ptr<Recorder> rec;
        if (path) {
            RecorderOptions options;
            options.retryIntervalMs = 20;
            rec = std::make_unique<Recorder>(*path, 1024, "1", options);
            f.form.AddObserver(rec->Link("window"));
        }
        f.chkConnect.Click();
        f.Winsock1.RaiseConnect();
        for (int i = 0; i < 300; ++i) {
            f.platform.AdvanceMs(500);
            if (i % 50 != 49) f.Winsock1.RaiseDataArrival(std::to_string(i) + "\r\n");
        }
        if (rec) {
            rec->Flush();
            EXPECT_TRUE(WaitFor([&] { return rec->Status().paused; })) << rec->StatusText();
        }
        EXPECT_TRUE(f.platform.Errors().empty());
        return std::vector<std::vector<std::string>>{f.Winsock1.Sent(), f.lstReceive.Lines(),
                                                     f.lstReceiveTimeOut.Lines(), f.lstReConnectTimeOut.Lines()};
    };
    const auto unrecorded = run(nullptr);
    TempDir dir;
    std::ofstream(dir / "folder") << "a file where the folder should be\n";
    MakeDatabase(dir / "other.db", "PRAGMA application_id = 42; CREATE TABLE notes(text);");
    for (const std::string& path : {dir / "folder/rec.tolvane", dir / "other.db"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(run(&path), unrecorded);
    }
}

// A reply that comes with no request outstanding has no round trip: its row
// holds NULL, never a number.
TEST(Recording, KeepsNoRoundTripForAReplyPairedWithNoRequest) {
    TempDir dir;
    const std::string path = dir / "unpaired.tolvane";
    RecordedForm m(path);
    m.f.chkConnect.Click();
    m.f.Winsock1.RaiseConnect();
    m.f.platform.AdvanceMs(m.f.tmrSendData.Interval());
    m.f.platform.AdvanceMs(3);
    m.f.Winsock1.RaiseDataArrival("1\r\n");
    m.f.platform.AdvanceMs(1);
    m.f.Winsock1.RaiseDataArrival("2\r\n");  // the request was answered already
    m.f.platform.AdvanceMs(m.f.tmrSendData.Interval() - 4);
    m.Cycle("3\r\n");
    m.Stop();
    ASSERT_EQ(m.tape.replies.size(), 3u);
    ASSERT_EQ(m.tape.replies[1].second, -1) << "the monitor pairs the second reply with no request";
    Db db(path);
    EXPECT_EQ(db.Rows("SELECT data, round_trip_us IS NULL FROM exchanges WHERE direction = 'reply' ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1\r\n", "0"}, {"2\r\n", "1"}, {"3\r\n", "0"}}));
}

// Each row's offset from UTC is the one in force at its moment: a run across
// the change to summer time in Paris (2026-03-29, 02:00 local = 01:00 UTC)
// has +60 before it and +120 within minutes after it.
TEST(Recording, FollowsTheUtcOffsetAcrossADaylightSavingChange) {
    const char* saved = std::getenv("TZ");
    const std::string savedTz = saved ? saved : "";
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    TempDir dir;
    const std::string path = dir / "dst.tolvane";
    constexpr std::int64_t kChange = 1'774'746'000'000;  // 2026-03-29T01:00:00Z
    {
        RecorderOptions options;
        options.clock = [] { return kChange - 3'600'000; };
        Recorder rec(path, 1024, "1", options);
        IMonitorObserver* link = rec.Link("window");
        for (int minute = -60; minute <= 60; minute += 5)
            link->RequestSent(std::to_string(minute), kChange + minute * 60'000LL);
        link->ReceiveTimedOut(kChange + 3 * 60'000);
        link->LineAdded(LogList::ReceiveTimeOut, "late", LineNote{"03:03:00.000", "", ""}, kChange + 3 * 60'000);
    }
    if (saved) setenv("TZ", savedTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    Db db(path);
    EXPECT_EQ(db.Int("SELECT began_utc_offset_min FROM runs"), 60);
    EXPECT_EQ(db.Rows("SELECT DISTINCT utc_offset_min FROM exchanges WHERE time_ms < " + std::to_string(kChange)),
              (std::vector<std::vector<std::string>>{{"60"}}));
    EXPECT_EQ(db.Rows("SELECT DISTINCT utc_offset_min FROM exchanges WHERE time_ms >= " +
                      std::to_string(kChange + 5 * 60'000)),
              (std::vector<std::vector<std::string>>{{"120"}}));
    EXPECT_EQ(db.Int("SELECT utc_offset_min FROM events"), 120);
    EXPECT_EQ(db.Int("SELECT utc_offset_min FROM lines"), 120);
}

// How far a trim goes: past the limit the oldest rows go until the file is
// back at 90 % of it (not just under it, nor far below), whether it grows by
// lines or by events alone (a link that only errors).
TEST(RecordingLimit, TrimsBackToNinetyPercentWhetherLinesOrEventsAloneMakeItGrow) {
    struct Case {
        const char* what;
        const char* table;
        void (*emit)(IMonitorObserver*, int from, int to);
    };
    const Case cases[] = {
        {"lines", "lines", [](IMonitorObserver* link, int from, int to) { Emit(link, from, to, 1000); }},
        {"events alone", "events",
         [](IMonitorObserver* link, int from, int to) {
             for (int i = from; i < to; ++i)
                 link->SocketError(10061, "10061: refused " + std::to_string(i) + std::string(1000, '.'),
                                   1'000'000 + i);
         }},
    };
    constexpr std::int64_t kLimit = 1 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir / "bounded.tolvane";
        Recorder rec(path, 1, "1");
        IMonitorObserver* link = rec.Link("window");
        const std::string oldest = std::string("SELECT min(time_ms) FROM ") + c.table;
        int trims = 0;
        long long firstKept = 1'000'000;
        for (int i = 0; i < 6000; i += 20) {  // 20 kB at a time: the trim's depth shows
            c.emit(link, i, i + 20);
            ASSERT_TRUE(rec.Flush());
            Db db(path);
            const long long kept = db.Int(oldest);
            if (kept == firstKept) continue;
            // Just trimmed: the rows in use fill 80 to 90 % of the limit.
            firstKept = kept;
            ++trims;
            const long long used =
                (db.Int("PRAGMA page_count") - db.Int("PRAGMA freelist_count")) * db.Int("PRAGMA page_size");
            EXPECT_LE(used, kLimit * 9 / 10) << "after the trim at row " << i;
            EXPECT_GE(used, kLimit * 7 / 10) << "after the trim at row " << i;
        }
        rec.Close();
        EXPECT_GE(trims, 3);
        Db db(path);
        EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
        EXPECT_GT(db.Int(oldest), 1'000'000 + 4000) << "the oldest deleted";
        EXPECT_EQ(db.Int(std::string("SELECT max(time_ms) FROM ") + c.table), 1'000'000 + 5999) << "the newest kept";
    }
}

// A paused recorder tries its file at its retry interval, never more often,
// however many rows come meanwhile.
TEST(RecordingFaults, APausedRecorderTriesTheFileNoMoreOftenThanItsRetryInterval) {
    TempDir dir;
    std::ofstream(dir / "folder") << "a file where the folder should be\n";
    RecorderOptions options;
    options.retryIntervalMs = 300;
    options.maxWaitingRows = 100;  // many rows wake the writer, to keep them in their bound
    Recorder rec(dir / "folder/rec.tolvane", 1024, "1", options);
    IMonitorObserver* link = rec.Link("window");
    ASSERT_TRUE(WaitFor([&] { return rec.Status().paused; }, 5000));
    const std::uint64_t tries = rec.Status().tries;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {  // 2 s of 50 rows every 20 ms
        Emit(link, i * 50, i * 50 + 50);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t tried = rec.Status().tries - tries;
    EXPECT_LE(tried, static_cast<std::uint64_t>(ms / 300) + 1) << "in " << ms << " ms";
    EXPECT_GE(tried, 2u) << "in " << ms << " ms";
    EXPECT_EQ(rec.Status().waiting, 100u);
}

// The bound on waiting rows holds by bytes as well as by count: a few large
// rows are kept within the bytes, the oldest dropped and counted.
TEST(RecordingFaults, WaitingRowsAreBoundByTheirBytesToo) {
    TempDir dir;
    std::ofstream(dir / "folder") << "a file where the folder should be\n";
    RecorderOptions options;
    options.retryIntervalMs = 100;
    options.maxWaitingBytes = 1u << 20;  // five rows of 200 kB
    Recorder rec(dir / "folder/rec.tolvane", 1024, "1", options);
    IMonitorObserver* link = rec.Link("window");
    for (int i = 0; i < 20; ++i) {
        Emit(link, i, i + 1, 200'000);
        rec.Flush(2000);
    }
    const RecorderStatus paused = rec.Status();
    ASSERT_TRUE(paused.paused);
    EXPECT_EQ(paused.waiting, 5u);
    EXPECT_EQ(paused.dropped, 15u);
    std::filesystem::remove(dir / "folder");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_TRUE(WaitFor([&] { return !rec.Status().paused && rec.Status().waiting == 0; })) << rec.StatusText();
    rec.Close();
    Db db(dir / "folder/rec.tolvane");
    EXPECT_EQ(db.Rows("SELECT substr(line, 1, 7) FROM lines ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"line 15"}, {"line 16"}, {"line 17"}, {"line 18"}, {"line 19"}}));
    EXPECT_EQ(db.One("SELECT group_concat(number) FROM events WHERE kind = 'dropped'"), "15");
}

// Rows refused while the writer is stuck (another process holds the file
// and the batch is full) are counted: once the file is free, exactly one
// dropped event holds their number, and later commits add none.
TEST(RecordingFaults, RowsRefusedWhileTheWriterIsStuckAreCountedInOneDroppedEvent) {
    TempDir dir;
    const std::string path = dir / "held.tolvane";
    MakeRecording(path);
    Holder held;
    ASSERT_TRUE(held.Start(path));
    RecorderOptions options;
    options.busyTimeoutMs = 1500;
    options.maxWaitingRows = 50;
    options.retryIntervalMs = 100;
    Recorder rec(path, 1024, "1", options);
    IMonitorObserver* link = rec.Link("window");
    Emit(link, 0, 200);  // 50 taken, 150 refused at once
    ASSERT_TRUE(WaitFor([&] { return rec.Status().paused; })) << rec.StatusText();
    EXPECT_EQ(rec.Status().dropped, 150u);
    held.Stop();
    ASSERT_TRUE(WaitFor([&] { return !rec.Status().paused && rec.Status().waiting == 0; })) << rec.StatusText();
    for (int i = 200; i < 230; i += 10) {
        Emit(link, i, i + 10);
        ASSERT_TRUE(rec.Flush());
    }
    rec.Close();
    Db db(path);
    const std::string run = "(SELECT id FROM runs WHERE link = 'window')";
    EXPECT_EQ(db.Rows("SELECT number FROM events WHERE kind = 'dropped' AND run_id = " + run),
              (std::vector<std::vector<std::string>>{{"150"}}));
    EXPECT_EQ(db.Int("SELECT count(*) FROM lines WHERE run_id = " + run), 80);
}

// A file replaced while the recorder is paused: on the retry the run is
// written again in the new file (whose own runs take the numbers it had),
// the rows that waited under it.
TEST(RecordingFaults, AFileReplacedWhilePausedGetsTheRunAgainWithTheWaitingRows) {
    TempDir dir;
    const std::string path = dir / "rec.tolvane";
    MakeRecording(dir / "new.tolvane");  // its run 1 is "before"
    std::ofstream(dir / "junk") << std::string(5000, 'j') << "\n";
    RecorderOptions options;
    options.retryIntervalMs = 100;
    options.commitIntervalMs = 50;
    options.slowCommitMs = 100;
    Recorder rec(path, 1024, "1", options);
    IMonitorObserver* link = rec.Link("window");
    Emit(link, 0, 10);
    ASSERT_TRUE(rec.Flush());  // run 1 of the first file
    std::filesystem::rename(dir / "junk", path);
    Emit(link, 10, 20);
    ASSERT_TRUE(WaitFor([&] { return rec.Status().reason == "the file is not a recording"; })) << rec.StatusText();
    std::filesystem::rename(dir / "new.tolvane", path);
    ASSERT_TRUE(WaitFor([&] { return !rec.Status().paused && rec.Status().waiting == 0; })) << rec.StatusText();
    Emit(link, 20, 25);
    rec.Close();
    Db db(path);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(
        db.Rows("SELECT r.link, count(l.id), min(l.line), r.ended_ms IS NOT NULL FROM runs r "
                "LEFT JOIN lines l ON l.run_id = r.id GROUP BY r.id ORDER BY r.id"),
        (std::vector<std::vector<std::string>>{{"before", "3", "line 0", "1"}, {"window", "15", "line 10", "1"}}));
}
// Where no recording can be made is said before anything starts, naming the
// path and what is wrong with it; where one can, nothing is said and nothing
// is written.
TEST(RecordingPath, APathThatCannotTakeARecordingIsNamedWithWhy) {
    TempDir dir;
    std::ofstream(dir / "file") << "x";
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "existing.tolvane") << "";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string description;  // empty when the path can take a recording
    } cases[] = {
        {dir / "new.tolvane", ""},
        {dir / "existing.tolvane", ""},
        {dir / "nodir/run.tolvane",
         "the folder of \"" + dir / "nodir/run.tolvane" + "\" does not exist (\"" + dir / "nodir" + "\")"},
        {dir / "nodir/deeper/run.tolvane", "the folder of \"" + dir / "nodir/deeper/run.tolvane" +
                                               "\" does not exist (\"" + dir / "nodir/deeper" + "\")"},
        {dir / "file/run.tolvane",
         "the folder of \"" + dir / "file/run.tolvane" + "\" is not a folder (\"" + dir / "file" + "\" is a file)"},
        {dir / "folder", "\"" + dir / "folder" + "\" is a folder, not a file"},
        {dir / "folder/", "\"" + dir / "folder/" + "\" names a folder, not a file"},
        {"", "the recording's file name is empty"},
        // Not a file of its own: the database's journal would go beside it
        // (in /dev), and nothing could be recorded in it.
        {"/dev/null", "\"/dev/null\" is a character device, not a regular file"},
        {dir / "fifo", "\"" + dir / "fifo" + "\" is a named pipe (FIFO), not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            CheckRecordingPath(c.path);
            EXPECT_EQ(c.description, "") << "no error";
        } catch (const RuntimeError& e) { EXPECT_EQ(e.Description(), c.description); }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new.tolvane")) << "the check writes nothing";

    // A folder nobody may write in, root included: a read-only file system.
    const std::string ro = dir.MountTmpfs("ro", "1m");
    if (ro.empty() || !TempDir::Remount(ro, true)) GTEST_SKIP() << "no read-only tmpfs here (needs root)";
    try {
        CheckRecordingPath(ro + "/run.tolvane");
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.Description(), "the folder of \"" + ro + "/run.tolvane\" cannot be written in (\"" + ro +
                                       "\": Read-only file system)");
    }
}
