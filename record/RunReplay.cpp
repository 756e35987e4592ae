#include "record/RunReplay.h"

#include <sqlite3.h>

#include <cstring>

#include "base/RuntimeError.h"
#include "record/Schema.h"

namespace tolvane::record {
namespace {

// A statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const std::string& path, const char* sql) : db_(db), path_(path) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) Fail();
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
        if (sqlite3_errcode(db_) == SQLITE_NOTADB) throw RuntimeError("\"" + path_ + "\" is not a recording");
        throw RuntimeError("Cannot read \"" + path_ + "\": " + sqlite3_errmsg(db_));
    }

private:
    sqlite3* db_;
    const std::string& path_;
    sqlite3_stmt* st_ = nullptr;
};

// A recording opened to be read, never written: it may be one that is being
// recorded at the same moment.
class Recording {
public:
    explicit Recording(const std::string& path) : path_(path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close_v2(db_);
            throw RuntimeError("Cannot open \"" + path + "\": " + why);
        }
        sqlite3_busy_timeout(db_, 2000);
        try {
            Validate();
        } catch (...) {
            sqlite3_close_v2(db_);
            throw;
        }
    }
    ~Recording() { sqlite3_close_v2(db_); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    Statement Query(const char* sql) { return Statement(db_, path_, sql); }

private:
    std::int64_t Pragma(const char* sql) {
        Statement st(db_, path_, sql);
        return st.Step() ? st.Int(0) : 0;
    }
    void Validate() {
        const std::int64_t id = Pragma("PRAGMA application_id");
        const std::int64_t version = Pragma("PRAGMA user_version");
        if (id != kApplicationId || version < 1) throw RuntimeError("\"" + path_ + "\" is not a recording");
        if (version > kSchemaVersion)
            throw RuntimeError("\"" + path_ + "\" is a recording of a newer schema (" + std::to_string(version) +
                               ") than this program reads (" + std::to_string(kSchemaVersion) + ")");
    }

    const std::string path_;
    sqlite3* db_ = nullptr;
};

}  // namespace

std::vector<RunInfo> ListRuns(const std::string& path) {
    Recording recording(path);
    Statement st = recording.Query(
        "SELECT r.id, r.link, r.began_ms, r.began_utc_offset_min, r.ended_ms, "
        "CASE WHEN r.ended_ms IS NULL THEN max(coalesce((SELECT max(time_ms) FROM exchanges WHERE run_id = r.id), -1), "
        "coalesce((SELECT max(time_ms) FROM lines WHERE run_id = r.id), -1), "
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
        if (!run.Step()) throw RuntimeError("\"" + path + "\" holds no run " + std::to_string(runId));
    }

    // Each table is in the order the monitor told its rows; the two are
    // merged by their moments. Within one millisecond a reply goes before an
    // event: a time-out, an error or a close can follow a reply at once, but
    // a reply comes after a connection or a time-out only once a request has
    // gone, an interval later.
    Statement exchanges = recording.Query(
        "SELECT time_ms, direction = 'request', round_trip_us FROM exchanges WHERE run_id = ?1 ORDER BY id");
    Statement events = recording.Query(
        "SELECT time_ms, kind FROM events WHERE run_id = ?1 AND kind IN ('receive_timeout', 'socket_error', 'closed', "
        "'connected') ORDER BY id");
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
        else statistics.Connection(at);
        event = events.Step();
    }
    return statistics;
}

}  // namespace tolvane::record
