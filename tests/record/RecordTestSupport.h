// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "record/Recorder.h"

namespace tolvane::record::testing {

// A folder of its own under the build tree, removed afterwards (with any
// file system the test mounted on it).
class TempDir {
public:
    TempDir() {
        std::filesystem::create_directories(TOLVANE_RECORD_TEST_DIR);
        std::string pattern = std::string(TOLVANE_RECORD_TEST_DIR) + "/t.XXXXXX";
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // A small tmpfs at name, where the tests run as root; empty when it
    // cannot be had, else the mount point. It is mounted in a mount
    // namespace of the test's own, made at the first mount (on the thread
    // that mounts, before the recorder's threads are started from it), so
    // that the machine's mounts never change, whatever becomes of the test.
    std::string MountTmpfs(const std::string& name, const std::string& size) {
        const std::string at = *this / name;
        std::filesystem::create_directories(at);
        if (geteuid() != 0) return {};
        static const bool own =
            unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!own) return {};
        if (mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) return {};
        mounts_.push_back(at);
        return at;
    }
    static bool IsMountPoint(const std::string& at) {
        struct stat here {
        }, parent{};
        return stat(at.c_str(), &here) == 0 && stat((at + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
    }
    static bool Remount(const std::string& at, bool readOnly) {
        return mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
    }

private:
    std::string path_;
    std::vector<std::string> mounts_;
};

// Runs body in a child process that has a small tmpfs of its own at `at`
// (made in a user and mount namespace of the child's, so that neither root
// nor any change to the machine is needed, and the mount goes with the
// child). The body's test failures are the child's; the outcome is the
// child's: 0 when the body passed, kNoSmallDisk when the namespace or the
// mount cannot be had here, else a failure. Ended after timeoutS seconds.
constexpr int kNoSmallDisk = 77;
inline int InSmallDisk(const std::string& at, const std::string& size, const std::function<void()>& body,
                       int timeoutS = 120) {
    std::filesystem::create_directories(at);
    std::fflush(nullptr);
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(static_cast<unsigned>(timeoutS));
        const auto write = [](const std::string& file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.flush();
            return static_cast<bool>(out);
        };
        bool ok = unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write("/proc/self/setgroups", "deny") &&
                  write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                  write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        if (!ok && uid == 0) ok = unshare(CLONE_NEWNS) == 0;
        ok = ok && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
        if (!ok) _exit(kNoSmallDisk);
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Waits, in steps, until the condition holds or the time is up.
inline bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A read-only look into a recording, as a person with sqlite3 would have.
class Db {
public:
    explicit Db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Every row of a query, each column as text ("NULL" for a null).
    std::vector<std::vector<std::string>> Rows(const std::string& sql) const {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return rows;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                row.push_back(text ? std::string(text, sqlite3_column_bytes(st, i)) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return rows;
    }
    std::string One(const std::string& sql) const {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
    }
    long long Int(const std::string& sql) const { return std::stoll(One(sql)); }

private:
    sqlite3* db_ = nullptr;
};

// Makes an SQLite file by hand (another application's, or a newer schema).
inline void MakeDatabase(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) ADD_FAILURE() << error;
    sqlite3_free(error);
    sqlite3_close(db);
}

// Writes the lines "line N" (of the given width) for N in [from, to).
inline void Emit(IMonitorObserver* link, int from, int to, std::size_t width = 0) {
    for (int i = from; i < to; ++i) {
        std::string line = "line " + std::to_string(i);
        if (line.size() < width) line.resize(width, '.');
        link->LineAdded(LogList::Receive, line, LineNote{"10:00:00.000", "1.000", ""}, 1'000'000 + i);
    }
}

// A recording with one committed run, made before the fault.
inline void MakeRecording(const std::string& path) {
    Recorder rec(path, 1024, "0");
    Emit(rec.Link("before"), 0, 3);
}

inline std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Another process holding the file in an exclusive transaction (forked
// while the test has no other thread).
struct Holder {
    pid_t pid = -1;
    int release = -1;
    bool Start(const std::string& path) {
        int held[2], go[2];
        if (pipe(held) != 0 || pipe(go) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(held[0]);
            close(go[1]);
            sqlite3* db = nullptr;
            char ok = 'n';
            if (sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                sqlite3_exec(db,
                             "BEGIN EXCLUSIVE; INSERT INTO events(run_id, time_ms, utc_offset_min, kind) "
                             "VALUES (1, 0, 0, 'held')",
                             nullptr, nullptr, nullptr) == SQLITE_OK)
                ok = 'y';
            (void)!write(held[1], &ok, 1);
            char c;
            (void)!read(go[0], &c, 1);
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db);
            _exit(0);
        }
        close(held[1]);
        close(go[0]);
        release = go[1];
        char ok = 'n';
        (void)!read(held[0], &ok, 1);
        close(held[0]);
        return pid > 0 && ok == 'y';
    }
    void Stop() {
        if (pid <= 0) return;
        close(release);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Holder() { Stop(); }
};

}  // namespace tolvane::record::testing
