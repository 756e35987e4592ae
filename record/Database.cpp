// SPDX-License-Identifier: Apache-2.0
#include "record/Database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/Schema.h"

namespace tolvane::record {

// Turns a path into a read-only SQLite connection, or into a RecordingError that says why not. The
// constructor runs three gates in order: the file system's view of the path, SQLite's open, then
// the application id and schema version read from the file. The id is judged before the version,
// as another application's version number means nothing here. The text helpers return an empty
// string for "no objection", which the constructor tests before it goes on.
std::string NotARecording(std::int64_t appId, std::int64_t version) {
    if (appId != kApplicationId) return "is not a recording (another application's database)";
    if (version < 1) return "is not a recording (no schema version)";
    if (version > kSchemaVersion)
        return "has schema " + std::to_string(version) + ", newer than this program's " +
               std::to_string(kSchemaVersion);
    return {};
}

std::string Unreadable(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // ENOTDIR arises when a parent in the path is a plain file, as in "notes.txt/run.db", so
        // nothing can exist there either.
        if (errno == ENOENT || errno == ENOTDIR) return "there is no file " + path;
        return "cannot read " + path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) return path + " is a folder, not a recording";
    // An empty file, with no write-ahead log that holds its pages.
    struct stat wal {};
    if (S_ISREG(st.st_mode) && st.st_size == 0 && (::stat((path + "-wal").c_str(), &wal) != 0 || wal.st_size == 0))
        return path + " is empty, not a recording";
    if (::access(path.c_str(), R_OK) != 0) {
        if (errno == EACCES) return "cannot read " + path + ": permission denied";
        return "cannot read " + path + ": " + std::strerror(errno);
    }
    return {};
}

namespace {

bool Pragma(sqlite3* db, const char* sql, std::int64_t& out) {
    sqlite3_stmt* st = nullptr;
    const bool ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
    if (ok) out = sqlite3_column_int64(st, 0);
    // Runs on failure too: after a failed prepare the statement is null, and finalizing null does
    // nothing.
    sqlite3_finalize(st);
    return ok;
}

}  // namespace

ReadOnlyRecording::ReadOnlyRecording(const std::string& path) : path_(path) {
    if (const std::string why = Unreadable(path); !why.empty()) throw RecordingError(why);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails, and its message lives in
        // that handle, so it is copied before the close.
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw RecordingError("cannot open " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 2000);
    std::int64_t appId = 0;
    // Opening does not read the file's header; these first reads do, so a file that is no database
    // fails here.
    if (!Pragma(db_, "PRAGMA application_id", appId) || !Pragma(db_, "PRAGMA user_version", version_)) {
        // A constructor that throws gets no destructor call, so the connection is closed here once
        // Fail has built its message.
        try {
            Fail();
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }
    if (const std::string why = NotARecording(appId, version_); !why.empty()) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw RecordingError(path + " " + why);
    }
}

ReadOnlyRecording::~ReadOnlyRecording() {
    sqlite3_close_v2(db_);
}

void ReadOnlyRecording::Fail() const {
    // The low byte is the primary result code; extended codes add detail above it, so 517
    // (SQLITE_BUSY_SNAPSHOT) masks to 5 (SQLITE_BUSY). The error read is the connection's latest,
    // so call this before using the connection again.
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_NOTADB) throw RecordingError(path_ + " " + kNotADatabase);
    throw RecordingError("cannot read " + path_ + ": " + sqlite3_errmsg(db_));
}

}  // namespace tolvane::record
