// SPDX-License-Identifier: Apache-2.0
#include "probe/Config.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "Version.h"
#include "base/RuntimeError.h"
#include "record/RecordingPath.h"

namespace tolvane::probe {
namespace {

constexpr Long kDefaultPort = 10000;
constexpr const char* kDefaultRequest = "19256";
constexpr Integer kDefaultIntervalMs = 500;
constexpr Integer kDefaultTimeOutMs = 5000;
constexpr int kMaxRecordLimitMb = 1024 * 1024;
// Bounds the memory that one file takes in ReadWhole, whose buffer grows to one byte more than
// this.
constexpr std::size_t kMaxConfigBytes = 16u * 1024 * 1024;

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

bool HasControl(std::string_view text) {
    // The cast matters where char is signed: a byte of a UTF-8 letter, such as 0xC3, would be
    // negative there, fall below 0x20 and be refused as a control character.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The window's defaults, written out, so that two links with the same
// settings compare the same however much of them the file spells out.
void FillDefaults(LinkOptions& o) {
    // Fills only what has no value yet, so a setting made earlier stays, an empty request
    // included. Callers that need to know what was left out have to look before this runs.
    if (!o.port) o.port = kDefaultPort;
    if (!o.request) o.request = kDefaultRequest;
    if (!o.lineEnd) o.lineEnd = ParseLineEnd("none");
    if (!o.intervalMs) o.intervalMs = kDefaultIntervalMs;
    if (!o.timeOutMs) o.timeOutMs = kDefaultTimeOutMs;
    // Worked out afresh, whatever it was before: ParseCommandLine has to put back a test that was
    // armed by an option of its own.
    o.valueTest = o.target.has_value() && o.tolerance.has_value();
    o.connect = true;
}

int Number(std::string_view option, std::string_view value, int low, int high, const char* what) {
    // Starts just below the range, so that text which does not convert ends in the same message as
    // a number out of range. With low 1, "abc" leaves n at 0 and is refused. The caller's low must
    // leave room for one less.
    Long n = low - 1;
    try {
        n = TextToLong(value);
    } catch (const RuntimeError&) {}
    if (n < low || n > high) throw ConfigError(std::string(option) + ": " + Quoted(value) + " is not " + what);
    return n;
}

// ------------------------------------------------------------ the file

// The errors found in a file, each with its line.
struct Problems {
    std::string file;
    // Kept in the order found, which need not be the order of the lines; ReadConfigFile sorts
    // them. ReadLink compares the length before and after to tell whether its own table had a
    // problem.
    std::vector<std::pair<int, std::string>> found;
    void Add(int line, const std::string& what) { found.emplace_back(line, what); }
};

int LineOf(const toml::source_region& where) {
    return static_cast<int>(where.begin.line);
}

// A value as the file writes it, for messages.
std::string Shown(const toml::node& node) {
    // Text keeps its quotes, so that a message tells "80" from 80.
    if (const auto* s = node.as_string()) return Quoted(s->get());
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) {
        // A stream's default format gives six significant digits, which is enough to recognise the
        // value: 1e40 comes out as 1e+40.
        std::ostringstream out;
        out << f->get();
        return out.str();
    }
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (node.is_table()) return "a table";
    if (node.is_array()) return "an array";
    return "a date or time";
}

std::string Kind(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "text";
        case toml::node_type::integer: return "a whole number";
        case toml::node_type::floating_point: return "a number with a point";
        case toml::node_type::boolean: return "true or false";
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        default: return "a date or time";
    }
}

std::string WrongType(std::string_view key, const toml::node& node, const char* wanted) {
    // Shown already gives the kind of a table or an array, so it is not said twice: "port: an
    // array is not a whole number", but "port: "80" is text, not a whole number".
    if (node.is_table() || node.is_array()) return std::string(key) + ": " + Shown(node) + " is not " + wanted;
    return std::string(key) + ": " + Shown(node) + " is " + Kind(node) + ", not " + wanted;
}

const char* kLinkKeys =
    "name, host, port, request, request_hex, line_end, interval_ms, timeout_ms, target, tolerance, value_pattern, "
    "expect and reply_end";

// One [[link]] table; false when it has a problem (added to problems).
bool ReadLink(const toml::table& table, int index, LinkConfig& link, Problems& problems) {
    const int tableLine = LineOf(table.source());
    link.line = tableLine;
    // The name is settled before the keys are gone through, because the messages begin with it and
    // the table yields its keys sorted, host before name. A missing, empty or wrongly typed name
    // leaves "link" and the table's number, as in link3.
    link.name = "link" + std::to_string(index);
    if (const toml::node* n = table.get("name"); n && n->is_string() && !n->as_string()->get().empty())
        link.name = n->as_string()->get();
    const std::string where = "link '" + link.name + "': ";
    // Reading goes on after a problem, so that one run reports what is wrong in the whole table.
    // The table is good if the count is still the same at the end.
    const std::size_t before = problems.found.size();
    LinkOptions& o = link.options;

    for (auto&& [key, node] : table) {
        const std::string k(key.str());
        // A line of 0 means that the parser recorded no place for the key; the value's line stands
        // in for it then.
        const int line = key.source().begin.line ? LineOf(key.source()) : LineOf(node.source());
        auto problem = [&](const std::string& what) { problems.Add(line, where + what); };
        // This and the next helper report a value of the wrong type themselves and return false,
        // so the branches below just go on to the next key.
        auto text = [&](std::string& out) {
            if (!node.is_string()) {
                problem(WrongType(k, node, "text"));
                return false;
            }
            out = node.as_string()->get();
            return true;
        };
        auto whole = [&](std::int64_t& out) {
            if (!node.is_integer()) {
                problem(WrongType(k, node, "a whole number"));
                return false;
            }
            out = node.as_integer()->get();
            return true;
        };
        // Takes whole numbers as well as those with a point, so target = 57 and target = 57.0 are
        // both good. The value is kept as text, after narrowing to Single.
        auto number = [&](std::optional<std::string>& out) {
            double v = 0;
            if (node.is_integer()) v = static_cast<double>(node.as_integer()->get());
            else if (node.is_floating_point()) v = node.as_floating_point()->get();
            else return problem(WrongType(k, node, "a number"));
            if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<Single>::max())
                return problem(k + ": " + Shown(node) + " is too large a number");
            out = SingleToText(static_cast<Single>(v));
        };
        std::string s;
        std::int64_t i = 0;
        // The name was taken before the loop; here it is just checked, so that an empty one is
        // reported although the numbered name stands in for it in the message.
        if (k == "name") {
            if (!text(s)) continue;
            if (s.empty()) problem("name: the name is empty");
            else if (HasControl(s)) problem("name: " + Quoted(s) + " has a control character in it");
        } else if (k == "host") {
            if (!text(s)) continue;
            if (s.empty()) problem("host: the address is empty");
            else if (HasControl(s)) problem("host: " + Quoted(s) + " has a control character in it");
            else o.host = s;
        } else if (k == "port") {
            if (!whole(i)) continue;
            // Tested while the number still has 64 bits: after the narrowing cast a huge one might
            // have wrapped round into the range.
            if (i < 1 || i > 65535) problem("port: " + std::to_string(i) + " is not a port: a number from 1 to 65535");
            else o.port = static_cast<Long>(i);
        } else if (k == "request") {
            if (text(s)) o.request = s;
        } else if (k == "line_end") {
            if (!text(s)) continue;
            if (const auto choice = ParseLineEnd(s)) o.lineEnd = choice;
            else problem("line_end: " + Quoted(s) + " is not one of cr, lf, crlf and none");
        } else if (k == "interval_ms" || k == "timeout_ms") {
            if (!whole(i)) continue;
            // Both times share the one range, and 0 is allowed. As with the port, the test has to
            // come before the cast to the narrower type.
            if (i < 0 || i > 32767) {
                problem(k + ": " + std::to_string(i) + " is not a number of ms from 0 to 32767");
                continue;
            }
            (k == "interval_ms" ? o.intervalMs : o.timeOutMs) = static_cast<Integer>(i);
        } else if (k == "request_hex" || k == "value_pattern" || k == "expect" || k == "reply_end") {
            if (!text(s)) continue;
            // Checked as the option of the same name is; its message names the key.
            std::string option = "--" + k;
            std::replace(option.begin(), option.end(), '_', '-');
            try {
                TakeLinkOption(o, option, s);
            } catch (const OptionError& e) {
                // Turns the option's message into one about the key. The first replacement counts
                // on the message beginning with the option's name; if TakeLinkOption words it
                // otherwise, the wrong characters are overwritten.
                std::string what = e.what();
                what.replace(0, option.size(), k);
                // The message may also name --request, which in the file is the key request: the
                // word is replaced up to the next space, or to the end of the text if there is
                // none.
                std::size_t other = what.find("--request");
                if (other != std::string::npos) what.replace(other, what.find(' ', other) - other, "request");
                problem(what);
            }
        } else if (k == "target") {
            number(o.target);
        } else if (k == "tolerance") {
            number(o.tolerance);
        } else {
            problem(k + ": no such key; a link has " + kLinkKeys);
        }
    }
    // The host is also unset when the key is there but was refused. That has been reported above,
    // so the missing address is reported just for a table without the key.
    if (!o.host) {
        if (!table.contains("host"))
            problems.Add(tableLine, where + "host: missing: every link needs the device's address");
    }
    // Looks at the keys and not at the values taken, so a tolerance that was given but refused is
    // not called missing as well. The problem is put on the line of the one that is there.
    const bool target = table.contains("target"), tolerance = table.contains("tolerance");
    if (target != tolerance) {
        const char* given = target ? "target" : "tolerance";
        const char* missing = target ? "tolerance" : "target";
        const toml::node* n = table.get(given);
        problems.Add(n ? LineOf(n->source()) : tableLine,
                     where + given + ": the value test needs a " + missing + " too");
    }
    if (problems.found.size() != before) return false;
    // Reached just by a table without problems, so the links that ReadOne keeps have their
    // defaults written out.
    FillDefaults(o);
    o.name = link.name;
    return true;
}

}  // namespace

