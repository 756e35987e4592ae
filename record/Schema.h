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
    ended_ms INTEGER                     -- NULL while running, or for a run cut short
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
                                         -- watchdog, value_test, expect_fault, dropped
    number INTEGER,                      -- socket_error: its number; dropped: how many events
    description TEXT,                    -- socket_error: its description; expect_fault: why
    value REAL,                          -- value_test (a reply outside the band): the number read
    fault INTEGER                        -- value_test: 1
);
)sql";

// What a recording file says it is, and its schema's version (PRAGMA
// application_id and user_version, written with the tables).
inline constexpr int kApplicationId = 0x546f6c76;  // "Tolv"
inline constexpr int kSchemaVersion = 1;

inline constexpr const char* kEventReceiveTimeOut = "receive_timeout";
inline constexpr const char* kEventSocketError = "socket_error";
inline constexpr const char* kEventClosed = "closed";
inline constexpr const char* kEventConnected = "connected";
inline constexpr const char* kEventDisconnected = "disconnected";
inline constexpr const char* kEventWatchdog = "watchdog";
inline constexpr const char* kEventValueTest = "value_test";
inline constexpr const char* kEventExpectFault = "expect_fault";
inline constexpr const char* kEventDropped = "dropped";

}  // namespace tolvane::record
