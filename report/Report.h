// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

// Reading a recording back: the runs, a table of the link's behaviour per
// period, or every recorded line as CSV.
namespace tolvane::report {

// A file that cannot be read as a recording; its message says why.
class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReportOptions {
    std::int64_t everyMs = 3'600'000;     // the table's period
    std::optional<std::int64_t> sinceMs;  // events at or after this moment
    std::optional<std::int64_t> untilMs;  // events before this moment (never at it)
    std::optional<std::string> link;      // the runs of this link only
    bool csv = false;                     // every line as CSV instead of the table
};

// "90s", "15m", "1h", "2d" (a whole number with its unit) in ms; empty for
// anything else.
std::optional<std::int64_t> ParsePeriod(std::string_view text);
// An ISO 8601 date ("2026-12-20") or date and time ("2026-12-20T10:15",
// "2026-12-20T10:15:30.250", a space for the T), in local time unless it ends
// in "Z" or an offset ("+01:00", "-0500"); in ms since 1970. A date alone
// means its first moment, or, with wholeDay, the first moment of the next
// day (so that --until 2026-12-20 takes in that day). Empty when invalid.
std::optional<std::int64_t> ParseMoment(std::string_view text, bool wholeDay = false);
// Writes the report of the recording at path: its runs, then a table per
// period; a table per link and one of their sums when the runs asked for
// are of several links. With csv, every line in the tool's CSV form
// (lines::CsvHeader). Throws ReportError, naming the file, when it is
// missing or cannot be read, is not a recording, has a newer schema, or
// holds no run of the link asked for (naming the links it holds).
void WriteReport(const std::string& path, const ReportOptions& options, std::ostream& out);

}  // namespace tolvane::report
