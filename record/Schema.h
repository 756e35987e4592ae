// SPDX-License-Identifier: Apache-2.0
#pragma once

// The recording's tables. Times are ms since 1970-01-01 00:00 UTC, each with
// the local offset from UTC in minutes that was in force at that moment;
// rows of one table are in the order the monitor told them.
namespace tolvane::record {

inline constexpr const char* kSchemaSql = R"sql(
CREATE TABLE runs (
    id INTEGER PRIMARY KEY,
    link TEXT NOT NULL,                  -- '' or 'window' for the window; the probe's link name
    version TEXT NOT NULL,               -- the program's version
    began_ms INTEGER NOT NULL,
    began_utc_offset_min INTEGER NOT NULL,
    ended_ms INTEGER,                    -- NULL while running, or for a run cut short
    last_ms INTEGER                      -- the moment of the run's newest line, exchange or event,
                                         -- kept at each commit; NULL before the first
);
CREATE TABLE settings (
    id INTEGER PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES runs(id),
    time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,               -- 0 before the first attempt
    request TEXT NOT NULL,               -- without its line end
    line_end TEXT NOT NULL,              -- 'none', 'cr', 'lf' or 'crlf'
    interval_ms INTEGER NOT NULL,
    timeout_ms INTEGER NOT NULL,
    value_test INTEGER NOT NULL,         -- 1 while the value test is on
    target REAL NOT NULL,
    tolerance REAL NOT NULL
);
CREATE TABLE lines (
    id INTEGER PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES runs(id),
    time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL,
    list TEXT NOT NULL,                  -- Receive, CheckFault, ReconnectTimeOut, ReceiveTimeOut, WinsockError, SubError
    line TEXT NOT NULL,                  -- exactly as the list shows it
    note_time TEXT NOT NULL,             -- the note's time of day, '14:05:09.123'
    round_trip_ms TEXT,                  -- the note's round trip, '0.213'; NULL when none
    reason TEXT,                         -- the note's reason; NULL when none
    continuation INTEGER NOT NULL DEFAULT 0  -- 1 for the later lines of one entry
);
CREATE TABLE exchanges (
    id INTEGER PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES runs(id),
    time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL,
    direction TEXT NOT NULL,             -- 'request' (line end included) or 'reply' (as read)
    data TEXT NOT NULL,
    round_trip_us INTEGER                -- a reply's round trip; NULL when paired with no request
);
CREATE TABLE events (
    id INTEGER PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES runs(id),
    time_ms INTEGER NOT NULL,
    utc_offset_min INTEGER NOT NULL,
    kind TEXT NOT NULL,                  -- receive_timeout, socket_error, closed, connected, disconnected,
                                         -- watchdog, value_test, expect_fault, dropped, ticked (Connect ticked
                                         -- by the operator)
    number INTEGER,                      -- socket_error: its number; dropped: how many events
    description TEXT,                    -- socket_error: its description; expect_fault: why
    value REAL,                          -- value_test (a reply outside the band): the number read
    fault INTEGER                        -- value_test: 1
);
)sql";

// What a recording file says it is, and its schema's version (PRAGMA
// application_id and user_version, written with the tables). Version 1 had
// no runs.last_ms: a reader finds a run's last moment in its rows there, and
// the writer adds the column (filled from the rows) when it opens one.
inline constexpr int kApplicationId = 0x546f6c76;  // "Tolv"
inline constexpr int kSchemaVersion = 2;

// Version 1 to 2, in one transaction: the runs' last moments, found in one
// pass over each table.
inline constexpr const char* kMigrate1To2Sql = R"sql(
ALTER TABLE runs ADD COLUMN last_ms INTEGER;
CREATE TEMP TABLE run_last AS
    SELECT run_id, max(time_ms) AS last_ms FROM (
        SELECT run_id, max(time_ms) AS time_ms FROM lines GROUP BY run_id
        UNION ALL SELECT run_id, max(time_ms) FROM exchanges GROUP BY run_id
        UNION ALL SELECT run_id, max(time_ms) FROM events GROUP BY run_id)
    GROUP BY run_id;
UPDATE runs SET last_ms = (SELECT last_ms FROM run_last WHERE run_id = runs.id);
DROP TABLE temp.run_last;
PRAGMA user_version = 2;
)sql";

inline constexpr const char* kEventReceiveTimeOut = "receive_timeout";
inline constexpr const char* kEventSocketError = "socket_error";
inline constexpr const char* kEventClosed = "closed";
inline constexpr const char* kEventConnected = "connected";
inline constexpr const char* kEventDisconnected = "disconnected";
inline constexpr const char* kEventWatchdog = "watchdog";
inline constexpr const char* kEventValueTest = "value_test";
inline constexpr const char* kEventExpectFault = "expect_fault";
inline constexpr const char* kEventDropped = "dropped";
inline constexpr const char* kEventTicked = "ticked";

}  // namespace tolvane::record
