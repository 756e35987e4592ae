// SPDX-License-Identifier: Apache-2.0
#include "record/RunReplay.h"

#include <sqlite3.h>

#include <cstring>

#include "base/RuntimeError.h"
#include "record/Database.h"
#include "record/Schema.h"

namespace tolvane::record {
namespace {

// A statement that finalises itself.
class Statement {
public:
    Statement(const ReadOnlyRecording& file, const char* sql) : file_(file) {
        if (sqlite3_prepare_v2(file.Db(), sql, -1, &st_, nullptr) != SQLITE_OK) Fail();
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Bind(int i, std::int64_t value) { sqlite3_bind_int64(st_, i, value); }
    // The next row; false at the end. A failure raises.
    bool Step() {
        const int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) Fail();
        return false;
    }
    std::int64_t Int(int i) const { return sqlite3_column_int64(st_, i); }
    bool Null(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
    std::optional<std::int64_t> OptionalInt(int i) const {
        if (Null(i)) return std::nullopt;
        return Int(i);
    }
    std::string Text(int i) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, i))) : std::string();
    }

    [[noreturn]] void Fail() const {
        try {
            file_.Fail();
        } catch (const RecordingError& e) { throw RuntimeError(e.what()); }
    }

private:
    const ReadOnlyRecording& file_;
    sqlite3_stmt* st_ = nullptr;
};

// A recording opened to be read, whose failures are run-time errors for
// the window that shows it.
class Recording {
public:
    explicit Recording(const std::string& path) try : file_(path) {
    } catch (const RecordingError& e) { throw RuntimeError(e.what()); }
    Statement Query(const char* sql) { return Statement(file_, sql); }
    std::int64_t Version() const { return file_.Version(); }

private:
    ReadOnlyRecording file_;
};

}  // namespace

std::vector<RunInfo> ListRuns(const std::string& path) {
    Recording recording(path);
    // A run's last moment is kept in it from schema 2 on, found in its rows
    // before.
    Statement st = recording.Query(recording.Version() >= 2
                                       ? "SELECT r.id, r.link, r.began_ms, r.began_utc_offset_min, r.ended_ms, "
                                         "CASE WHEN r.ended_ms IS NULL THEN r.last_ms END FROM runs r ORDER BY r.id"
                                       : "SELECT r.id, r.link, r.began_ms, r.began_utc_offset_min, r.ended_ms, "
                                         "CASE WHEN r.ended_ms IS NULL THEN max(coalesce((SELECT max(time_ms) FROM "
                                         "exchanges WHERE run_id = r.id), "
                                         "-1), coalesce((SELECT max(time_ms) FROM lines WHERE run_id = r.id), -1), "
                                         "coalesce((SELECT max(time_ms) FROM events WHERE run_id = r.id), -1)) END "
                                         "FROM runs r ORDER BY r.id");
    std::vector<RunInfo> runs;
    while (st.Step()) {
        RunInfo run;
        run.id = st.Int(0);
        run.link = st.Text(1);
        run.beganMs = st.Int(2);
        run.utcOffsetMin = static_cast<int>(st.Int(3));
        run.endedMs = st.OptionalInt(4);
        if (!st.Null(5) && st.Int(5) >= 0) run.lastEventMs = st.Int(5);
        runs.push_back(std::move(run));
    }
    return runs;
}

RunStatistics ReplayRun(const std::string& path, std::int64_t runId) {
    Recording recording(path);
    {
        Statement run = recording.Query("SELECT 1 FROM runs WHERE id = ?1");
        run.Bind(1, runId);
        if (!run.Step()) throw RuntimeError(path + " holds no run " + std::to_string(runId));
    }

    // Each table is in the order the monitor told its rows; the two are
    // merged by their moments. Within one millisecond a reply goes before an
    // event: a time-out, an error or a close can follow a reply at once, but
    // a reply comes after a connection or a time-out only once a request has
    // gone, an interval later. The operator's ticks of Connect start the
    // figures since Connect was ticked again, as they did live.
    Statement exchanges = recording.Query(
        "SELECT time_ms, direction = 'request', round_trip_us FROM exchanges WHERE run_id = ?1 ORDER BY id");
    Statement events = recording.Query(
        "SELECT time_ms, kind FROM events WHERE run_id = ?1 AND kind IN ('receive_timeout', 'socket_error', 'closed', "
        "'connected', 'ticked', 'expect_fault') ORDER BY id");
    exchanges.Bind(1, runId);
    events.Bind(1, runId);

    RunStatistics statistics;
    bool exchange = exchanges.Step(), event = events.Step();
    while (exchange || event) {
        if (exchange && (!event || exchanges.Int(0) <= events.Int(0))) {
            if (exchanges.Int(1) != 0) statistics.Request();
            else statistics.Reply(exchanges.Int(0), exchanges.Null(2) ? -1 : exchanges.Int(2));
            exchange = exchanges.Step();
            continue;
        }
        const std::int64_t at = events.Int(0);
        const std::string kind = events.Text(1);
        if (kind == kEventReceiveTimeOut) statistics.TimeOut(at);
        else if (kind == kEventSocketError) statistics.SocketError(at);
        else if (kind == kEventClosed) statistics.Close(at);
        else if (kind == kEventTicked) statistics.Ticked();
        else if (kind == kEventExpectFault) statistics.ExpectFault(at);
        else statistics.Connection(at);
        event = events.Step();
    }
    return statistics;
}

}  // namespace tolvane::record
