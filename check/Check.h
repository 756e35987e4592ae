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

private:
    std::string text_;
    double start_ = 0;
    double end_ = 0;
    bool startInfinite_ = false;
    bool endInfinite_ = true;
    bool inside_ = false;
};

struct CheckOptions {
    int count = 5;
    Range warning = Range::Parse("99:");
    Range critical = Range::Parse("50:");
    std::optional<Range> valueRange;
};

enum class CheckState { Ok = 0, Warning = 1, Critical = 2, Unknown = 3 };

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
    int notNumbers = 0;   // replies with no number, with --value-range
    int valueFaults = 0;  // faults of the window's value test (--target, --tolerance)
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
