// SPDX-License-Identifier: Apache-2.0
// How long tolvane-report takes on a large recording with many runs cut
// short (every kill or crash of a probe leaves one per link).
//
//   tolvane-report-size REPORT [--mb N] [--runs N] [--v1-mb N] [--dir DIR] [--keep]
//
// Makes the recording with a recorder (its runs, their settings and first
// rows), then fills it to about N MB (1024 by default) with the rows of
// every run, written straight into its tables in large transactions, each
// run's last moment kept as the recorder keeps it; leaves every run with no
// end; then times the report (the built program REPORT) on the file, and on
// a smaller one of the same kind (4 MB by default) marked as schema 1 (no
// last moment kept: the report searches the rows for each run's last one),
// for comparison.
// Prints the figures as text and one JSON line.
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "record/Recorder.h"

using namespace tolvane;

namespace {

void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "tolvane-report-size: %s: %s\n", sql.c_str(), error ? error : "?");
        std::exit(1);
    }
}

std::uintmax_t FileBytes(const std::string& path) {
    std::error_code ec;
    std::uintmax_t n = std::filesystem::file_size(path, ec);
    const std::uintmax_t wal = std::filesystem::file_size(path + "-wal", ec);
    return n + (ec ? 0 : wal);
}

// Makes a recording of `runs` runs cut short, of about `mb` MB.
void Make(const std::string& path, int runs, std::int64_t mb) {
    constexpr std::int64_t kT0 = 1'797'757'200'000;
    {
        record::RecorderOptions options;
        options.clock = [] { return kT0; };
        record::Recorder rec(path, mb * 2, "bench", options);
        for (int k = 0; k < runs; ++k) {
            IMonitorObserver* link = rec.Link("link" + std::to_string(k));
            MonitorSettings s;
            s.host = "127.0.0.1";
            s.port = 10000 + k % 1000;
            s.request = "19256";
            s.intervalMs = 1000;
            s.timeOutMs = 5000;
            link->SettingsChanged(s, kT0);
            link->Connected(kT0 + 1);
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    Exec(db, "PRAGMA synchronous=OFF");
    sqlite3_stmt *request = nullptr, *line = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO exchanges(run_id, time_ms, utc_offset_min, direction, data, round_trip_us) "
                       "VALUES (?1, ?2, 60, 'request', '19256\r', NULL), (?1, ?2 + 1, 60, 'reply', '42.5\r\n', 1500)",
                       -1, &request, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO lines(run_id, time_ms, utc_offset_min, list, line, note_time, round_trip_ms) "
                       "VALUES (?1, ?2 + 1, 60, 'Receive', '20/12/2026 10:00:00 ==>42.5', '10:00:00.001', '1.500')",
                       -1, &line, nullptr);
    std::int64_t cycle = 0;
    while (static_cast<std::int64_t>(FileBytes(path)) < mb * 1024 * 1024) {
        Exec(db, "BEGIN");
        for (int n = 0; n < std::max(1, 20000 / runs); ++n, ++cycle) {
            for (int k = 1; k <= runs; ++k) {
                const std::int64_t t = kT0 + 1000 + cycle * 1000 + k % 997;
                for (sqlite3_stmt* st : {request, line}) {
                    sqlite3_bind_int64(st, 1, k);
                    sqlite3_bind_int64(st, 2, t);
                    sqlite3_step(st);
                    sqlite3_reset(st);
                }
            }
        }
        Exec(db, "UPDATE runs SET last_ms = " + std::to_string(kT0 + 1000 + (cycle - 1) * 1000 + 1) +
                     " + id % 997, ended_ms = NULL");
        Exec(db, "COMMIT");
    }
    sqlite3_finalize(request);
    sqlite3_finalize(line);
    sqlite3_close(db);
}

double TimeReport(const std::string& report, const std::string& path, int& status) {
    const std::string command = "TZ=UTC " + report + " " + path + " > /dev/null";
    const auto start = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: tolvane-report-size REPORT [--mb N] [--runs N] [--v1-mb N] [--dir DIR] [--keep]\n");
        return 2;
    }
    const std::string report = argv[1];
    std::int64_t mb = 1024;
    int runs = 4000;
    std::string dir = std::filesystem::temp_directory_path().string();
    bool keep = false;
    std::int64_t v1Mb = 4;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc) mb = std::atoll(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--v1-mb" && i + 1 < argc) v1Mb = std::atoll(argv[++i]);
        else if (a == "--keep") keep = true;
    }
    const std::string path = dir + "/report-size.tolvane";
    const std::string small = dir + "/report-size-v1.tolvane";
    for (const std::string& p : {path, small})
        for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(p + end);

    const auto made = std::chrono::steady_clock::now();
    Make(path, runs, mb);
    const double makeS = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
    int status = 0;
    const double reportS = TimeReport(report, path, status);
    const std::uintmax_t bytes = FileBytes(path);
    std::printf("recording: %.0f MB, %d runs cut short, made in %.1f s\n", bytes / 1048576.0, runs, makeS);
    std::printf("report (schema 2, last moments kept): %.2f s (status %d)\n", reportS, status);

    // A smaller file of the same kind, read as schema 1.
    Make(small, runs, v1Mb);
    {
        sqlite3* db = nullptr;
        sqlite3_open(small.c_str(), &db);
        Exec(db, "PRAGMA user_version = 1");
        sqlite3_close(db);
    }
    int smallStatus = 0;
    const double smallS = TimeReport(report, small, smallStatus);
    const std::uintmax_t smallBytes = FileBytes(small);
    std::printf("report (schema 1, rows searched per run) of %.0f MB: %.2f s (status %d)\n", smallBytes / 1048576.0,
                smallS, smallStatus);
    std::printf("{\"mb\": %.0f, \"runs\": %d, \"report_s\": %.3f, \"v1_mb\": %.0f, \"v1_report_s\": %.3f}\n",
                bytes / 1048576.0, runs, reportS, smallBytes / 1048576.0, smallS);
    if (!keep)
        for (const std::string& p : {path, small})
            for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(p + end);
    return status == 0 && smallStatus == 0 ? 0 : 1;
}
