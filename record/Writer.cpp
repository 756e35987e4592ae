// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <utility>
#include <vector>

#include "record/Database.h"
#include "record/Rows.h"

// The recorder's writer: the thread that takes the rows the observers
// queued, commits them to the file, keeps the file within its limit and
// within what the disk holds, and notices a file that is not the one it
// opened. Only this thread touches the database.
namespace tolvane::record {

// The writer thread's own state: the connection, its statements and the rows
// waiting to be committed.
struct Recorder::Writer {
    explicit Writer(Recorder& r) : rec(r) {}
    ~Writer() { CloseDb(); }

    Recorder& rec;
    sqlite3* db = nullptr;
    sqlite3_stmt* insRun = nullptr;
    sqlite3_stmt* endRun = nullptr;
    sqlite3_stmt* insLine = nullptr;
    sqlite3_stmt* insExchange = nullptr;
    sqlite3_stmt* insSettings = nullptr;
    sqlite3_stmt* insEvent = nullptr;
    sqlite3_stmt* lastRun = nullptr;
    // A commit's own statements, prepared once: a commit a second at a slow
    // pace then parses nothing.
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    // Lines, requests and replies, a few a cycle, go kRowsPerInsert to a
    // statement: one statement's run for many rows.
    static constexpr int kRowsPerInsert = 16;
    static constexpr int kLineColumns = 9;
    static constexpr int kExchangeColumns = 6;
    sqlite3_stmt* insLines = nullptr;
    sqlite3_stmt* insExchanges = nullptr;
    std::vector<std::pair<const Row*, std::int64_t>> lineRows, exchangeRows;  // gathered, with their run ids
    std::deque<Row> waiting;
    std::size_t waitingBytes = 0;
    std::vector<Run*> slots;  // the runs by their slot, as the writer last looked
    std::vector<Run*> live;   // the runs whose end is not yet written
    std::string error;        // the latest failure, in words

    // The file the connection has open, to notice one removed or replaced
    // at its path.
    dev_t fileDev = 0;
    ino_t fileIno = 0;
    bool replaced = false;  // the latest failure: the file at the path is no longer the one written
    // The write-ahead log and its index as the connection last wrote them.
    struct stat wal {
    }, shm{};
    // The file that passed the integrity check, and the damaged one as it
    // was when it failed: neither is checked again while it stays so.
    dev_t soundDev = 0;
    ino_t soundIno = 0;
    std::string damagedKey;
    // After a full disk, the waiting rows go in small transactions, the
    // write-ahead log emptied after each, so that the log cannot keep the
    // space the file needs.
    bool recovering = false;

    // The local offset from UTC, looked up once per quarter hour of events.
    std::int64_t offsetBucket = INT64_MIN;
    int offsetMin = 0;

    int UtcOffsetMin(std::int64_t epochMs) {
        const std::int64_t bucket = epochMs / (15 * 60 * 1000);
        if (bucket != offsetBucket) {
            offsetBucket = bucket;
            const std::time_t t = static_cast<std::time_t>(epochMs / 1000);
            std::tm tm{};
            localtime_r(&t, &tm);
            offsetMin = static_cast<int>(tm.tm_gmtoff / 60);
        }
        return offsetMin;
    }

