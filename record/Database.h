// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// A recording's file as SQLite opens it, and the words for what it is not:
// one opener for every reader, and one wording for the writer and readers.
namespace tolvane::record {

// A file that cannot be read as a recording: what() names it and says why.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why a database that says it is this application's (id) of this schema
// (version) is no recording this program reads or writes, in words that
// follow the file's name: "is not a recording (another application's
// database)", "is not a recording (no schema version)", "has schema 3,
// newer than this program's 2". Empty when it is one.
std::string NotARecording(std::int64_t appId, std::int64_t version);
// The same for a file SQLite does not take for a database at all.
inline constexpr const char* kNotADatabase = "is not a recording";

// Why a path cannot be read, before SQLite is asked, in words that name it:
// "there is no file PATH", "PATH is a folder, not a recording", "PATH is
// empty, not a recording", "cannot read PATH: permission denied". Empty
// when it can be.
std::string Unreadable(const std::string& path);

// A recording opened to be read, never written: it may be one that is being
// recorded at the same moment. Raises RecordingError when the file is
// missing, cannot be read, is not a recording or is of a newer schema.
class ReadOnlyRecording {
public:
    explicit ReadOnlyRecording(const std::string& path);
    ~ReadOnlyRecording();
    ReadOnlyRecording(const ReadOnlyRecording&) = delete;
    ReadOnlyRecording& operator=(const ReadOnlyRecording&) = delete;

    sqlite3* Db() const { return db_; }
    const std::string& Path() const { return path_; }
    std::int64_t Version() const { return version_; }
    // A failure of a query on it, in words that name the file.
    [[noreturn]] void Fail() const;

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    std::int64_t version_ = 0;
};

}  // namespace tolvane::record
