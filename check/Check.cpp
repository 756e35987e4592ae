// SPDX-License-Identifier: Apache-2.0
#include "check/Check.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/RuntimeError.h"
#include "lines/LineNotes.h"
#include "platform/qt/QtTcpClient.h"
#include "watch/Link.h"

namespace tolvane::check {

using watch::Link;
namespace {

// The error text in TakeCheckOption spells this limit out as 10000, so the two have to change
// together. The same goes for the 86400 of the time-out below.
constexpr int kMaxCount = 10000;
// In milliseconds this is 86,400,000, which still fits the int RunCheck hands to its timers. A
// limit beyond about 2,147,483 s would not.
constexpr double kMaxTimeOutSeconds = 86400;

// Takes the text only if strtod consumes it to the last character and the result is finite: "5x",
// "nan" and "1e999" fail. The copy is there because strtod needs a terminating null, which a
// string_view need not have. The output may be written even when the answer is false.
bool ParseNumber(std::string_view text, double& value) {
    if (text.empty()) return false;
    const std::string s(text);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(value);
}

// A number for perfdata: at most two decimals, without trailing zeros.
std::string Figure(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        // The zeros are stripped only as far as the point, so "100.00" becomes "100." and then
        // "100", its own zeros kept; "66.50" becomes "66.5".
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// A range's bound as written in words: "90", "0.5".
std::string Bound(double value) {
    char text[64];
    // Nine decimals keep small bounds such as 0.0005 readable, where the two of Figure would show
    // them as 0.
    std::snprintf(text, sizeof text, "%.9f", value);
    std::string s = text;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The text of a status line: "|" begins the performance data, so a bar in
// what a device or the command line wrote is shown as the byte it is.
std::string StatusText(std::string text) {
    // The search resumes at the replacement, which holds no bar itself, so the loop moves on and
    // ends. Callers pass the text through here before they append the real "|", which would
    // otherwise be replaced too.
    for (std::size_t at = text.find('|'); at != std::string::npos; at = text.find('|', at))
        text.replace(at, 1, "<x7C>");
    return text;
}

// A value for the performance data: digits, a point and a sign only, as the
// graphers read them (1e20 is 100000000000000000000), with the fewest digits
// that give the value back.
std::string PerfNumber(Single value) {
    // The detour through double keeps the digits short. The Single nearest 1e20 is really
    // 100000002004087734272, and fixed notation would print that; its shortest form "1e+20", read
    // back as a double, prints as 1 and twenty zeros.
    char shortest[64], text[128];
    const auto general = std::to_chars(shortest, shortest + sizeof shortest, value);
    double digits = 0;
    if (general.ec != std::errc() || std::from_chars(shortest, general.ptr, digits).ec != std::errc())
        return SingleToText(value);
    const auto fixed = std::to_chars(text, text + sizeof text, digits, std::chars_format::fixed);
    if (fixed.ec != std::errc()) return SingleToText(value);
    return std::string(text, fixed.ptr);
}

// The p-th percentile by nearest rank.
std::int64_t Percentile(std::vector<std::int64_t> sorted, double p) {
    // The vector is a copy, so the caller's order stays. It must not be empty, since clamp needs
    // its upper bound to be at least 1. With 10 samples p50 has rank 5, the fifth smallest, and
    // p99 has rank ceil(9.9) = 10, the largest; below 100 samples p99 is the largest one.
    std::sort(sorted.begin(), sorted.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

// A client error in plain words; the numbers the client reports them under
// are the classic socket error numbers.
std::string SocketErrorWords(Integer number, const std::string& description) {
    // Numbers not listed here fall through to the description that came with the error.
    switch (number) {
        case 10061: return "connection refused";
        case 10054: return "reset by the device";
        case 10060: return "connection time-out";
        case 10050: return "network down";
        case 10051: return "network unreachable";
        case 10065: return "host unreachable";
        case 11001:
        case 11002:
        case 11004: return "host not found";
        case 10053: return "connection aborted";
        case 10055: return "out of buffer space";
        default: break;
    }
    std::string words = description;
    // A description may begin with its own number: for 13, "13: Permission denied" loses the "13:
    // ". If nothing is left after that, the number itself is reported as "socket error 13".
    const std::string prefix = IntegerToText(number) + ": ";
    if (words.rfind(prefix, 0) == 0) words.erase(0, prefix.size());
    // "Permission denied" reads "permission denied"; an initialism stays.
    auto upper = [&words](std::size_t i) { return i < words.size() && words[i] >= 'A' && words[i] <= 'Z'; };
    if (upper(0) && !upper(1)) words[0] = static_cast<char>(words[0] - 'A' + 'a');
    return words.empty() ? "socket error " + IntegerToText(number) : words;
}

// One figure of the performance data: label=value[uom];warn;crit;min;max,
// "U" for a value there is none of, trailing empty fields left off.
std::string Perf(const std::string& label, const std::optional<std::string>& value, const std::string& uom,
                 const std::string& warn, const std::string& crit, const std::string& min, const std::string& max) {
    // Only trailing separators go, because a field's position gives its meaning: an empty warn
    // with a crit of 0.5 gives ";;0.5". A missing value is written without its unit, as in
    // "rtt_p50=U;;;0;5".
    std::string fields = ";" + warn + ";" + crit + ";" + min + ";" + max;
    while (!fields.empty() && fields.back() == ';') fields.pop_back();
    return label + "=" + (value ? *value + uom : std::string("U")) + fields;
}

const char* StateName(CheckState state) {
    switch (state) {
        case CheckState::Ok: return "OK";
        case CheckState::Warning: return "WARNING";
        case CheckState::Critical: return "CRITICAL";
        case CheckState::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

// Counts what the link does, poll by poll: a request, then its reply, its
// time-out or the loss of its connection.
class CheckObserver : public IMonitorObserver {
public:
    // The options are held by reference and must outlive the observer. The done callback runs at
    // most once, whichever event ends the check first.
    CheckObserver(int count, const CheckOptions& options, std::function<void()> done,
                  std::function<Single(std::string_view)> value = ReplyValue)
        : count_(count), options_(options), done_(std::move(done)), value_(std::move(value)) {}

    const CheckFigures& Figures() const { return f_; }
    void Fail(const std::string& why) {
        // Only the first reason is kept, and only while there has been no connection. After one,
        // the check just ends and Judge works from the counts.
        if (!f_.connected && f_.connectFailure.empty()) f_.connectFailure = why;
        Finish();
    }
    // The check's bound has come.
    void TimeIsUp(const std::string& why) {
        // A bound that comes after the last poll was counted must not mark a complete check as
        // timed out.
        if (finished_) return;
        if (f_.connected) f_.timedOut = true;
        Fail(why);
    }

    // This is never reset: once a connection was made, a later drop costs a poll and is not
    // reported as "no connection".
    void Connected(std::int64_t) override { f_.connected = true; }
    void RequestSent(const std::string&, std::int64_t) override {
        ++f_.polls;
        outstanding_ = true;
    }
    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t) override {
        // A reply with no request open, such as one arriving after its poll was given up as lost,
        // is ignored. Each poll is thus settled once, as a reply or as a loss.
        if (!outstanding_) return;
        outstanding_ = false;
        ++f_.replies;
        // A negative round trip is left out of the percentiles, but the reply still counts towards
        // availability.
        if (roundTripUs >= 0) f_.roundTripsUs.push_back(roundTripUs);
        try {
            // Reading the value throws when the reply holds no number. That counts against the
            // device only if a value range was asked for; otherwise the reply is still a good one
            // and the last known value stays as it was.
            const Single v = value_(reply);
            f_.lastValueKnown = true;
            f_.lastValue = v;
            if (options_.valueRange && options_.valueRange->Alerts(v)) {
                if (f_.valuesOutside++ == 0) f_.firstOutside = v;
            }
        } catch (const RuntimeError&) {
            if (options_.valueRange) ++f_.notNumbers;
        }
        Progress();
    }
    void ReceiveTimedOut(std::int64_t) override { Lost(); }
    void SocketError(Integer number, const std::string& description, std::int64_t) override {
        Ended(SocketErrorWords(number, description));
    }
    void DeviceClosed(std::int64_t) override { Ended("closed by the device"); }
    // This is the verdict of the link's own value test, counted apart from the check's value
    // range. Either one makes the result critical.
    void ValueTested(Single, bool fault, std::int64_t) override {
        if (fault) ++f_.valueFaults;
    }
    void ExpectFault(const std::string& reply, const std::string&, std::int64_t) override {
        if (f_.expectFaults++ == 0) f_.firstExpectFault = reply;
    }

private:
    void Ended(const std::string& why) {
        // Before any connection an error ends the check at once with its reason. Afterwards it
        // costs only the poll that is open, if there is one, and the check goes on to the
        // remaining polls.
        if (!f_.connected) return Fail(why);
        Lost();
    }
    void Lost() {
        if (!outstanding_) return;
        outstanding_ = false;
        ++f_.lost;
        Progress();
    }
    void Progress() {
        // Lost polls count too: with a count of 5, three replies and two losses end the check.
        if (f_.replies + f_.lost >= count_) Finish();
    }
    void Finish() {
        if (finished_) return;
        // Set before the callback, so that a later event or timer cannot call it again.
        finished_ = true;
        done_();
    }

    int count_;
    const CheckOptions& options_;
    std::function<void()> done_;
    std::function<Single(std::string_view)> value_;  // the number in a reply, as the monitor reads it
    CheckFigures f_;
    bool outstanding_ = false;
    bool finished_ = false;
};

}  // namespace

// A bare "10" sets only the end, "10:" only the start, "~:10" lifts the lower bound, and "@10:20"
// turns the range round to alert inside. The text is kept as written, "@" included, for the
// performance data. Failures are thrown as invalid_argument, whose words TakeCheckOption puts into
// its own message.
Range Range::Parse(std::string_view text) {
    Range r;
    r.text_ = std::string(text);
    std::string_view t = text;
    if (!t.empty() && t.front() == '@') {
        r.inside_ = true;
        t.remove_prefix(1);
    }
    // Tested after the "@" is taken off, so that "@" alone is refused as well.
    if (t.empty()) throw std::invalid_argument("it is empty");
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
        if (!ParseNumber(t, r.end_)) throw std::invalid_argument("not a number");
        r.endInfinite_ = false;
    } else {
        const std::string_view start = t.substr(0, colon), end = t.substr(colon + 1);
        if (start == "~") r.startInfinite_ = true;
        else if (!start.empty() && !ParseNumber(start, r.start_)) throw std::invalid_argument("its start is no number");
        if (!end.empty()) {
            if (!ParseNumber(end, r.end_)) throw std::invalid_argument("its end is no number");
            r.endInfinite_ = false;
        }
    }
    // Equal bounds are allowed: "5:5" accepts exactly 5.
    if (!r.startInfinite_ && !r.endInfinite_ && r.start_ > r.end_)
        throw std::invalid_argument("its start is above its end");
    return r;
}

bool Range::Alerts(double value) const {
    // Both bounds belong to the range: with "10:20" a value of 20 raises no alert, with "@10:20"
    // it does.
    const bool in = (startInfinite_ || value >= start_) && (endInfinite_ || value <= end_);
    return inside_ ? in : !in;
}

// Meant for a range that has alerted. The wording relies on that: a plain range with no upper
// bound can only have been broken from below.
std::string Range::Breach() const {
    if (inside_) {
        if (startInfinite_ && endInfinite_) return "anywhere";
        if (startInfinite_) return "at or below " + Bound(end_);
        if (endInfinite_) return "at or above " + Bound(start_);
        return "inside " + Bound(start_) + " to " + Bound(end_);
    }
    if (endInfinite_) return "below " + Bound(start_);
    if (startInfinite_) return "above " + Bound(end_);
    return "outside " + Bound(start_) + " to " + Bound(end_);
}

// With the value at hand the side it crossed can be named: 25 against "10:20" gives "above 20"
// instead of "outside 10 to 20".
std::string Range::Breach(double value) const {
    if (!inside_ && !startInfinite_ && value < start_) return "below " + Bound(start_);
    if (!inside_ && !endInfinite_ && value > end_) return "above " + Bound(end_);
    return Breach();
}

// This list must match the names TakeCheckOption handles, because its last branch takes whatever
// name is left as --rtt-critical.
bool IsCheckOption(std::string_view name) {
    for (const char* option : {"--count", "-w", "--warning", "-c", "--critical", "--value-range", "--rtt-warning",
                               "--rtt-critical", "-t", "-M", "--mismatch"})
        if (name == option) return true;
    return false;
}

// Each value is checked in full before it is stored, so an OptionError leaves the options as they
// were.
void TakeCheckOption(CheckOptions& o, std::string_view name, const std::string& value) {
    const std::string option(name);
    const std::string quoted = "\"" + value + "\"";
    if (name == "--count") {
        Long n = 0;
        try {
            // Text that is no number leaves n at 0, which the range test below refuses, so both
            // mistakes get the same message.
            n = TextToLong(value);
        } catch (const RuntimeError&) {}
        if (n < 1 || n > kMaxCount)
            throw OptionError(option + ": " + quoted + " is not a number of polls from 1 to 10000");
        o.count = static_cast<int>(n);
        return;
    }
    if (name == "-M" || name == "--mismatch") {
        if (value == "ok") o.mismatch = CheckState::Ok;
        else if (value == "warn") o.mismatch = CheckState::Warning;
        else if (value == "crit") o.mismatch = CheckState::Critical;
        else throw OptionError(option + ": " + quoted + " is not one of ok, warn and crit");
        return;
    }
    if (name == "-t") {
        double seconds = 0;
        if (!ParseNumber(value, seconds) || seconds <= 0 || seconds > kMaxTimeOutSeconds)
            throw OptionError(option + ": " + quoted + " is not a number of seconds above 0, up to 86400");
        o.timeOutSeconds = seconds;
        return;
    }
    Range range;
    try {
        range = Range::Parse(value);
    } catch (const std::invalid_argument& e) {
        throw OptionError(option + ": " + quoted + " is not a range: " + e.what());
    }
    if (name == "--value-range") o.valueRange = range;
    else if (name == "-w" || name == "--warning") o.warning = range;
    else if (name == "-c" || name == "--critical") o.critical = range;
    else if (name == "--rtt-warning") o.rttWarning = range;
    else o.rttCritical = range;
}

// Other names come back unchanged, so a caller can pass every option through here.
std::string_view PluginOptionName(std::string_view name) {
    if (name == "-H") return "--host";
    if (name == "-p") return "--port";
    if (name == "-e") return "--expect";
    return name;
}

void PrepareCheckLink(LinkOptions& link) {
    // This asks whether an interval was given, not whether it is zero: an explicit 0 is kept and
    // reaches the refusal below.
    if (!link.intervalMs) link.intervalMs = kCheckIntervalMs;
    // An interval of 0 pauses a link's polls: such a check could only wait
    // for its time-out and blame the device.
    if (*link.intervalMs == 0)
        throw OptionError(
            "--interval: 0 pauses the polls, and the check makes none; give 1 to 32767 ms, or leave "
            "it out for a poll every " +
            std::to_string(kCheckIntervalMs) + " ms");
}

CheckResult Unknown(const std::string& message) {
    return {CheckState::Unknown, std::string("TOLVANE UNKNOWN - ") + StatusText(message)};
}

// The state starts at OK and each finding can only raise it, while its words are added to the text
// whatever the state already is. The count is the number of polls asked for, so polls never made
// lower the availability just as lost ones do.
CheckResult Judge(const CheckFigures& f, int count, const CheckOptions& o) {
    // The same figures in every state, "U" where one has no value.
    const std::string rttMax = f.receiveTimeOutMs > 0 ? Figure(static_cast<double>(f.receiveTimeOutMs) / 1e3) : "";
    const std::string rttWarning = o.rttWarning ? o.rttWarning->Text() : "";
    const std::string rttCritical = o.rttCritical ? o.rttCritical->Text() : "";
    const std::string valueRange = o.valueRange ? o.valueRange->Text() : "";
    auto perf = [&](std::optional<double> availability, std::optional<double> p50, std::optional<double> p99,
                    std::optional<std::string> last) {
        // Without a format the figure is a percentage, trimmed by Figure. The round trips pass
        // "%.6f", as they are measured in microseconds and reported in seconds.
        auto figure = [](std::optional<double> v, const char* format) -> std::optional<std::string> {
            if (!v) return std::nullopt;
            return format ? Format(format, *v) : Figure(*v);
        };
        return Perf("availability", figure(availability, nullptr), "%", o.warning.Text(), o.critical.Text(), "0",
                    "100") +
               " " + Perf("rtt_p50", figure(p50, "%.6f"), "s", "", "", "0", rttMax) + " " +
               Perf("rtt_p99", figure(p99, "%.6f"), "s", rttWarning, rttCritical, "0", rttMax) + " " +
               Perf("last_value", last, "", "", valueRange, "", "");
    };
    // No connection is critical whatever the thresholds say, even if they would accept an
    // availability of 0.
    if (!f.connected) {
        return {CheckState::Critical, "TOLVANE CRITICAL - no connection: " + StatusText(f.connectFailure) + "|" +
                                          perf(0.0, std::nullopt, std::nullopt, std::nullopt)};
    }
    // Replies may still arrive between the end of the check and the link's stop; the cap keeps
    // availability from passing 100 %.
    const int replies = std::min(f.replies, count);
    const double availability = count > 0 ? 100.0 * replies / count : 0.0;
    CheckState state = CheckState::Ok;
    auto raise = [&state](CheckState to) {
        // Compares the enum's numeric values, so the order of CheckState decides which state is
        // worse.
        if (static_cast<int>(to) > static_cast<int>(state)) state = to;
    };

    std::string text = std::to_string(replies) + "/" + std::to_string(count) + " replies, availability " +
                       Format("%.2f", availability) + " %";
    const Range* availabilityBreach = nullptr;
    // Critical is tried first, so that a figure breaking both ranges is explained by the critical
    // one. With "90:" to warn and "80:" for critical, 7 replies of 10 give 70 and the text "(below
    // 80 %)".
    if (o.critical.Alerts(availability)) {
        raise(CheckState::Critical);
        availabilityBreach = &o.critical;
    } else if (o.warning.Alerts(availability)) {
        raise(CheckState::Warning);
        availabilityBreach = &o.warning;
    }
    if (availabilityBreach) text += " (" + availabilityBreach->Breach(availability) + " %)";

    std::optional<double> p50, p99;
    if (!f.roundTripsUs.empty()) {
        // The performance data is in seconds and the text in milliseconds: 1500 us becomes
        // "0.001500s" in one and "1.500 ms" in the other.
        p50 = static_cast<double>(Percentile(f.roundTripsUs, 50)) / 1e6;
        p99 = static_cast<double>(Percentile(f.roundTripsUs, 99)) / 1e6;
        text += ", round trip p50 " + Format("%.3f", *p50 * 1e3) + " ms p99 " + Format("%.3f", *p99 * 1e3) + " ms";
        const Range* rttBreach = nullptr;
        // The round-trip ranges are given in seconds and judged against p99 only; p50 is just
        // reported.
        if (o.rttCritical && o.rttCritical->Alerts(*p99)) {
            raise(CheckState::Critical);
            rttBreach = &*o.rttCritical;
        } else if (o.rttWarning && o.rttWarning->Alerts(*p99)) {
            raise(CheckState::Warning);
            rttBreach = &*o.rttWarning;
        }
        if (rttBreach) text += " (p99 " + rttBreach->Breach(*p99) + " s)";
    } else {
        text += ", no round trip";
    }
    std::optional<std::string> last;
    if (f.lastValueKnown) {
        last = PerfNumber(f.lastValue);
        text += ", last value " + SingleToText(f.lastValue);
    } else {
        text += ", no value";
    }
    // Values are counted as outside only when a value range was given, so it can be dereferenced
    // here. Several values may have left it on different sides, hence the wording that names no
    // single one.
    if (f.valuesOutside > 0) {
        raise(CheckState::Critical);
        text += ", " + std::to_string(f.valuesOutside) + (f.valuesOutside == 1 ? " value " : " values ") +
                o.valueRange->Breach() + " (first " + SingleToText(f.firstOutside) + ")";
    }
    if (f.notNumbers > 0) {
        raise(CheckState::Critical);
        text += ", " + std::to_string(f.notNumbers) + (f.notNumbers == 1 ? " reply" : " replies") + " with no number";
    }
    if (f.valueFaults > 0) {
        raise(CheckState::Critical);
        text += ", " + std::to_string(f.valueFaults) + (f.valueFaults == 1 ? " value fault" : " value faults");
    }
    if (f.expectFaults > 0) {
        // With --mismatch ok this raises nothing, but the text still tells of the replies.
        raise(o.mismatch);
        text += ", " + std::to_string(f.expectFaults) + (f.expectFaults == 1 ? " reply" : " replies") +
                " not as expected (first " + lines::TextFileLine(f.firstExpectFault.substr(0, 64)) + ")";
    }
    if (f.timedOut) text += ", ended by the check's time-out of " + Bound(o.timeOutSeconds) + " s";
    return {state, std::string("TOLVANE ") + StateName(state) + " - " + StatusText(text) + "|" +
                       perf(availability, p50, p99, last)};
}

CheckResult RunCheck(const std::string& name, const LinkOptions& options, const CheckOptions& check) {
    std::unique_ptr<Link> link;
    try {
        // Settings the link refuses give UNKNOWN, as they say nothing about the device.
        link = std::make_unique<Link>(name, options);
    } catch (const RuntimeError& e) { return Unknown(e.Description()); }
    QEventLoop loop;
    bool finished = false;
    frmTolvane& logic = link->Logic();
    // The observer is destroyed before the link, which was declared earlier, so each way out from
    // here on must first remove it from the link.
    CheckObserver observer(
        check.count, check,
        [&] {
            finished = true;
            loop.quit();
        },
        [&logic](std::string_view reply) { return logic.ReadValue(reply); });
    link->Logic().AddObserver(&observer);

    const std::int64_t timeOut = options.timeOutMs.value_or(5000);
    // The whole check ends within its bound (-t): polls not made by then
    // count as lost. A connection must come within the link's time-out and
    // the least time a refused attempt takes to tell, or the bound if sooner.
    const auto boundMs = static_cast<std::int64_t>(std::llround(check.timeOutSeconds * 1000));
    // With a link time-out of 5000 ms and -t 3, the wait for a connection is 3000 ms.
    const std::int64_t connectMs = std::min(timeOut + qt::QtTcpClient::kAttemptPacingMs, boundMs);
    // The address and port as written for IPv6 too: [::1]:10000.
    const std::string host = options.host.value_or("");
    const std::string peer = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                             std::to_string(options.port.value_or(10000));
    QTimer connectWait, deadline;
    connectWait.setSingleShot(true);
    deadline.setSingleShot(true);
    QObject::connect(&connectWait, &QTimer::timeout, [&] {
        // The timer is not stopped when the connection comes, so it has to ask here; otherwise it
        // would end a running check.
        if (!observer.Figures().connected)
            observer.Fail(peer + ": none within " + Bound(static_cast<double>(connectMs) / 1000) + " s");
    });
    QObject::connect(&deadline, &QTimer::timeout, [&] {
        observer.TimeIsUp(peer + ": none within the check's time-out of " + Bound(check.timeOutSeconds) + " s");
    });
    connectWait.start(static_cast<int>(connectMs));
    deadline.start(static_cast<int>(boundMs));

    try {
        // The timers are armed first, but fire only once the event loop runs. A failure to start
        // is UNKNOWN, like a refused setting.
        link->Start();
    } catch (const RuntimeError& e) {
        link->Logic().RemoveObserver(&observer);
        return Unknown(e.Description());
    }
    // The check may already have ended inside Start. Quitting a loop that is not yet running has
    // no effect, and the deadline does nothing after the end, so entering the loop then would wait
    // for ever.
    if (!finished) loop.exec();
    CheckFigures figures = observer.Figures();
    figures.receiveTimeOutMs = timeOut;
    if (!figures.connected && figures.connectFailure.rfind(peer, 0) != 0)
        figures.connectFailure = peer + ": " + figures.connectFailure;
    // The figures are copied and the observer removed before the stop, so that whatever stopping
    // the link sets off is not counted against the device.
    link->Logic().RemoveObserver(&observer);
    link->Stop();
    return Judge(figures, check.count, check);
}

}  // namespace tolvane::check