    void CloseDb() {
        for (sqlite3_stmt** s : {&insRun, &endRun, &insLine, &insExchange, &insSettings, &insEvent, &lastRun, &begin,
                                 &commit, &insLines, &insExchanges}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        // The log's committed pages go into the file and the log is emptied
        // where the disk allows; the close does the same, but leaves the log
        // at its size when it cannot.
        if (db && recovering && !replaced) EmptyLog();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        if (replaced) {
            // The log of the file that was removed or replaced must not be
            // read as the log of the file now at its path: where the close
            // left it, it goes.
            for (auto [end, was] : {std::pair{"-wal", &wal}, std::pair{"-shm", &shm}}) {
                struct stat now {};
                const std::string name = rec.path_ + end;
                if (was->st_ino != 0 && ::stat(name.c_str(), &now) == 0 && now.st_dev == was->st_dev &&
                    now.st_ino == was->st_ino)
                    ::unlink(name.c_str());
            }
        }
        wal = {};
        shm = {};
    }

    // The failure in words, for the status line.
    std::string Describe(int rc, const char* doing) const {
        const int primary = rc & 0xff;
        std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int sys = db ? sqlite3_system_errno(db) : 0;
        if (sys != 0) detail += std::string(" (") + std::strerror(sys) + ")";
        switch (primary) {
            case SQLITE_FULL: return "the disk is full";
            case SQLITE_BUSY:
            case SQLITE_LOCKED: return "another process holds the file";
            case SQLITE_NOTADB: return std::string("the file ") + kNotADatabase;
            case SQLITE_CORRUPT: return "the file is damaged: " + detail;
            case SQLITE_CANTOPEN: return "the file cannot be created or opened: " + detail;
            case SQLITE_READONLY:
            case SQLITE_PERM:
            case SQLITE_IOERR: return std::string("the file cannot be written: ") + detail;
            default: return std::string(doing) + ": " + detail;
        }
    }

    // Moves the write-ahead log's pages into the file and empties the log;
    // false with error set when the disk (or another process) does not let
    // it.
    bool EmptyLog() {
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if (rc != SQLITE_OK) error = Describe(rc, "writing failed");
        return rc == SQLITE_OK;
    }

    // Runs one of the prepared statements that return no row.
    bool StepOnce(sqlite3_stmt* st, int* rcOut) {
        const int rc = Step(st);
        *rcOut = rc;
        if (rc != SQLITE_OK) error = Describe(rc, "writing failed");
        return rc == SQLITE_OK;
    }

    bool Exec(const char* sql, int* rcOut = nullptr) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rcOut) *rcOut = rc;
        if (rc != SQLITE_OK) error = Describe(rc, "writing failed");
        return rc == SQLITE_OK;
    }

