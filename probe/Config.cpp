#include "probe/Config.h"

#include <arpa/inet.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "Version.h"
#include "base/RuntimeError.h"

namespace tolvane::probe {
namespace {

constexpr Long kDefaultPort = 10000;
constexpr const char* kDefaultRequest = "19256";
constexpr Integer kDefaultIntervalMs = 500;
constexpr Integer kDefaultTimeOutMs = 5000;
constexpr int kMaxCount = 10000;
constexpr int kMaxRecordLimitMb = 1024 * 1024;

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

bool HasControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The window's defaults, written out, so that two links with the same
// settings compare the same however much of them the file spells out.
void FillDefaults(LinkOptions& o) {
    if (!o.port) o.port = kDefaultPort;
    if (!o.request) o.request = kDefaultRequest;
    if (!o.lineEnd) o.lineEnd = ParseLineEnd("none");
    if (!o.intervalMs) o.intervalMs = kDefaultIntervalMs;
    if (!o.timeOutMs) o.timeOutMs = kDefaultTimeOutMs;
    o.valueTest = o.target.has_value() && o.tolerance.has_value();
    o.connect = true;
}

int Number(std::string_view option, std::string_view value, int low, int high, const char* what) {
    Long n = low - 1;
    try {
        n = TextToLong(value);
    } catch (const RuntimeError&) {
    }
    if (n < low || n > high) throw ConfigError(std::string(option) + ": " + Quoted(value) + " is not " + what);
    return n;
}

// ------------------------------------------------------------ the file

// The errors found in a file, each with its line.
struct Problems {
    std::string file;
    std::vector<std::pair<int, std::string>> found;
    void Add(int line, const std::string& what) { found.emplace_back(line, what); }
};

int LineOf(const toml::source_region& where) { return static_cast<int>(where.begin.line); }

// A value as the file writes it, for messages.
std::string Shown(const toml::node& node) {
    if (const auto* s = node.as_string()) return Quoted(s->get());
    if (const auto* i = node.as_integer()) return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) {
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
    if (node.is_table() || node.is_array()) return std::string(key) + ": " + Shown(node) + " is not " + wanted;
    return std::string(key) + ": " + Shown(node) + " is " + Kind(node) + ", not " + wanted;
}

const char* kLinkKeys = "name, host, port, request, line_end, interval_ms, timeout_ms, target and tolerance";

// One [[link]] table; false when it has a problem (added to problems).
bool ReadLink(const toml::table& table, int index, LinkConfig& link, Problems& problems) {
    const int tableLine = LineOf(table.source());
    link.line = tableLine;
    link.name = "link" + std::to_string(index);
    if (const toml::node* n = table.get("name"); n && n->is_string() && !n->as_string()->get().empty())
        link.name = n->as_string()->get();
    const std::string where = "link '" + link.name + "': ";
    const std::size_t before = problems.found.size();
    LinkOptions& o = link.options;

    for (auto&& [key, node] : table) {
        const std::string k(key.str());
        const int line = key.source().begin.line ? LineOf(key.source()) : LineOf(node.source());
        auto problem = [&](const std::string& what) { problems.Add(line, where + what); };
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
        auto number = [&](std::optional<std::string>& out) {
            double v = 0;
            if (node.is_integer())
                v = static_cast<double>(node.as_integer()->get());
            else if (node.is_floating_point())
                v = node.as_floating_point()->get();
            else
                return problem(WrongType(k, node, "a number"));
            if (!std::isfinite(v) || std::fabs(v) > std::numeric_limits<Single>::max())
                return problem(k + ": " + Shown(node) + " is too large a number");
            out = SingleToText(static_cast<Single>(v));
        };
        std::string s;
        std::int64_t i = 0;
        if (k == "name") {
            if (!text(s)) continue;
            if (s.empty())
                problem("name: the name is empty");
            else if (HasControl(s))
                problem("name: " + Quoted(s) + " has a control character in it");
        } else if (k == "host") {
            if (!text(s)) continue;
            if (s.empty())
                problem("host: the address is empty");
            else if (HasControl(s))
                problem("host: " + Quoted(s) + " has a control character in it");
            else
                o.host = s;
        } else if (k == "port") {
            if (!whole(i)) continue;
            if (i < 1 || i > 65535)
                problem("port: " + std::to_string(i) + " is not a port: a number from 1 to 65535");
            else
                o.port = static_cast<Long>(i);
        } else if (k == "request") {
            if (text(s)) o.request = s;
        } else if (k == "line_end") {
            if (!text(s)) continue;
            if (const auto choice = ParseLineEnd(s))
                o.lineEnd = choice;
            else
                problem("line_end: " + Quoted(s) + " is not one of cr, lf, crlf and none");
        } else if (k == "interval_ms" || k == "timeout_ms") {
            if (!whole(i)) continue;
            if (i < 0 || i > 32767) {
                problem(k + ": " + std::to_string(i) + " is not a number of ms from 0 to 32767");
                continue;
            }
            (k == "interval_ms" ? o.intervalMs : o.timeOutMs) = static_cast<Integer>(i);
        } else if (k == "target") {
            number(o.target);
        } else if (k == "tolerance") {
            number(o.tolerance);
        } else {
            problem(k + ": no such key; a link has " + kLinkKeys);
        }
    }
    if (!o.host) {
        if (!table.contains("host"))
            problems.Add(tableLine, where + "host: missing: every link needs the device's address");
    }
    const bool target = table.contains("target"), tolerance = table.contains("tolerance");
    if (target != tolerance) {
        const char* given = target ? "target" : "tolerance";
        const char* missing = target ? "tolerance" : "target";
        const toml::node* n = table.get(given);
        problems.Add(n ? LineOf(n->source()) : tableLine,
                     where + given + ": the value test needs a " + missing + " too");
    }
    if (problems.found.size() != before) return false;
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
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
        host = std::string(text.substr(1, close - 1));
        in6_addr a6{};
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return {};
        port = text.substr(close + 2);
        host = "[" + host + "]";
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = std::string(text.substr(0, colon));
        in_addr a4{};
        if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return {};
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {};
    const long n = std::stol(std::string(port));
    if (n < 1 || n > 65535) return {};
    return host + ":" + std::to_string(n);
}

void ReadConfigFile(const std::string& path, ProbeConfig& config) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(path + ": cannot be read: " + std::strerror(errno));
    std::ostringstream content;
    content << in.rdbuf();
    toml::table root;
    try {
        root = toml::parse(content.str(), path);
    } catch (const toml::parse_error& e) {
        throw ConfigError(path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
    }

    Problems problems{path, {}};
    std::vector<LinkConfig> links;
    std::string metrics, record;
    int recordLimitMb = 0;
    for (auto&& [key, node] : root) {
        const std::string k(key.str());
        const int line = LineOf(key.source());
        if (k == "metrics") {
            if (!node.is_string()) {
                problems.Add(line, WrongType(k, node, "text"));
                continue;
            }
            metrics = NormalEndpoint(node.as_string()->get());
            if (metrics.empty())
                problems.Add(line, "metrics: " + Shown(node) +
                                       " is not an address and port: ADDR:PORT, as in 127.0.0.1:9464 or [::1]:9464");
        } else if (k == "record") {
            if (!node.is_string())
                problems.Add(line, WrongType(k, node, "text"));
            else if (node.as_string()->get().empty())
                problems.Add(line, "record: the file name is empty");
            else
                record = node.as_string()->get();
        } else if (k == "record_limit_mb") {
            if (!node.is_integer())
                problems.Add(line, WrongType(k, node, "a whole number"));
            else if (const std::int64_t mb = node.as_integer()->get(); mb < 1 || mb > kMaxRecordLimitMb)
                problems.Add(line, "record_limit_mb: " + std::to_string(mb) + " is not a number of MB from 1 to " +
                                       std::to_string(kMaxRecordLimitMb));
            else
                recordLimitMb = static_cast<int>(mb);
        } else if (k == "link") {
            const toml::array* array = node.as_array();
            if (!array || !array->is_array_of_tables()) {
                problems.Add(line,
                             "link: " + Shown(node) + " is not a list of links: write one [[link]] table per link");
                continue;
            }
            int index = 0;
            for (const toml::node& element : *array) {
                LinkConfig link;
                if (ReadLink(*element.as_table(), ++index, link, problems)) links.push_back(std::move(link));
            }
        } else {
            problems.Add(line, k + ": no such key; the file has metrics, record, record_limit_mb and [[link]] tables");
        }
    }
    // Each name once.
    std::map<std::string, int> names;
    for (const LinkConfig& link : links) {
        const auto [it, fresh] = names.emplace(link.name, link.line);
        if (!fresh)
            problems.Add(link.line, "link '" + link.name + "': name: " + Quoted(link.name) +
                                        " is the name of the link on line " + std::to_string(it->second) + " too");
    }
    if (problems.found.empty() && links.empty() && !root.contains("link"))
        problems.Add(1, "no [[link]] table: there is nothing to watch");

    if (!problems.found.empty()) {
        std::stable_sort(problems.found.begin(), problems.found.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::string text;
        for (const auto& [line, what] : problems.found) {
            if (!text.empty()) text += "\n";
            text += path + ":" + std::to_string(line) + ": " + what;
        }
        throw ConfigError(text);
    }
    config.links = std::move(links);
    config.fileMetrics = metrics;
    config.fileRecord = record;
    config.fileRecordLimitMb = recordLimitMb;
    if (config.metrics.empty()) config.metrics = metrics;
    if (config.record.empty()) config.record = record;
    if (config.recordLimitMb == 0) config.recordLimitMb = recordLimitMb;
}

ProbeConfig ParseCommandLine(const std::vector<std::string>& args) {
    ProbeConfig config;
    LinkConfig link;
    bool linkOptionGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name, value;
        const bool inlineValue = SplitOption(args[i], name, value);
        const bool flag = name == "--help" || name == "-h" || name == "--version" || name == "--quiet" ||
                          name == "--no-events" || name == "--check" || name == "--validate" ||
                          (IsLinkOption(name) && !LinkOptionTakesValue(name));
        const bool known = flag || IsLinkOption(name) || name == "--name" || name == "--config" ||
                           name == "--metrics" || name == "--record" || name == "--record-limit" || name == "--count" ||
                           name == "-w" || name == "--warning" || name == "-c" || name == "--critical" ||
                           name == "--value-range";
        if (!known) {
            if (name.empty() || name[0] != '-') throw ConfigError(Quoted(name) + ": not an option (see --help)");
            throw ConfigError(name + ": no such option (see --help)");
        }
        if (flag && inlineValue) throw ConfigError(name + ": takes no value");
        if (!flag && !inlineValue) {
            if (i + 1 >= args.size()) throw ConfigError(name + ": needs a value");
            value = args[++i];
        }
        try {
            if (name == "--help" || name == "-h")
                config.help = true;
            else if (name == "--version")
                config.version = true;
            else if (name == "--quiet")
                config.quiet = true;
            else if (name == "--no-events")
                config.noEvents = true;
            else if (name == "--check")
                config.check = true;
            else if (name == "--validate")
                config.validate = true;
            else if (name == "--config") {
                if (value.empty()) throw ConfigError("--config: the file name is empty");
                config.configFile = value;
            } else if (name == "--name") {
                if (value.empty()) throw ConfigError("--name: the name is empty");
                if (HasControl(value)) throw ConfigError("--name: " + Quoted(value) + " has a control character in it");
                link.name = value;
                linkOptionGiven = true;
            } else if (name == "--metrics") {
                config.metrics = NormalEndpoint(value);
                if (config.metrics.empty())
                    throw ConfigError("--metrics: " + Quoted(value) +
                                      " is not an address and port: ADDR:PORT, as in 127.0.0.1:9464 or [::1]:9464");
            } else if (name == "--record") {
                if (value.empty()) throw ConfigError("--record: the file name is empty");
                config.record = value;
            } else if (name == "--record-limit") {
                config.recordLimitMb = Number(name, value, 1, kMaxRecordLimitMb, "a number of MB from 1 to 1048576");
            } else if (name == "--count") {
                config.checkOptions.count = Number(name, value, 1, kMaxCount, "a number of polls from 1 to 10000");
            } else if (name == "-w" || name == "--warning" || name == "-c" || name == "--critical" ||
                       name == "--value-range") {
                Range range;
                try {
                    range = Range::Parse(value);
                } catch (const std::invalid_argument& e) {
                    throw ConfigError(name + ": " + Quoted(value) + " is not a range: " + e.what());
                }
                if (name == "--value-range")
                    config.checkOptions.valueRange = range;
                else if (name == "-w" || name == "--warning")
                    config.checkOptions.warning = range;
                else
                    config.checkOptions.critical = range;
            } else {
                TakeLinkOption(link.options, name, value);
                linkOptionGiven = true;
            }
        } catch (const OptionError& e) {
            throw ConfigError(e.what());
        }
    }
    if (config.help || config.version) return config;
    if (!config.configFile.empty()) {
        if (config.check) throw ConfigError("--config: the check takes its one link from the command line");
        if (linkOptionGiven)
            throw ConfigError(
                "--config: the links are in the file; a link's options do not go on the command line too");
        ReadConfigFile(config.configFile, config);
        return config;
    }
    if (!link.options.host) throw ConfigError("--host: missing: give the device's address, or --config FILE");
    if (link.options.target.has_value() != link.options.tolerance.has_value())
        throw ConfigError(link.options.target ? "--target: the value test needs --tolerance too"
                                              : "--tolerance: the value test needs --target too");
    const bool armed = link.options.valueTest;
    FillDefaults(link.options);
    link.options.valueTest = link.options.valueTest || armed;
    if (link.name.empty()) link.name = "link1";
    link.options.name = link.name;
    config.links.push_back(std::move(link));
    return config;
}

std::string HelpText() {
    std::string text =
        "Usage: tolvane-probe [options] --host ADDRESS [link options]\n"
        "       tolvane-probe [options] --config FILE\n"
        "       tolvane-probe --check --host ADDRESS [link options] [check options]\n"
        "\n"
        "Watches device links without a display: each link runs the monitor of the\n"
        "Tolvane window, connects at once and reconnects by itself. Every line a link\n"
        "adds to one of its lists is written to stdout as one key=value line.\n"
        "\n"
        "Link options (one link, named with --name; the window's defaults)\n";
    auto row = [&text](const std::string& option, const std::string& help) {
        std::string left = "  " + option;
        if (left.size() < 30)
            left.resize(30, ' ');
        else
            left += "\n" + std::string(30, ' ');
        text += left + help + "\n";
    };
    row("--name NAME", "the link's name in its lines (link1)");
    for (const LinkOptionHelp& h : LinkOptionsHelp()) {
        const std::string option = h.option;
        if (option == "--connect") continue;  // the probe always connects
        if (option == "--value-test") {
            row(option, "arm the value test (armed when --target and --tolerance are both given)");
            continue;
        }
        row(option + (*h.value ? std::string(" ") + h.value : std::string()), h.help);
    }
    text += "\nThe probe\n";
    row("--config FILE", "the links, from a TOML file (one [[link]] table each); SIGHUP rereads it");
    row("--quiet", "write only the lines of the anomalies (every list but Receive)");
    row("--no-events", "write no event lines");
    row("--metrics ADDR:PORT", "where the metrics are served ([::1]:PORT for IPv6; a port alone: 127.0.0.1)");
    row("--record FILE", "record every link's events in FILE");
    row("--record-limit MB", "the recording's size limit");
    row("--validate", "read the configuration, report what is wrong in it, and exit (0 or 2)");
    row("--help, --version", "this text; the program's version");
    text += "\nThe check (a monitoring plugin: exits 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN)\n";
    row("--check", "poll the one link a few times and print one status line");
    row("--count N", "the polls (5)");
    row("-w, --warning RANGE", "availability in % that warns: a range as 99: (under 99 %), the default");
    row("-c, --critical RANGE", "availability in % that is critical (50:)");
    row("--value-range RANGE", "the replies' value must lie in RANGE (as 57:63), or the check is critical");
    text += "\nRanges: 10 (0 to 10), 10: (10 and more), ~:10 (up to 10), 10:20, @10:20 (alert inside).\n";
    text += "SIGTERM or SIGINT stops every link and exits 0.\n";
    return text;
}

}  // namespace tolvane::probe
