// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <sqlite3.h>

#include <string>

// Reads a recording the way a person would with sqlite3: one number per query.
class RecordingFile {
public:
    explicit RecordingFile(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~RecordingFile() { sqlite3_close(db_); }
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    bool Open() const { return db_ != nullptr; }
    // The first column of the query's first row as text; empty when none.
    std::string Text(const std::string& sql) const {
        std::string text;
        sqlite3_stmt* st = nullptr;
        if (db_ && sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            if (const unsigned char* t = sqlite3_column_text(st, 0)) text = reinterpret_cast<const char*>(t);
        }
        sqlite3_finalize(st);
        return text;
    }
    long long Number(const std::string& sql) const {
        const std::string t = Text(sql);
        return t.empty() ? -1 : std::stoll(t);
    }

private:
    sqlite3* db_ = nullptr;
};