std::string NormalEndpoint(std::string_view text) {
    std::string host = "127.0.0.1";
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // A colon has to follow the bracket at once, so "[::1]" without a port is refused. The
        // test of the length comes first, because text[close + 1] would otherwise reach past the
        // end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
        host = std::string(text.substr(1, close - 1));
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return {};
        // In "[::1]:9464" the bracket closes at 4, the address is the three characters from 1, and
        // the port begins at 6. The brackets are put back afterwards, so that the port stays apart
        // from the address.
        port = text.substr(close + 2);
        host = "[" + host + "]";
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // Cut at the last colon. An IPv6 address without brackets, as in "::1:9464", leaves "::1"
        // here, which is no IPv4 address, and is refused.
        host = std::string(text.substr(0, colon));
        in_addr a4{};
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return {};
        port = text.substr(colon + 1);
    }
    // One to five digits and nothing else, so std::stol can neither throw nor overflow. Signs and
    // spaces, which it would accept, are refused here; 99999 gets through and fails the range test
    // below.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    const long n = std::stol(std::string(port));
    if (n < 1 || n > 65535) return {};
    return host + ":" + std::to_string(n);
}

namespace {

// What a path is where a regular file was wanted.
std::string WhatItIs(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

std::string MiB(std::uint64_t bytes) {
    char text[32];
    // The largest 64-bit size comes out as 17592186044416.0 MiB, 20 characters, so the buffer
    // holds whatever is passed.
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

// The whole text of a configuration file. Opened without waiting (a FIFO
// or a device is never read, and opening one does not wait for a writer),
// looked at before anything is read: only a regular file of at most
// kMaxConfigBytes is.
std::string ReadWhole(const std::string& path) {
    const std::string cannot = path + ": cannot be read: ";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw ConfigError(cannot + std::strerror(errno));
    // Closes the file on the way out, by return or by exception, so the throws below need no
    // cleaning up of their own.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer is about the very file that
    // is read below, even if the path is given to another file meanwhile.
    if (::fstat(fd, &st) != 0) throw ConfigError(cannot + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw ConfigError(cannot + "it is " + WhatItIs(st.st_mode) + ", not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string tooLarge = "a configuration file is at most " + MiB(kMaxConfigBytes);
    if (size > kMaxConfigBytes) throw ConfigError(cannot + "it is " + MiB(size) + "; " + tooLarge);
    // One byte more than the size reported, so that for a file that has not grown the read that
    // finds the end still has room and the buffer need not be enlarged.
    std::string text(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        // The buffer is full, so the file is longer than fstat said. A buffer of 101 bytes grows
        // to 4298, and growth stops at the bound plus one: a file of exactly the bound can still
        // be read to its end, while one more byte fills the buffer and is refused.
        if (done == text.size()) {
            if (text.size() > kMaxConfigBytes) throw ConfigError(cannot + "it grew past the bound; " + tooLarge);
            text.resize(std::min<std::size_t>(text.size() * 2 + 4096, kMaxConfigBytes + 1));
        }
        // A read may return less than was asked for, so the loop runs until one returns 0. A read
        // interrupted by a signal (EINTR) is made again; other errors end the reading.
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw ConfigError(cannot + std::strerror(errno));
        }
    }
    // Drops the unused end of the buffer, which would otherwise reach the parser as zero bytes. A
    // file that shrank since fstat is cut to what was read.
    text.resize(done);
    return text;
}

// The *.toml files of a folder, in the order of their names (byte by byte);
// names that begin with a dot (an editor's copies) are left out.
std::vector<std::string> TomlFilesIn(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw ConfigError(folder + ": cannot be read: " + std::strerror(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on a failure; errno, cleared beforehand, tells the
    // two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".toml") == 0) names.push_back(name);
    }
    // Kept before closedir, which may set errno itself.
    const int error = errno;
    ::closedir(dir);
    if (error != 0) throw ConfigError(folder + ": cannot be read: " + std::strerror(error));
    // readdir promises no order. Sorting makes the numbers of unnamed links and the order of the
    // messages the same from one reading to the next.
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    for (const std::string& name : names) paths.push_back(prefix + name);
    return paths;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    // A path that cannot be looked at counts as no folder: ReadConfigFile then tries it as a file,
    // and ReadWhole reports why it cannot be read.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The configuration as it is gathered from its files.
struct Gathered {
    struct Found {
        std::size_t file;  // index into files
        int line;
        std::string what;
    };
    std::vector<std::string> files;
    std::vector<Found> problems;
    std::vector<LinkConfig> links;
    // Set as soon as a link key is met, even one of the wrong type, so that a file with a faulty
    // list is not also told that it has no links.
    bool anyLinkKey = false;
    int tables = 0;  // [[link]] tables so far
    bool metricsDetail = false;
    struct Key {
        // Held as text whatever the key, the size limit too, so that one helper serves the three
        // settings that may be given once.
        std::string value;
        // The place where the key was first given, named in the message when another file gives it
        // again.
        std::size_t file = 0;
        int line = 0;
        bool given = false;
    };
    Key metrics, record, recordLimitMb;
    void Add(std::size_t file, int line, const std::string& what) { problems.push_back({file, line, what}); }
    std::string Where(std::size_t file, int line) const { return files[file] + ":" + std::to_string(line); }
};

// Reads one file into what is gathered; an include names what follows it.
// recordGiven: the command line names the recording, which wins over the file's.
void ReadOne(const std::string& path, bool mayInclude, bool recordGiven, Gathered& g, std::string& include,
             int& includeLine) {
    // Two kinds of failure: a file that cannot be read or is not TOML throws at once, while wrong
    // keys and values are gathered in g and reported together at the end by ReadConfigFile.
    const std::string content = ReadWhole(path);
    toml::table root;
    try {
        root = toml::parse(content, path);
    } catch (const toml::parse_error& e) {
        throw ConfigError(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }
    // The file's index is its place in the order of reading. It has to be listed before its keys
    // are gone through, since g.Where looks the name up by that index.
    const std::size_t file = g.files.size();
    g.files.push_back(path);
    Problems problems{path, {}};
    // The first value given stays and a later one is reported. The parser itself refuses a key
    // that is repeated within one file, so the clash is between two files.
    auto once = [&](Gathered::Key& key, const std::string& name, int line, const std::string& value) {
        if (key.given) {
            problems.Add(line, name + ": given in " + g.Where(key.file, key.line) + " too: give it once");
            return;
        }
        key = {value, file, line, true};
    };
    for (auto&& [key, node] : root) {
        const std::string k(key.str());
        const int line = LineOf(key.source());
        if (k == "metrics") {
            if (!node.is_string()) {
                problems.Add(line, WrongType(k, node, "text"));
                continue;
            }
            const std::string metrics = NormalEndpoint(node.as_string()->get());
            if (metrics.empty())
                problems.Add(line, "metrics: " + Shown(node) +
                                       " is not an address and port: ADDR:PORT, as in 127.0.0.1:9464 or [::1]:9464");
            else once(g.metrics, k, line, metrics);
        } else if (k == "record") {
            if (!node.is_string()) problems.Add(line, WrongType(k, node, "text"));
            else if (node.as_string()->get().empty()) problems.Add(line, "record: the file name is empty");
            else {
                once(g.record, k, line, node.as_string()->get());
                // The check of the path can throw, and the error becomes one more problem on this
                // line. The value is stored before that, but a problem keeps it from reaching the
                // configuration.
                try {
                    if (!recordGiven) record::CheckRecordingPath(node.as_string()->get());  // unless --record wins
                } catch (const RuntimeError& e) { problems.Add(line, "record: " + e.Description()); }
            }
        } else if (k == "record_limit_mb") {
            if (!node.is_integer()) problems.Add(line, WrongType(k, node, "a whole number"));
            else if (const std::int64_t mb = node.as_integer()->get(); mb < 1 || mb > kMaxRecordLimitMb)
                problems.Add(line, "record_limit_mb: " + std::to_string(mb) + " is not a number of MB from 1 to " +
                                       std::to_string(kMaxRecordLimitMb));
            else once(g.recordLimitMb, k, line, std::to_string(mb));
        } else if (k == "metrics_detail") {
            if (!node.is_boolean()) problems.Add(line, WrongType(k, node, "true or false"));
            else g.metricsDetail = node.as_boolean()->get();
        } else if (k == "include") {
            if (!node.is_string()) problems.Add(line, WrongType(k, node, "text"));
            else if (!mayInclude) problems.Add(line, "include: only the file that --config names may include others");
            else if (node.as_string()->get().empty()) problems.Add(line, "include: the folder's name is empty");
            else {
                include = node.as_string()->get();
                includeLine = line;
            }
        } else if (k == "link") {
            g.anyLinkKey = true;
            const toml::array* array = node.as_array();
            // Each element has to be a table, because the loop below uses the result of as_table()
            // without a test.
            if (!array || !array->is_array_of_tables()) {
                problems.Add(line,
                             "link: " + Shown(node) + " is not a list of links: write one [[link]] table per link");
                continue;
            }
            for (const toml::node& element : *array) {
                LinkConfig link;
                // Unnamed links are numbered across the files, so that their names stay apart.
                if (ReadLink(*element.as_table(), ++g.tables, link, problems)) {
                    link.file = path;
                    g.links.push_back(std::move(link));
                }
            }
        } else {
            problems.Add(line, k + ": no such key; the file has metrics, metrics_detail, record, record_limit_mb, "
                                   "include and [[link]] tables");
        }
    }
    // The problems get the index of their file here, which ReadConfigFile needs to sort them
    // across files.
    for (auto& [line, what] : problems.found) g.Add(file, line, std::move(what));
}

}  // namespace

void ReadConfigFile(const std::string& path, ProbeConfig& config) {
    Gathered g;
    // A folder has its files read on equal terms, none of them allowed to include. A single file
    // may name one more file or folder, which is read after it.
    if (IsFolder(path)) {
        const std::vector<std::string> files = TomlFilesIn(path);
        if (files.empty()) throw ConfigError(path + ": holds no *.toml file: there is nothing to watch");
        for (const std::string& file : files) {
            std::string include;
            int includeLine = 0;
            ReadOne(file, false, !config.record.empty(), g, include, includeLine);
        }
    } else {
        std::string include;
        int includeLine = 0;
        ReadOne(path, true, !config.record.empty(), g, include, includeLine);
        if (!include.empty()) {
            // A relative name is taken from the including file's folder.
            std::string target = include;
            // From "etc/probe.toml" the name "conf.d" becomes "etc/conf.d", the slash being kept
            // from the path. If the path has no slash, the name stays as it is and counts from the
            // working directory, as the path itself does.
            if (target.front() != '/') {
                const std::size_t slash = path.rfind('/');
                if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
            }
            struct stat st {};
            // Looked at here first so that the message can name the line of the include, which
            // ReadWhole and TomlFilesIn do not know.
            if (::stat(target.c_str(), &st) != 0)
                throw ConfigError(path + ":" + std::to_string(includeLine) + ": include: " + Quoted(include) +
                                  " cannot be read: " + std::strerror(errno));
            // An included folder without *.toml files is no error in itself, unlike one given with
            // --config: the including file may have links of its own.
            std::vector<std::string> files = S_ISDIR(st.st_mode) ? TomlFilesIn(target) : std::vector{target};
            for (const std::string& file : files) {
                std::string nested;
                int nestedLine = 0;
                // The two names receive nothing, since this file may not include; they are there
                // because ReadOne needs somewhere to write.
                ReadOne(file, false, !config.record.empty(), g, nested, nestedLine);
            }
        }
    }

    // Each name once, across every file.
    std::map<std::string, const LinkConfig*> names;
    std::map<std::string, std::size_t> fileIndex;
    // Links carry the path of their file and problems its index; this leads from the one to the
    // other.
    for (std::size_t i = 0; i < g.files.size(); ++i) fileIndex[g.files[i]] = i;
    for (const LinkConfig& link : g.links) {
        // The map points into g.links, so the vector must not change while the names are compared.
        // It is moved out after the last use of the map.
        const auto [it, fresh] = names.emplace(link.name, &link);
        if (fresh) continue;
        const LinkConfig& first = *it->second;
        // Within one file the line is enough; across files the message gives the path as well.
        const std::string where = first.file == link.file ? "on line " + std::to_string(first.line)
                                                          : "at " + first.file + ":" + std::to_string(first.line);
        g.Add(fileIndex[link.file], link.line,
              "link '" + link.name + "': name: " + Quoted(link.name) + " is the name of the link " + where + " too");
    }
    // Said just when there is nothing else to report: a link that was refused also leaves the list
    // empty, and its own problem is the useful message.
    if (g.problems.empty() && g.links.empty() && !g.anyLinkKey) {
        if (g.files.size() == 1) g.Add(0, 1, "no [[link]] table: there is nothing to watch");
        else throw ConfigError(path + ": no [[link]] table in its files: there is nothing to watch");
    }

    if (!g.problems.empty()) {
        // By file in the order of reading, then by line. The keys came sorted by name and the
        // double names were added last, so the list is out of order until now. Being stable, the
        // sort keeps problems of one line in the order found.
        std::stable_sort(g.problems.begin(), g.problems.end(), [](const auto& a, const auto& b) {
            return a.file != b.file ? a.file < b.file : a.line < b.line;
        });
        std::string text;
        for (const Gathered::Found& f : g.problems) {
            if (!text.empty()) text += "\n";
            text += g.Where(f.file, f.line) + ": " + f.what;
        }
        throw ConfigError(text);
    }
    // The configuration is written from here on, after the last throw: a file with problems leaves
    // the caller's settings as they were.
    config.links = std::move(g.links);
    config.fileMetrics = g.metrics.value;
    config.fileRecord = g.record.value;
    // 0 stands for a limit that was not given; the file cannot give it, since its range starts at
    // 1.
    config.fileRecordLimitMb = g.recordLimitMb.given ? std::stoi(g.recordLimitMb.value) : 0;
    config.fileMetricsDetail = g.metricsDetail;
    // What is already set wins over the file. The file's own values are kept beside it in the
    // fields above, so the two can still be told apart.
    if (config.metrics.empty()) config.metrics = config.fileMetrics;
    if (config.record.empty()) config.record = config.fileRecord;
    if (config.recordLimitMb == 0) config.recordLimitMb = config.fileRecordLimitMb;
}

namespace {

using Address = std::pair<std::string, Long>;

Address AddressOf(const LinkConfig& link) {
    std::string host = link.options.host.value_or("");
    // Host names do not depend on case, so "PLC" and "plc" are one address. No name is looked up:
    // a name and the number it stands for count as two.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return {std::move(host), link.options.port.value_or(0)};
}

}  // namespace

std::vector<std::string> SharedAddressWarnings(const std::vector<LinkConfig>& links,
                                               const std::vector<LinkConfig>* before) {
    // Where each link of before watched: a link watching the same there
    // shared it with the same links then, and was told.
    std::unordered_map<std::string_view, Address> was;
    if (before) {
        // The keys are views of the names in before, which outlives this map. A name is matched as
        // it is, so a renamed link counts as new.
        was.reserve(before->size());
        for (const LinkConfig& link : *before) was.emplace(link.name, AddressOf(link));
    }
    auto moved = [&](const LinkConfig& link, const Address& at) {
        // Without an earlier list each link counts as moved, and so each shared address is told.
        if (!before) return true;
        const auto it = was.find(link.name);
        return it == was.end() || it->second != at;
    };
    std::vector<std::string> warnings;
    struct First {
        const LinkConfig* link;
        bool moved;
    };
    std::map<Address, First> first;
    auto where = [](const LinkConfig& l) {
        return l.file.empty() ? std::string() : " (" + l.file + ":" + std::to_string(l.line) + ")";
    };
    for (const LinkConfig& link : links) {
        Address at = AddressOf(link);
        // Worked out before the address is moved into the map on the next line.
        const bool linkMoved = moved(link, at);
        const auto [it, fresh] = first.emplace(std::move(at), First{&link, linkMoved});
        // Told if either of the two is new or has moved. If A and B already shared an address and
        // C joins them, A and C are told but A and B are not told again. Links are compared with
        // the first one at their address, so three new ones give two warnings and not three.
        if (fresh || !(linkMoved || it->second.moved)) continue;
        const LinkConfig& other = *it->second.link;
        warnings.push_back("links '" + other.name + "'" + where(other) + " and '" + link.name + "'" + where(link) +
                           " both watch " + link.options.host.value_or("") + " port " +
                           std::to_string(link.options.port.value_or(0)) +
                           ": a device that serves one client at a time drops one of them whenever the other "
                           "connects");
    }
    return warnings;
}

ProbeConfig ParseCommandLine(const std::vector<std::string>& args) {
    ProbeConfig config;
    LinkConfig link;
    // Set by --name and the link options, to refuse them beside --config, where the links come
    // from the file.
    bool linkOptionGiven = false;
    // The first option given of the probe alone and of the check alone.
    std::string probeOnly, checkOnly;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name, value;
        const bool inlineValue = SplitOption(args[i], name, value);
        // The plugins' names are translated before the first comparison, so the tests below and
        // the messages see the translated name alone.
        name = std::string(check::PluginOptionName(name));
        const bool flag = name == "--help" || name == "-h" || name == "--version" || name == "-V" ||
                          name == "--quiet" || name == "--no-events" || name == "--check" || name == "--validate" ||
                          name == "--metrics-detail" || (IsLinkOption(name) && !LinkOptionTakesValue(name));
        const bool known = flag || IsLinkOption(name) || name == "--name" || name == "--config" ||
                           name == "--metrics" || name == "--record" || name == "--record-limit" ||
                           check::IsCheckOption(name);
        if (!known) {
            if (name.empty() || name[0] != '-') throw ConfigError(Quoted(name) + ": not an option (see --help)");
            throw ConfigError(name + ": no such option (see --help)");
        }
        // Refused here, or the value written with a flag would be dropped without a word.
        if (flag && inlineValue) throw ConfigError(name + ": takes no value");
        // The check writes no event lines: --quiet and --no-events hold there too.
        const bool ofTheProbe = name == "--metrics" || name == "--metrics-detail" || name == "--record" ||
                                name == "--record-limit" || name == "--validate";
        // Just noted for now: --check may come later in the arguments, so whether the option fits
        // is judged after the loop. The first one is kept for the message.
        if (ofTheProbe && probeOnly.empty()) probeOnly = name;
        if (check::IsCheckOption(name) && checkOnly.empty()) checkOnly = name;
        if (!flag && !inlineValue) {
            if (i + 1 >= args.size()) throw ConfigError(name + ": needs a value");
            // The next argument is taken whatever it looks like, so "--name --quiet" names the
            // link "--quiet". Moving i on keeps it from being read as an option too.
            value = args[++i];
        }
        try {
            if (name == "--help" || name == "-h") config.help = true;
            else if (name == "--version" || name == "-V") config.version = true;
            else if (name == "--quiet") config.quiet = true;
            else if (name == "--no-events") config.noEvents = true;
            else if (name == "--metrics-detail") config.metricsDetail = true;
            else if (name == "--check") config.check = true;
            else if (name == "--validate") config.validate = true;
            else if (name == "--config") {
                if (value.empty()) throw ConfigError("--config: the file name is empty");
                config.configFile = value;
            } else if (name == "--name") {
                if (value.empty()) throw ConfigError("--name: the name is empty");
                if (HasControl(value)) throw ConfigError("--name: " + Quoted(value) + " has a control character in it");
                link.name = value;
                linkOptionGiven = true;
            } else if (name == "--metrics") {
                // An endpoint that is not valid comes back empty, and an empty one would later
                // count as not given, so it has to be refused here.
                config.metrics = NormalEndpoint(value);
                if (config.metrics.empty())
                    throw ConfigError("--metrics: " + Quoted(value) +
                                      " is not an address and port: ADDR:PORT, as in 127.0.0.1:9464 or [::1]:9464");
            } else if (name == "--record") {
                if (value.empty()) throw ConfigError("--record: the file name is empty");
                try {
                    record::CheckRecordingPath(value);
                } catch (const RuntimeError& e) { throw ConfigError("--record: " + e.Description()); }
                config.record = value;
            } else if (name == "--record-limit") {
                // The range is written out in the message, so a new kMaxRecordLimitMb has to be
                // put there too. The lower end of 1 keeps 0 free to mean that no limit was given.
                config.recordLimitMb = Number(name, value, 1, kMaxRecordLimitMb, "a number of MB from 1 to 1048576");
            } else if (check::IsCheckOption(name)) {
                check::TakeCheckOption(config.checkOptions, name, value);
            } else {
                TakeLinkOption(link.options, name, value);
                linkOptionGiven = true;
            }
        } catch (const OptionError& e) { throw ConfigError(e.what()); }
    }
    // Comes before the tests of what goes together, so "--help" needs no host. The arguments have
    // been gone through by now: an unknown option beside it is still an error.
    if (config.help || config.version) return config;
    if (config.check && !probeOnly.empty()) throw ConfigError(probeOnly + ": an option of the probe, not of the check");
    if (!config.check && !checkOnly.empty())
        throw ConfigError(checkOnly + ": an option of the check: give --check too");
    if (!config.configFile.empty()) {
        if (config.check) throw ConfigError("--config: the check takes its one link from the command line");
        if (linkOptionGiven)
            throw ConfigError(
                "--config: the links are in the file; a link's options do not go on the command line too");
        // The command line's own settings are in config by now, which ReadConfigFile relies on: it
        // fills in just those that are still empty.
        ReadConfigFile(config.configFile, config);
        return config;
    }
    if (!link.options.host) throw ConfigError("--host: missing: give the device's address, or --config FILE");
    // One without the other is refused before the defaults are filled in, where it would just
    // leave the test unarmed. The message names the one that was given.
    if (link.options.target.has_value() != link.options.tolerance.has_value())
        throw ConfigError(link.options.target ? "--target: the value test needs --tolerance too"
                                              : "--tolerance: the value test needs --target too");
    // Remembers a test armed by the option itself, because FillDefaults works valueTest out from
    // target and tolerance alone. It is put back after that call.
    const bool armed = link.options.valueTest;
    if (config.check) {
        try {
            // Has to run before FillDefaults: until then it can still be seen which options were
            // left out, and what is set here is not replaced by the window's defaults.
            check::PrepareCheckLink(link.options);
        } catch (const OptionError& e) { throw ConfigError(e.what()); }
    }
    FillDefaults(link.options);
    link.options.valueTest = link.options.valueTest || armed;
    // The same name that the first unnamed [[link]] table gets in a file. The options carry a
    // copy, so it has to be settled before that is made.
    if (link.name.empty()) link.name = "link1";
    link.options.name = link.name;
    config.links.push_back(std::move(link));
    return config;
}

std::string HelpText() {
    std::string text =
        "Usage: tolvane-probe [options] --host ADDRESS [link options]\n"
        "       tolvane-probe [options] --config FILE|FOLDER\n"
        "       tolvane-probe --check --host ADDRESS [link options] [check options]\n"
        "\n"
        "Watches device links without a display: each link runs the monitor of the\n"
        "Tolvane window, connects at once and reconnects by itself. Every line a link\n"
        "adds to one of its lists is written to stdout as one key=value line.\n"
        "\n"
        "Link options (one link, named with --name; the window's defaults)\n";
    auto row = [&text](const std::string& option, const std::string& help) {
        std::string left = "  " + option;
        // The help begins in column 30. "  -M, --mismatch ok|warn|crit" has 29 characters and gets
        // one space; an option of 30 or more has its help on the next line, indented as far.
        if (left.size() < 30) left.resize(30, ' ');
        else left += "\n" + std::string(30, ' ');
        text += left + help + "\n";
    };
    row("--name NAME", "the link's name in its lines (link1)");
    // These rows come from the list of link options itself, so a new link option appears here
    // without a change; the two handled below are the exceptions.
    for (const LinkOptionHelp& h : LinkOptionsHelp()) {
        const std::string option = h.option;
        if (option == "--connect") continue;  // the probe always connects
        if (option == "--value-test") {
            row(option, "arm the value test (armed when --target and --tolerance are both given)");
            continue;
        }
        // An empty h.value marks an option without a value and adds no space after its name. The
        // pointer is read without a test, so it must not be null.
        row(option + (*h.value ? std::string(" ") + h.value : std::string()), h.help);
    }
    text += "\nThe probe\n";
    row("--config FILE",
        "the links, from a TOML file (one [[link]] table each), or every *.toml file of a "
        "folder; SIGHUP rereads it");
    row("--quiet", "write only the lines of the anomalies (every list but Receive)");
    row("--no-events", "write no event lines");
    row("--metrics ADDR:PORT", "where the metrics are served ([::1]:PORT for IPv6; a port alone: 127.0.0.1)");
    row("--metrics-detail", "serve every series: 21 round-trip buckets, not 7, and every error reason, seen or not");
    row("--record FILE", "record every link's events in FILE");
    row("--record-limit MB", "the recording's size limit");
    row("--validate", "read the configuration, report what is wrong in it, and exit (0 or 2)");
    row("-h, --help, -V, --version", "this text; the program's version");
    text += "\nThe check (a monitoring plugin: exits 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN)\n";
    // The rows of the probe and the check are written by hand: a changed default or a new option
    // in ParseCommandLine has to be carried over to this text.
    row("--check", "poll the one link a few times and print one status line");
    row("-H, -p", "--host and --port, as the monitoring plugins name them");
    row("--count N", "the polls (10), every 20 ms unless --interval says otherwise");
    row("-t SECONDS", "the whole check's time-out (10); polls not made by then count as lost");
    row("-w, --warning RANGE", "availability in % that warns (90:, under 90 %)");
    row("-c, --critical RANGE", "availability in % that is critical (50:)");
    row("--rtt-warning RANGE", "p99 round trip in seconds that warns (--rtt-warning 0.5: above half a second)");
    row("--rtt-critical RANGE", "p99 round trip in seconds that is critical");
    row("--value-range RANGE", "the replies' value must lie in RANGE (as 57:63), or the check is critical");
    row("-e REGEX", "the same as --expect: every reply must match REGEX");
    row("-M, --mismatch ok|warn|crit", "the state of a reply that does not match --expect (crit)");
    text += "\nRanges: 10 (0 to 10), 10: (10 and more), ~:10 (up to 10), 10:20, @10:20 (alert inside).\n";
    text += "In the check --timeout stays the link's receive time-out in ms; -t bounds the whole check.\n";
    text += "SIGTERM or SIGINT stops every link and exits 0.\n";
    return text;
}

}  // namespace tolvane::probe
