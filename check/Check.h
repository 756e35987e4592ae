// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/LinkOptions.h"

// The probe as a monitoring plugin (Nagios, Icinga): one link polled a few
// times, one status line, and the exit code of the plugin's state.
namespace tolvane::check {

// A threshold range in the monitoring plugins' syntax: "10" (0 to 10),
// "10:" (10 and up), "~:10" (up to 10), "10:20", and "@10:20" (alert inside
// the range rather than outside it).
class Range {
public:
    // Raises std::invalid_argument for text that is no range.
    static Range Parse(std::string_view text);
    // Whether a value raises the alert: outside the range, or inside it for "@".
    bool Alerts(double value) const;
    const std::string& Text() const { return text_; }
    // What an alerting value is, in words: "below 90", "above 0.5",
    // "outside 57 to 63", and for "@" ranges "inside 55 to 57", "at or above 10".
    std::string Breach() const;
    // The same for one alerting value, on its side of the range: "above 0.5"
    // for 0.7 against "0.5" (0 to 0.5).
    std::string Breach(double value) const;

private:
    std::string text_;
    double start_ = 0;
    double end_ = 0;
    bool startInfinite_ = false;
    bool endInfinite_ = true;
    bool inside_ = false;
};

enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

// The check's defaults: ten polls, warning under 90 % (two or more lost),
// critical under 50 %, the whole check bounded by ten seconds.
struct CheckOptions {
    int count = 10;
    Range warning = Range::Parse("90:");
    Range critical = Range::Parse("50:");
    std::optional<Range> valueRange;
    std::optional<Range> rttWarning, rttCritical;  // on the p99 of the round trips, in seconds
    double timeOutSeconds = 10;                    // -t: the whole check's bound
    CheckState mismatch = CheckState::Critical;    // -M: of a reply that --expect does not match
};

// The interval the check polls at when the command line gives none: it does
// not wait a link's usual interval between its polls.
inline constexpr int kCheckIntervalMs = 20;

// The check's own options, beside the link's: --count, -w/--warning,
// -c/--critical, --value-range, --rtt-warning, --rtt-critical and -t. Each
// takes a value. TakeCheckOption raises OptionError for a value the option
// does not take.
bool IsCheckOption(std::string_view name);
void TakeCheckOption(CheckOptions& options, std::string_view name, const std::string& value);
// The long name of a link option written as the monitoring plugins write it
// (-H: --host, -p: --port); any other name as it is.
std::string_view PluginOptionName(std::string_view name);
// What the check's link takes where the command line says nothing: the
// check's short interval. Raises OptionError for an interval of 0, which
// would make no polls.
void PrepareCheckLink(LinkOptions& link);

// What a check saw, as the check's observer counts it.
struct CheckFigures {
    int polls = 0;  // requests sent
    int replies = 0;
    int lost = 0;  // requests that met a time-out or a failed connection
    std::vector<std::int64_t> roundTripsUs;
    bool connected = false;
    std::string connectFailure;  // why no connection came, when none did
    bool lastValueKnown = false;
    float lastValue = 0;
    int valuesOutside = 0;  // outside --value-range
    float firstOutside = 0;
    int notNumbers = 0;                 // replies with no number, with --value-range
    int valueFaults = 0;                // faults of the window's value test (--target, --tolerance)
    bool timedOut = false;              // the check's bound (-t) ended it before its polls were made
    std::int64_t receiveTimeOutMs = 0;  // the link's: no round trip is longer; 0 when unknown
    int expectFaults = 0;               // replies that --expect does not match
    std::string firstExpectFault;
};

// The state and the status line of a finished check, for count polls.
struct CheckResult {
    CheckState state;
    std::string line;
};
CheckResult Judge(const CheckFigures& figures, int count, const CheckOptions& options);

// "TOLVANE UNKNOWN - message", exit 3.
CheckResult Unknown(const std::string& message);

// Polls the link count times and judges it; the whole check is bounded in
// time. Needs the toolkit's core application.
CheckResult RunCheck(const std::string& name, const LinkOptions& link, const CheckOptions& options);

}  // namespace tolvane::check
