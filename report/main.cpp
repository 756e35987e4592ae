// SPDX-License-Identifier: Apache-2.0
// tolvane-report: reads a recording back. Prints its runs and a table of the
// link's behaviour per period, or, with --csv, every recorded line.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "Version.h"
#include "base/Output.h"
#include "report/Report.h"

namespace {

// Turns the command line into ReportOptions, has WriteReport print to standard output, and maps
// the outcome to an exit status. The arguments are read once from left to right, and the first bad
// one ends the run through Bad, before any recording is opened. What needs the whole line, a
// missing file or a period that is empty, is checked after the loop. An option given twice keeps
// its last value.
constexpr const char* kUsage =
    "Usage: tolvane-report [OPTION]... FILE\n"
    "Reads a recording made by tolvane or tolvane-probe and prints each run's\n"
    "start, end and duration, then a table per period: requests, replies,\n"
    "availability, receive time-outs, socket errors by name, closes, connections,\n"
    "value faults and the round trip's median, 99th percentile and maximum. A\n"
    "recording of several links gets a table per link, then one of their sums.\n"
    "\n"
    "  --every N{s|m|h|d}  the table's period (default 1h); periods begin at whole\n"
    "                      multiples of local time\n"
    "  --csv               write every recorded line instead, as CSV (RFC 4180):\n"
    "                      time,link,list,kind,line,round_trip_ms,reason\n"
    "  --since MOMENT      only events at or after MOMENT\n"
    "  --until MOMENT      only events before MOMENT (a date alone: up to its end)\n"
    "                      MOMENT is an ISO 8601 date or date and time, e.g.\n"
    "                      2026-12-20, 2026-12-20T10:15, 2026-12-20T10:15:30+01:00;\n"
    "                      local time unless it gives Z or an offset\n"
    "  --link NAME         only the runs of the link NAME\n"
    "  --help              print this help and exit\n"
    "  --version           print the version and exit\n"
    "\n"
    "Exit status: 0 on success, 2 for a bad option, --since not before --until,\n"
    "a file that is missing, unreadable or not a recording, or a --link the\n"
    "recording does not hold; 1 when the output cannot be written.\n";

// Returns the exit status for a bad command line, so that a caller can report and leave main in
// one statement.
int Bad(const std::string& message) {
    std::cerr << "tolvane-report: " << message << "\nTry 'tolvane-report --help' for more information.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tolvane::report;
    ReportOptions options;
    std::optional<std::string> file;
    // The moments as typed, in quotes, for the message that compares them; the options hold only
    // milliseconds.
    std::string sinceText, untilText;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> value;
        // The first "=" splits, so "--link=a=b" asks for the link "a=b"; a file name with "=" in
        // it stays whole because it lacks the leading "--".
        const std::size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // A value after "=" wins, even an empty one. Otherwise the next argument is taken,
        // whatever it looks like, and i moves on so that the loop does not read it again.
        auto takeValue = [&]() -> std::optional<std::string> {
            if (value) return value;
            if (i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        // With a value, as in "--help=x", the argument falls through to the unknown options.
        if (arg == "--help" && !value) {
            std::cout << kUsage;
            return tolvane::OutputWritten("tolvane-report");
        }
        if (arg == "--version" && !value) {
            std::cout << "tolvane-report " << TOLVANE_VERSION_TEXT << "\n";
            return tolvane::OutputWritten("tolvane-report");
        }
        if (arg == "--csv" && !value) {
            options.csv = true;
        } else if (arg == "--every" || arg == "--since" || arg == "--until" || arg == "--link") {
            const auto v = takeValue();
            if (!v) return Bad("option " + arg + " needs a value");
            if (arg == "--every") {
                const auto ms = ParsePeriod(*v);
                if (!ms) return Bad("option --every: '" + *v + "' is not a period such as 30s, 15m, 1h or 1d");
                options.everyMs = *ms;
            } else if (arg == "--link") {
                options.link = *v;
            } else {
                // Only --until asks for the whole day, so the same date given to both options
                // covers that one day.
                const auto ms = ParseMoment(*v, arg == "--until");
                if (!ms) return Bad("option " + arg + ": '" + *v + "' is not an ISO 8601 date or date and time");
                (arg == "--since" ? options.sinceMs : options.untilMs) = *ms;
                (arg == "--since" ? sinceText : untilText) = "'" + *v + "'";
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here: it is taken as a file name.
            return Bad("unknown option " + std::string(argv[i]));
        } else if (file) {
            return Bad("one recording at a time: '" + arg + "' after '" + *file + "'");
        } else {
            file = argv[i];
        }
    }
    if (!file) return Bad("no recording given");
    // Equal moments are refused too: until is exclusive, so nothing could lie between them.
    if (options.sinceMs && options.untilMs && *options.sinceMs >= *options.untilMs)
        return Bad("option --since: " + sinceText + " is not before --until " + untilText);
    try {
        WriteReport(*file, options, std::cout);
    } catch (const ReportError& e) {
        // Pushes out what was already written of the report, so that the error follows it where
        // both streams share a terminal.
        std::cout.flush();
        std::cerr << "tolvane-report: " << e.what() << "\n";
        return 2;
    }
    return tolvane::OutputWritten("tolvane-report");
}
