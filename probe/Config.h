// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check/Check.h"
#include "core/LinkOptions.h"

// What the probe is told: its links, from the command line or a
// configuration file, where its metrics and its recording go, and how it
// writes its event lines.
namespace tolvane::probe {

using check::CheckOptions;
using check::Range;

// One link: its name and its settings, under the window's option names.
struct LinkConfig {
    std::string name;
    LinkOptions options;
    int line = 0;      // of its [[link]] table in the file; 0 from the command line
    std::string file;  // the file it is written in; empty from the command line

    // The same link: same name and same settings (where it is written does not count).
    bool SameAs(const LinkConfig& other) const { return name == other.name && options == other.options; }
};

struct ProbeConfig {
    std::string configFile;  // empty: the one link is on the command line
    std::vector<LinkConfig> links;
    std::string metrics;    // "ADDR:PORT" ("[ADDR]:PORT" for IPv6); empty: no metrics
    std::string record;     // the recording's file; empty: no recording
    int recordLimitMb = 0;  // 0: no limit given
    // What the file itself says of these three: a reread that changes them
    // is told that the change waits for the next start.
    std::string fileMetrics, fileRecord;
    int fileRecordLimitMb = 0;
    // Every series (--metrics-detail, and the file's metrics_detail), not the
    // lighter default set.
    bool metricsDetail = false, fileMetricsDetail = false;
    bool quiet = false;     // event lines only of the anomalies
    bool noEvents = false;  // no event lines at all
    bool help = false;
    bool version = false;
    bool validate = false;  // read the configuration, start nothing
    bool check = false;
    CheckOptions checkOptions;
};

// A configuration that cannot be used; what() says where and why, as in
//   probe.toml:7: link 'plc2': port: 70000 is not a port: a number from 1 to 65535
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the command line (without the program's name), and the file named
// by --config. Raises ConfigError.
ProbeConfig ParseCommandLine(const std::vector<std::string>& args);

// Reads the links and the top-level keys of a configuration into config
// (keeping what the command line set where the files say nothing). The path
// names a file, or a folder whose *.toml files (not those whose names begin
// with a dot) are read in the order of their names; a file may include a
// folder (or one file) with `include = "conf.d"`, read after its own links,
// a relative name taken from the file's folder. The links of every file are
// one namespace of names. A file is read only when it is a regular file of
// at most 16 MiB, opened without waiting on anything. Raises ConfigError.
void ReadConfigFile(const std::string& path, ProbeConfig& config);

// A warning for each link that shares its host and port with one before it,
// naming both (and where they are written). With before, the links as they
// ran until a reread: only the pairs it makes, where one of the two is new
// at that address (added, or moved there); the others were told before.
std::vector<std::string> SharedAddressWarnings(const std::vector<LinkConfig>& links,
                                               const std::vector<LinkConfig>* before = nullptr);

// An address and port "ADDR:PORT", "[IPv6]:PORT", or a port alone (on
// 127.0.0.1), in its written form "127.0.0.1:9464" or "[::1]:9464"; empty
// when the text is none of these.
std::string NormalEndpoint(std::string_view text);

// The help text.
std::string HelpText();

}  // namespace tolvane::probe
