// SPDX-License-Identifier: Apache-2.0
#include "record/RecordingPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/RuntimeError.h"

namespace tolvane::record {
namespace {

// What a path is where a file of its own was wanted.
const char* WhatItIs(mode_t mode) {
    // The caller has already dealt with folders and regular files, so only the special kinds are
    // told apart.
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

// Throws when the path cannot serve, and returns quietly otherwise; it creates nothing. An
// existing file must be regular, readable and writable, and its folder is then not looked at. For
// a missing file the folder decides.
void CheckRecordingPath(const std::string& path) {
    if (path.empty()) throw RuntimeError("the recording's file name is empty");
    const std::size_t slash = path.find_last_of('/');
    // "run.db" gives ".", "/run.db" gives "/", and "data/run.db" gives "data".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = "\"" + path + "\"";
    // Relies on the empty path being refused above: with size 0 the subtraction would wrap to npos
    // and match a path that has no slash.
    if (slash == path.size() - 1) throw RuntimeError(name + " names a folder, not a file");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw RuntimeError(name + " is a folder, not a file");
        // A recording is a database with its journal beside it: a device or
        // a pipe can hold neither.
        if (!S_ISREG(st.st_mode)) throw RuntimeError(name + " is " + WhatItIs(st.st_mode) + ", not a regular file");
        if (::access(path.c_str(), R_OK | W_OK) != 0)
            throw RuntimeError(name + " cannot be written: " + std::strerror(errno));
        return;
    }
    // Both codes mean that no such file exists yet, which is fine for a new recording, so the
    // checks go on to the folder.
    if (errno != ENOENT && errno != ENOTDIR) throw RuntimeError(name + " cannot be reached: " + std::strerror(errno));
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            throw RuntimeError("the folder of " + name + " does not exist (\"" + folder + "\")");
        throw RuntimeError("the folder of " + name + " cannot be reached (\"" + folder + "\": " + std::strerror(errno) +
                           ")");
    }
    // Reached for a path such as "notes.txt/run.db" where notes.txt is a file: the first stat
    // fails with ENOTDIR, but the one on "notes.txt" succeeds.
    if (!S_ISDIR(st.st_mode))
        throw RuntimeError("the folder of " + name + " is not a folder (\"" + folder + "\" is a file)");
    // Creating a file in a folder takes search permission as well as write permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw RuntimeError("the folder of " + name + " cannot be written in (\"" + folder +
                           "\": " + std::strerror(errno) + ")");
}

}  // namespace tolvane::record