    // One integer from a query; false with error set when it fails.
    bool QueryInt(const char* sql, std::int64_t& out) {
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st);
            if (rc == SQLITE_ROW) {
                out = sqlite3_column_int64(st, 0);
                rc = SQLITE_OK;
            }
        }
        if (rc != SQLITE_OK) error = Describe(rc, "reading failed");
        sqlite3_finalize(st);
        return rc == SQLITE_OK;
    }

    bool Prepare(const char* sql, sqlite3_stmt** st) {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr);
        if (rc != SQLITE_OK) error = Describe(rc, "preparing failed");
        return rc == SQLITE_OK;
    }

    // Looks at an existing file through a read-only connection, which
    // writes nothing to it: a recording of a schema this program knows, and
    // sound (PRAGMA quick_check, once per file). False with error set.
    bool Inspect(const struct stat& file) {
        const std::string key = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino) + ":" +
                                std::to_string(file.st_size) + ":" + std::to_string(file.st_mtim.tv_sec) + "." +
                                std::to_string(file.st_mtim.tv_nsec);
        if (key == damagedKey) return false;  // error still says why
        if (file.st_dev == soundDev && file.st_ino == soundIno) return true;
        int rc = sqlite3_open_v2(rec.path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        if (rc != SQLITE_OK) {
            // A file that cannot even be read is left to the read-write open.
            sqlite3_close_v2(db);
            db = nullptr;
            return true;
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, rec.options_.busyTimeoutMs);
        std::int64_t appId = 0, version = 0, objects = 0;
        bool ok = QueryInt("PRAGMA application_id", appId) && QueryInt("PRAGMA user_version", version) &&
                  QueryInt("SELECT count(*) FROM sqlite_schema", objects);
        if (!ok && (sqlite3_errcode(db) & 0xff) != SQLITE_NOTADB && (sqlite3_errcode(db) & 0xff) != SQLITE_CORRUPT) {
            // Not readable this way (a read-only folder gives the log no
            // room): the read-write open says why.
            sqlite3_close_v2(db);
            db = nullptr;
            return true;
        }
        if (ok && !(appId == 0 && version == 0 && objects == 0)) ok = Known(appId, version);
        bool checked = false;
        if (ok && objects > 0) {
            sqlite3_stmt* st = nullptr;
            std::string result;
            rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr);
            while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
                if (result.empty() && text) result = text;
                rc = SQLITE_OK;
            }
            sqlite3_finalize(st);
            if (rc == SQLITE_DONE && result == "ok") {
                checked = true;
            } else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
                error = Describe(rc, "reading failed");
                ok = false;
            } else {
                if (result.empty()) result = sqlite3_errmsg(db);
                error = "the file is damaged (its integrity check says: " + result + "); it is left as it is";
                damagedKey = key;
                ok = false;
            }
        }
        sqlite3_close_v2(db);
        db = nullptr;
        if (checked) {
            soundDev = file.st_dev;
            soundIno = file.st_ino;
        }
        return ok;
    }

    // An application id and schema version this program writes; false
    // with error set.
    bool Known(std::int64_t appId, std::int64_t version) {
        const std::string why = NotARecording(appId, version);
        if (!why.empty()) error = "the file " + why;
        return why.empty();
    }

    // Opens the file and makes sure it is a recording of this schema (a new
    // or empty file becomes one; one of an older schema is brought up to
    // it). Leaves no connection open on failure.
    bool Open() {
        rec.tries_.fetch_add(1, std::memory_order_relaxed);
        replaced = false;
        struct stat file {};
        if (::stat(rec.path_.c_str(), &file) == 0 && file.st_size > 0 && !Inspect(file)) return false;
        // Only this thread uses the connection: SQLite takes no mutex of its
        // own for each call.
        const int rc = sqlite3_open_v2(rec.path_.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            error = Describe(rc, "opening failed");
            CloseDb();
            return false;
        }
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, rec.options_.busyTimeoutMs);
        if (sqlite3_db_readonly(db, "main") == 1) {
            error = "the file cannot be written: it is read-only";
            CloseDb();
            return false;
        }
        if (!Validate() || !Configure()) {
            CloseDb();
            return false;
        }
        if (::stat(rec.path_.c_str(), &file) != 0) {
            error = "the file cannot be created or opened: it is gone at once";
            CloseDb();
            return false;
        }
        fileDev = file.st_dev;
        fileIno = file.st_ino;
        if (recovering && !EmptyLog()) {
            CloseDb();
            return false;
        }
        // A run committed through an earlier connection is still in the
        // file, unless the file was replaced meanwhile.
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT 1 FROM runs WHERE id = ? AND link = ? AND began_ms = ?", -1, &st, nullptr);
        for (Run* run : live) {
            if (run->dbId == 0) continue;
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, run->dbId);
            sqlite3_bind_text(st, 2, run->link.data(), static_cast<int>(run->link.size()), SQLITE_STATIC);
            sqlite3_bind_int64(st, 3, run->beganMs);
            if (sqlite3_step(st) != SQLITE_ROW) {
                run->dbId = 0;
                run->endWritten = false;
            }
        }
        sqlite3_finalize(st);
        return true;
    }

    bool Validate() {
        std::int64_t appId = 0, version = 0, objects = 0;
        if (!QueryInt("PRAGMA application_id", appId) || !QueryInt("PRAGMA user_version", version) ||
            !QueryInt("SELECT count(*) FROM sqlite_schema", objects))
            return false;
        if (appId == 0 && version == 0 && objects == 0) return Create();
        if (!Known(appId, version)) return false;
        if (version == 1) return Migrate();
        return true;
    }

    // A recording of schema 1 gets the runs' last moments.
    bool Migrate() {
        if (!Exec("BEGIN IMMEDIATE")) return false;
        if (!Exec(kMigrate1To2Sql) || !Exec("COMMIT")) {
            const std::string why = error;
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            error = why;
            return false;
        }
        return true;
    }

    bool Create() {
        if (!Exec("PRAGMA journal_mode=WAL")) return false;
        if (!Exec("BEGIN IMMEDIATE")) return false;
        if (!Exec(kSchemaSql)) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                    "; PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";";
        if (!Exec(pragmas.c_str()) || !Exec("COMMIT")) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        return true;
    }

    bool Configure() {
        // The write-ahead log stays small: a limit of a few MB checkpoints often.
        const std::int64_t pages = std::clamp<std::int64_t>(rec.limitBytes_ / 4096 / 16, 16, 1000);
        // synchronous=NORMAL: a commit is in the log when it returns, and
        // the log is synced at each checkpoint. A killed process loses
        // nothing the kernel holds, so a kill or a crash of the program
        // loses no commit; a power cut may lose the last ones, never the
        // file's soundness. The writer appends at the end of each table and
        // touches the rows of the runs under way: a page cache of 512 KB
        // holds what it reads again, and the recorder's memory stays that
        // whatever the file's size (SQLite's own default grows to 2 MB).
        const std::string sql =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-512; PRAGMA wal_autocheckpoint=" +
            std::to_string(pages) + "; PRAGMA journal_size_limit=" + std::to_string(pages * 4096) + ";";
        if (!Exec(sql.c_str())) return false;
        // The same insert, of kRowsPerInsert rows.
        auto many = [](std::string sql, int columns) {
            for (int i = 0; i < kRowsPerInsert; ++i) {
                sql += i ? ", (" : " (";
                for (int c = 0; c < columns; ++c) sql += c ? ", ?" : "?";
                sql += ')';
            }
            return sql;
        };
        const std::string lines = many(
            "INSERT INTO lines(run_id, time_ms, utc_offset_min, list, line, note_time, round_trip_ms, reason, "
            "continuation) VALUES",
            kLineColumns);
        const std::string exchanges =
            many("INSERT INTO exchanges(run_id, time_ms, utc_offset_min, direction, data, round_trip_us) VALUES",
                 kExchangeColumns);
        return Prepare("BEGIN IMMEDIATE", &begin) && Prepare("COMMIT", &commit) && Prepare(lines.c_str(), &insLines) &&
               Prepare(exchanges.c_str(), &insExchanges) &&
               Prepare("INSERT INTO runs(link, version, began_ms, began_utc_offset_min) VALUES (?, ?, ?, ?)",
                       &insRun) &&
               Prepare("UPDATE runs SET ended_ms = ? WHERE id = ?", &endRun) &&
               Prepare("UPDATE runs SET last_ms = ? WHERE id = ?", &lastRun) &&
               Prepare(
                   "INSERT INTO lines(run_id, time_ms, utc_offset_min, list, line, note_time, round_trip_ms, "
                   "reason, continuation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   &insLine) &&
               Prepare(
                   "INSERT INTO exchanges(run_id, time_ms, utc_offset_min, direction, data, round_trip_us) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   &insExchange) &&
               Prepare(
                   "INSERT INTO settings(run_id, time_ms, utc_offset_min, host, port, request, line_end, "
                   "interval_ms, timeout_ms, value_test, target, tolerance) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   &insSettings) &&
               Prepare(
                   "INSERT INTO events(run_id, time_ms, utc_offset_min, kind, number, description, value, fault) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   &insEvent);
    }

    static void BindText(sqlite3_stmt* st, int i, std::string_view s) {
        sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    static void BindTextOrNull(sqlite3_stmt* st, int i, std::string_view s) {
        if (s.empty()) sqlite3_bind_null(st, i);
        else BindText(st, i, s);
    }

    int Step(sqlite3_stmt* st) {
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }

    // A line's values from parameter at + 1 on.
    void BindLine(sqlite3_stmt* st, int at, const Row& r, std::int64_t runId) {
        sqlite3_bind_int64(st, at + 1, runId);
        sqlite3_bind_int64(st, at + 2, r.epochMs);
        sqlite3_bind_int(st, at + 3, UtcOffsetMin(r.epochMs));
        const std::string_view list = LogListName(static_cast<LogList>(r.list));
        sqlite3_bind_text(st, at + 4, list.data(), static_cast<int>(list.size()), SQLITE_STATIC);
        BindText(st, at + 5, r.TextPart());
        BindText(st, at + 6, r.TimePart());
        BindTextOrNull(st, at + 7, r.RoundTripPart());
        BindTextOrNull(st, at + 8, r.ReasonPart());
        sqlite3_bind_int(st, at + 9, r.flag ? 1 : 0);
    }
    // A request's or a reply's values from parameter at + 1 on.
    void BindExchange(sqlite3_stmt* st, int at, const Row& r, std::int64_t runId) {
        sqlite3_bind_int64(st, at + 1, runId);
        sqlite3_bind_int64(st, at + 2, r.epochMs);
        sqlite3_bind_int(st, at + 3, UtcOffsetMin(r.epochMs));
        sqlite3_bind_text(st, at + 4, r.kind == RowKind::Request ? "request" : "reply", -1, SQLITE_STATIC);
        BindText(st, at + 5, r.TextPart());
        if (r.hasNumber) sqlite3_bind_int64(st, at + 6, r.number);
    }

    // A row into its table: lines, requests and replies are gathered (each
    // table's rows keep their order), the rest written at once.
    int Insert(const Row& r, std::int64_t runId) {
        const bool line = r.kind == RowKind::Line;
        if (!line && r.kind != RowKind::Request && r.kind != RowKind::Reply) return InsertRow(r, runId);
        auto& rows = line ? lineRows : exchangeRows;
        rows.emplace_back(&r, runId);
        return rows.size() == kRowsPerInsert ? WriteGathered(rows) : SQLITE_OK;
    }

    // The rows gathered of one table: kRowsPerInsert in one statement, fewer
    // one by one.
    int WriteGathered(std::vector<std::pair<const Row*, std::int64_t>>& rows) {
        int rc = SQLITE_OK;
        const bool lines = &rows == &lineRows;
        if (rows.size() == kRowsPerInsert) {
            sqlite3_stmt* st = lines ? insLines : insExchanges;
            const int columns = lines ? kLineColumns : kExchangeColumns;
            for (int i = 0; i < kRowsPerInsert; ++i) {
                if (lines) BindLine(st, i * columns, *rows[i].first, rows[i].second);
                else BindExchange(st, i * columns, *rows[i].first, rows[i].second);
            }
            rc = Step(st);
        } else {
            for (std::size_t i = 0; i < rows.size() && rc == SQLITE_OK; ++i)
                rc = InsertRow(*rows[i].first, rows[i].second);
        }
        rows.clear();
        return rc;
    }

    int InsertRow(const Row& r, std::int64_t runId) {
        const int offset = UtcOffsetMin(r.epochMs);
        switch (r.kind) {
            case RowKind::Line: {
                BindLine(insLine, 0, r, runId);
                return Step(insLine);
            }
            case RowKind::Request:
            case RowKind::Reply: {
                BindExchange(insExchange, 0, r, runId);
                return Step(insExchange);
            }
            case RowKind::Settings: {
                sqlite3_stmt* st = insSettings;
                const MonitorSettings& s = *r.settings;
                sqlite3_bind_int64(st, 1, runId);
                sqlite3_bind_int64(st, 2, r.epochMs);
                sqlite3_bind_int(st, 3, offset);
                BindText(st, 4, s.host);
                sqlite3_bind_int64(st, 5, s.port);
                BindText(st, 6, s.request);
                const std::string_view lineEnd = LineEndWord({s.lineEndTicked, s.lineEnding});
                sqlite3_bind_text(st, 7, lineEnd.data(), static_cast<int>(lineEnd.size()), SQLITE_STATIC);
                sqlite3_bind_int64(st, 8, s.intervalMs);
                sqlite3_bind_int64(st, 9, s.timeOutMs);
                sqlite3_bind_int(st, 10, s.valueTest ? 1 : 0);
                sqlite3_bind_double(st, 11, s.target);
                sqlite3_bind_double(st, 12, s.tolerance);
                return Step(st);
            }
            case RowKind::Event: {
                sqlite3_stmt* st = insEvent;
                sqlite3_bind_int64(st, 1, runId);
                sqlite3_bind_int64(st, 2, r.epochMs);
                sqlite3_bind_int(st, 3, offset);
                sqlite3_bind_text(st, 4, r.eventKind, -1, SQLITE_STATIC);
                if (r.hasNumber) sqlite3_bind_int64(st, 5, r.number);
                BindTextOrNull(st, 6, r.TextPart());
                if (r.hasValue) {
                    sqlite3_bind_double(st, 7, r.value);
                    sqlite3_bind_int(st, 8, r.flag ? 1 : 0);
                }
                return Step(st);
            }
        }
        return SQLITE_OK;
    }

    int InsertDropped(std::int64_t runId, std::uint64_t count, std::int64_t epochMs) {
        // At the moment of the newest event dropped.
        sqlite3_stmt* st = insEvent;
        sqlite3_bind_int64(st, 1, runId);
        sqlite3_bind_int64(st, 2, epochMs);
        sqlite3_bind_int(st, 3, UtcOffsetMin(epochMs));
        sqlite3_bind_text(st, 4, kEventDropped, -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 5, static_cast<std::int64_t>(count));
        sqlite3_bind_text(st, 6, "events dropped while the file could not be written", -1, SQLITE_STATIC);
        return Step(st);
    }

    bool HasWork() const {
        if (!waiting.empty()) return true;
        for (const Run* run : live)
            if (run->dbId == 0 || run->droppedWaiting > 0 || (run->endSeen >= 0 && !run->endWritten)) return true;
        return false;
    }

    // Drops the oldest waiting rows past the bounds, counting them against
    // their runs.
    void Bound() {
        while (!waiting.empty() &&
               (waiting.size() > rec.options_.maxWaitingRows || waitingBytes > rec.options_.maxWaitingBytes)) {
            Row& r = waiting.front();
            waitingBytes -= std::min(waitingBytes, r.Bytes());
            Run* run = slots[r.run];
            run->droppedWaiting++;
            run->droppedAtMs = std::max(run->droppedAtMs, r.epochMs);
            rec.dropped_.fetch_add(1, std::memory_order_relaxed);
            waiting.pop_front();
        }
    }

    // Takes up what changed in the runs since the writer last looked: the
    // runs begun, ended and dropping rows (under the recorder's mutex).
    void Look() {
        for (const std::uint32_t slot : rec.touched_) {
            Run* run = rec.runs_[slot].get();
            if (!run) continue;
            run->touched = false;
            if (slot >= slots.size()) slots.resize(slot + 1, nullptr);
            if (slots[slot] != run) {
                slots[slot] = run;
                live.push_back(run);
            }
            if (run->droppedIncoming) run->droppedAtMs = std::max(run->droppedAtMs, run->droppedIncomingMs);
            run->droppedWaiting += run->droppedIncoming;
            run->droppedIncoming = 0;
            run->endSeen = run->endedMs;
        }
        rec.touched_.clear();
    }

    // The runs whose end is in the file are done with: their slots go back
    // to the recorder for the next runs begun (no row of theirs waits, since
    // a run's end is written with the last of its rows).
    void Retire() {
        const auto done = [](const Run* run) { return run->endWritten; };
        if (std::none_of(live.begin(), live.end(), done)) return;
        std::lock_guard lock(rec.mutex_);
        std::erase_if(live, [&](Run* run) {
            if (!done(run)) return false;
            const std::uint32_t slot = run->slot;
            slots[slot] = nullptr;
            rec.runs_[slot].reset();
            rec.freeSlots_.push_back(slot);
            return true;
        });
    }

    // The file at the path is still the one the connection writes: false,
    // with error set, once it was removed or replaced by another.
    bool StillThere() {
        struct stat file {};
        if (::stat(rec.path_.c_str(), &file) != 0) {
            error = "the file was removed while recording; it is made anew at its path";
        } else if (file.st_dev != fileDev || file.st_ino != fileIno) {
            error = "the file was replaced by another while recording; recording goes on in the file now at its path";
        } else {
            return true;
        }
        replaced = true;
        return false;
    }

    // Commits the runs' news and the waiting rows, in transactions of a
    // bounded size. False with error set when the file refuses.
    bool Write() {
        constexpr std::size_t kPerTransaction = 20000;
        constexpr std::size_t kBytesPerTransaction = 8u << 20;
        constexpr std::size_t kBytesRecovering = 64u << 10;
        if (!StillThere()) return false;
        bool first = true;
        while (first || !waiting.empty()) {
            first = false;
            int rc = SQLITE_OK;
            if (!StepOnce(begin, &rc)) {
                if ((rc & 0xff) == SQLITE_FULL) recovering = true;
                return false;
            }
            // The runs first written in this transaction, and those with rows
            // in it: each run keeps its new id and its newest row's time
            // itself, so that a row finds its run's in one step.
            std::vector<Run*> newIds;
            std::vector<Run*> last;
            auto runId = [](const Run* run) { return run->dbId ? run->dbId : run->newId; };
            auto forget = [&] {
                for (Run* run : newIds) run->newId = 0;
                for (Run* run : last) run->newestMs = -1;
            };
            lineRows.clear();
            exchangeRows.clear();
            auto fail = [&](int code) {
                lineRows.clear();
                exchangeRows.clear();
                error = Describe(code, "writing failed");
                if ((code & 0xff) == SQLITE_FULL) recovering = true;
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                forget();
                return false;
            };
            auto newest = [&](Run* run, std::int64_t ms) {
                if (run->newestMs < 0) last.push_back(run);
                run->newestMs = std::max(run->newestMs, ms);
            };
            for (Run* run : live) {
                if (run->dbId == 0) {
                    sqlite3_stmt* st = insRun;
                    BindText(st, 1, run->link);
                    BindText(st, 2, rec.version_);
                    sqlite3_bind_int64(st, 3, run->beganMs);
                    sqlite3_bind_int(st, 4, UtcOffsetMin(run->beganMs));
                    if ((rc = Step(st)) != SQLITE_OK) return fail(rc);
                    run->newId = sqlite3_last_insert_rowid(db);
                    newIds.push_back(run);
                }
                if (run->droppedWaiting > 0) {
                    if ((rc = InsertDropped(runId(run), run->droppedWaiting, run->droppedAtMs)) != SQLITE_OK)
                        return fail(rc);
                }
            }
            const std::size_t maxBytes = recovering ? kBytesRecovering : kBytesPerTransaction;
            std::size_t n = 0, bytes = 0;
            while (n < waiting.size() && n < kPerTransaction && (n == 0 || bytes < maxBytes)) {
                const Row& r = waiting[n++];
                bytes += r.Bytes();
                Run* run = slots[r.run];
                if ((rc = Insert(r, runId(run))) != SQLITE_OK) return fail(rc);
                if (r.kind != RowKind::Settings) newest(run, r.epochMs);
            }
            if ((rc = WriteGathered(lineRows)) != SQLITE_OK || (rc = WriteGathered(exchangeRows)) != SQLITE_OK)
                return fail(rc);
            for (Run* run : live)
                if (run->droppedWaiting > 0) newest(run, run->droppedAtMs);
            for (Run* run : last) {
                const std::int64_t ms = run->newestMs;
                if (ms <= run->lastWritten) continue;
                sqlite3_bind_int64(lastRun, 1, ms);
                sqlite3_bind_int64(lastRun, 2, runId(run));
                if ((rc = Step(lastRun)) != SQLITE_OK) return fail(rc);
            }
            std::vector<Run*> ending;
            for (Run* run : live) {
                if (run->endSeen >= 0 && !run->endWritten && n == waiting.size()) {
                    sqlite3_bind_int64(endRun, 1, run->endSeen);
                    sqlite3_bind_int64(endRun, 2, runId(run));
                    if ((rc = Step(endRun)) != SQLITE_OK) return fail(rc);
                    ending.push_back(run);
                }
            }
            if (!StepOnce(commit, &rc)) {
                if ((rc & 0xff) == SQLITE_FULL) recovering = true;
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                forget();
                return false;
            }
            rec.commits_.fetch_add(1, std::memory_order_relaxed);
            for (Run* run : newIds) run->dbId = run->newId;
            for (Run* run : last) run->lastWritten = std::max(run->lastWritten, run->newestMs);
            forget();
            for (Run* run : live) run->droppedWaiting = 0;
            for (Run* run : ending) run->endWritten = true;
            for (std::size_t i = 0; i < n; ++i) {
                waitingBytes -= std::min(waitingBytes, waiting.front().Bytes());
                waiting.pop_front();
            }
            rec.committed_.fetch_add(n, std::memory_order_relaxed);
            rec.waiting_.store(waiting.size(), std::memory_order_relaxed);
            if (recovering && !EmptyLog()) return false;
        }
        recovering = false;
        if (::stat((rec.path_ + "-wal").c_str(), &wal) != 0) wal = {};
        // The log's index keeps its file while the connection is open.
        if (shm.st_ino == 0 && ::stat((rec.path_ + "-shm").c_str(), &shm) != 0) shm = {};
        return Trim();
    }

    // Past the size limit, deletes the oldest events in batches, from each
    // table in proportion to its rows, until the file is back under it; the
    // freed pages are used again, so the file stops growing.
    bool Trim() {
        // What is in use is at most the file and twice its log (a page past
        // the file's end is in the log): well under the limit, no query.
        struct stat file {};
        if (::stat(rec.path_.c_str(), &file) == 0 &&
            static_cast<std::int64_t>(file.st_size) + 2 * static_cast<std::int64_t>(wal.st_size) <= rec.limitBytes_)
            return true;
        auto usedBytes = [&](std::int64_t& used) {
            std::int64_t pages = 0, freePages = 0, pageSize = 0;
            if (!QueryInt("PRAGMA page_count", pages) || !QueryInt("PRAGMA freelist_count", freePages) ||
                !QueryInt("PRAGMA page_size", pageSize))
                return false;
            struct stat st {};
            const std::int64_t wal = ::stat((rec.path_ + "-wal").c_str(), &st) == 0 ? st.st_size : 0;
            used = (pages - freePages) * pageSize + wal;
            return true;
        };
        std::int64_t used = 0;
        if (!usedBytes(used)) return false;
        if (used <= rec.limitBytes_) return true;
        int rc = SQLITE_OK;
        if (!Exec("BEGIN IMMEDIATE", &rc)) return false;
        for (int round = 0; round < 50 && used > rec.limitBytes_ * 9 / 10; ++round) {
            for (const char* table : {"lines", "exchanges", "events"}) {
                std::int64_t lo = 0, hi = 0;
                const std::string t = table;
                if (!QueryInt(("SELECT coalesce(min(id), 0) FROM " + t).c_str(), lo) ||
                    !QueryInt(("SELECT coalesce(max(id), 0) FROM " + t).c_str(), hi)) {
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                    return false;
                }
                if (hi == 0) continue;
                const std::int64_t batch = std::max<std::int64_t>(16, (hi - lo + 1) / 20);
                const std::string sql = "DELETE FROM " + t + " WHERE id < " + std::to_string(lo + batch);
                if (!Exec(sql.c_str())) {
                    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                    return false;
                }
            }
            if (!usedBytes(used)) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                return false;
            }
        }
        if (!Exec("COMMIT")) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        return true;
    }
};

void Recorder::WriterMain() {
    pthread_setname_np(pthread_self(), "tolvane-record");
    Writer w(*this);
    std::vector<Row> spare;
    spare.reserve(4096);
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextTry{};       // while paused, the next attempt
    Clock::time_point lastCommit{};    // the latest attempt to write
    Clock::time_point pendingSince{};  // when the rows now waiting began to come
    bool failing = false;
    bool lingering = false;  // a commit was just made: wait one slow interval before resting
    bool fast = false;       // the last commit took many rows: the next is at the commit interval
    for (;;) {
        bool closing = false;
        bool due = false;
        std::uint64_t flushTicket = 0;
        {
            std::unique_lock lock(mutex_);
            const auto urgent = [&] { return flushRequested_ || closing_; };
            const auto many = [&] { return incoming_.size() >= wakeRows_ || incomingBytes_ >= wakeBytes_; };
            // A deadline already past costs no call into the kernel.
            const auto waitUntil = [&](Clock::time_point deadline, const auto& done) {
                if (!done() && Clock::now() < deadline) wake_.wait_until(lock, deadline, done);
            };
            if (failing) {
                // Paused: the next try at its time; many rows only move to
                // the waiting rows, within their bound.
                waitUntil(nextTry, [&] { return urgent() || many(); });
                due = Clock::now() >= nextTry;
            } else if (fast) {
                // Rows came fast: the next commit is at the commit interval,
                // and no row wakes the writer before it (the observers leave
                // it be while writerBusy_ says so).
                fast = false;
                writerBusy_ = true;
                waitUntil(lastCommit + std::chrono::milliseconds(options_.commitIntervalMs), urgent);
                writerBusy_ = false;
                if (!w.HasWork() && incoming_.empty() && !runsChanged_ && !urgent()) {
                    lingering = false;  // none came: rest
                    continue;
                }
                due = true;
            } else {
                if (lingering && !w.HasWork() && incoming_.empty() && !runsChanged_ && !urgent()) {
                    // After a commit, one slow interval for more rows before
                    // resting: rows that come at a steady slow pace are
                    // taken up at its end, with no wake-up of their own.
                    lingering = false;
                    waitUntil(lastCommit + std::chrono::milliseconds(options_.slowCommitMs),
                              [&] { return urgent() || many(); });
                    pendingSince = lastCommit;
                    if (incoming_.empty() && !runsChanged_ && !urgent()) continue;
                }
                if (!w.HasWork() && incoming_.empty() && !runsChanged_ && !urgent()) {
                    // Nothing to write: sleep until something comes.
                    writerIdle_ = true;
                    wake_.wait(lock, [&] { return urgent() || !incoming_.empty() || runsChanged_; });
                    writerIdle_ = false;
                    pendingSince = Clock::now();
                }
                // Rows that come slowly wait for one larger transaction, at
                // most slowCommitMs; many rows are committed at the commit
                // interval.
                waitUntil(pendingSince + std::chrono::milliseconds(options_.slowCommitMs),
                          [&] { return urgent() || many(); });
                waitUntil(lastCommit + std::chrono::milliseconds(options_.commitIntervalMs), urgent);
                due = true;
            }
            closing = closing_;
            if (flushRequested_) {
                flushRequested_ = false;
                flushTicket = flushAsked_;
            }
            // As many rows as call for a commit came since the last look:
            // they keep coming fast.
            fast = !failing && (incoming_.size() >= wakeRows_ || incomingBytes_ >= wakeBytes_);
            spare.swap(incoming_);
            incomingBytes_ = 0;
            runsChanged_ = false;
            w.Look();
        }
        for (Row& r : spare) {
            w.waitingBytes += r.Bytes();
            w.waiting.push_back(std::move(r));
        }
        spare.clear();
        w.Bound();
        waiting_.store(w.waiting.size(), std::memory_order_relaxed);

        if ((due || flushTicket || closing) && (w.HasWork() || failing)) {
            const Clock::time_point now = Clock::now();
            lastCommit = now;
            pendingSince = now;  // what comes from now on
            bool ok = w.db || w.Open();
            if (ok && w.HasWork()) ok = w.Write();
            w.Retire();
            if (ok) {
                failing = false;
                lingering = true;
                SetState(false, {});
            } else {
                failing = true;
                // A file removed or replaced is made anew at once; any
                // other fault is tried again at the retry interval.
                nextTry =
                    now + std::chrono::milliseconds(w.replaced ? options_.commitIntervalMs : options_.retryIntervalMs);
                w.CloseDb();
                SetState(true, w.error);
            }
            waiting_.store(w.waiting.size(), std::memory_order_relaxed);
        }
        if (flushTicket) {
            std::lock_guard lock(mutex_);
            flushDone_ = std::max(flushDone_, flushTicket);
            flushed_.notify_all();
        }
        if (closing) break;
    }
    w.CloseDb();
}

}  // namespace tolvane::record
