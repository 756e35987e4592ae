// SPDX-License-Identifier: Apache-2.0
#include "metrics/Metrics.h"

#include "core/frmTolvane.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "Version.h"
#include "base/Conversions.h"
#include "base/RuntimeError.h"
#include "metrics/Html.h"
#include "metrics/HttpServer.h"
#include "metrics/ProcessStats.h"

// The series live in plain atomics and /metrics is written out by hand: with
// 1,000 links there are 20,000 lines to write on every scrape (42,000 in
// detail), and the Prometheus C++ client's collect-and-serialize passes
// (copies of every label, stream formatting) take 60 ms for 41,000, three
// times what a scrape may take. Here a scrape formats numbers straight into
// one buffer, and a series' update on the monitor's thread is an atomic
// addition or store. What the pages show of a link (its address, its latest
// reply and anomaly, its last 5 minutes) is kept under a lock of the link's
// own, held for a few copies into memory already held. The HTTP server is
// libmicrohttpd (see HttpServer.h).
namespace tolvane {

namespace {

// The reasons a client error is counted under; their number stays small
// whatever the client reports, so that a link has a fixed set of series.
constexpr std::array<std::string_view, 8> kReasons = {"refused",        "reset",   "timed_out", "unreachable",
                                                      "host_not_found", "aborted", "no_buffer", "other"};

std::size_t ReasonIndex(Integer number) {
    switch (number) {
        case 10061: return 0;  // connection refused
        case 10054: return 1;  // reset by the peer
        case 10060: return 2;  // connection attempt timed out
        case 10050:            // network down
        case 10051:            // network unreachable
        case 10065: return 3;  // host unreachable
        case 11001:            // host not found
        case 11002:            // not found, try again
        case 11004: return 4;  // no address of the kind asked for
        case 10053: return 5;  // aborted on this side
        case 10055: return 6;  // no buffer space
        default: return kReasons.size() - 1;
    }
}

// The round-trip histogram's upper bounds: 50 µs doubling to 26.2144 s, whole
// microseconds each, so that a round trip finds its bucket without rounding.
// All are served in detail; by default only every third from 100 µs (100 µs,
// 800 µs, 6.4 ms, 51.2 ms, 409.6 ms, 3.2768 s, and +Inf): steps of 8 across
// what a link's round trips span, from a device on the same switch to one
// near the longest receive time-out, in 7 series instead of 21.
constexpr int kBuckets = 20;
constexpr bool LightBucket(int k) {
    return k >= 1 && k <= 16 && (k - 1) % 3 == 0;
}
constexpr std::int64_t kFirstBoundUs = 50;

int BucketOf(std::int64_t us) {
    std::int64_t bound = kFirstBoundUs;
    for (int k = 0; k < kBuckets; ++k, bound *= 2) {
        if (us <= bound) return k;
    }
    return kBuckets;  // +Inf
}

// The number a reply opens with, if it opens with one, as the value test
// reads it (its first seven characters), and that text without the blanks
// around it. Most replies that do not are told apart by their first
// character, without raising an error.
bool OpeningNumber(const std::string& reply, double& value, std::string_view& text) {
    const std::size_t first = reply.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const char c = reply[first];
    if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) return false;
    try {
        value = ReplyValue(reply);
    } catch (const RuntimeError&) { return false; }
    text = FirstCharacters(reply, 7);
    const std::size_t from = text.find_first_not_of(" \t\r\n");
    text.remove_prefix(from == std::string_view::npos ? text.size() : from);
    const std::size_t to = text.find_last_not_of(" \t\r\n");
    text = text.substr(0, to == std::string_view::npos ? 0 : to + 1);
    return true;
}

// Whether Prometheus reads this text as the number it says: a sign, digits
// with a point among or around them, an exponent.
bool IsPrometheusFloat(std::string_view t) {
    std::size_t i = 0, digits = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == t.size();
}

// Up to seven bytes of text and their length in one word, so that the
// latest value's text is stored and read whole without a lock. 0 is none.
std::uint64_t PackText(std::string_view text) {
    if (text.empty() || text.size() > 7) return 0;
    std::uint64_t packed = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        packed |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * (i + 1));
    }
    return packed;
}

std::string UnpackText(std::uint64_t packed) {
    std::string text(packed & 0xFF, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((packed >> (8 * (i + 1))) & 0xFF);
    return text;
}

// ------------------------------------------------ a link's last 5 minutes

// The pages' figures over the last 5 minutes, in ten steps of 30 s: each
// step counts its requests and replies, and its round trips in buckets a
// fourth root of 2 (19 %) apart from 10 µs to 168 s; a p50 or p99 is read
// between its bucket's bounds as the ranks fall, as Prometheus reads a
// histogram, within a tenth or so of the exact figure.
constexpr std::int64_t kStepMs = 30'000;
constexpr int kSteps = 10;
constexpr int kFine = 96;

int FineBucketOf(std::int64_t us) {
    if (us <= 10) return 0;
    const int k = static_cast<int>(std::ceil(4.0 * std::log2(static_cast<double>(us) / 10.0)));
    return std::clamp(k, 0, kFine - 1);
}

// A bucket's upper bound, in seconds; the first holds everything to 10 µs.
double FineBoundSeconds(int k) {
    return 10e-6 * std::exp2(k / 4.0);
}

// The quantile q of round trips counted in buckets.
double Quantile(const std::array<std::uint64_t, kFine>& fine, std::uint64_t total, double q) {
    const double rank = q * static_cast<double>(total);
    double before = 0;
    for (int k = 0; k < kFine; ++k) {
        const double here = static_cast<double>(fine[k]);
        if (here > 0 && before + here >= rank) {
            const double lower = k == 0 ? 0 : FineBoundSeconds(k - 1), upper = FineBoundSeconds(k);
            return lower + (upper - lower) * std::clamp((rank - before) / here, 0.0, 1.0);
        }
        before += here;
    }
    return std::nan("");
}

struct Step {
    std::int64_t index = -1;  // its start in steps since 1970
    std::uint32_t requests = 0, replies = 0;
    std::array<std::uint32_t, kFine> roundTrips{};
};

// What the pages show of a link, taken under its lock.
struct LinkView {
    std::string name, host, lineEnd;
    long port = 0;
    bool connected = false;
    std::string lastReply;
    std::int64_t lastReplyMs = 0;  // 0 before the first reply
    std::string anomalyList, anomalyLine;
    std::int64_t anomalyMs = 0;               // 0 before the first anomaly
    std::uint64_t requests = 0, replies = 0;  // over the last 5 minutes
    std::uint64_t roundTrips = 0;
    double p50 = std::nan(""), p99 = std::nan("");
};

// ------------------------------------------------------- one link's series

static_assert(std::atomic<double>::is_always_lock_free);
constexpr auto kRelaxed = std::memory_order_relaxed;

// The longest reply and anomaly line the pages keep of a link.
constexpr std::size_t kPageTextBytes = 200;

std::string_view Clip(std::string_view text) {
    return text.substr(0, std::min(text.size(), kPageTextBytes));
}

std::string LabelValue(std::string_view value) {
    std::string out;
    for (const char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

class LinkSeries final : public IMonitorObserver {
public:
    LinkSeries(std::string link, bool expects) : name(std::move(link)), expecting(expects) {
        label = "link=\"" + LabelValue(name) + '"';
    }

    void RequestSent(const std::string&, std::int64_t epochMs) override {
        requests.fetch_add(1, kRelaxed);
        std::lock_guard lock(mutex);
        ++StepAt(epochMs).requests;
    }

    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t epochMs) override {
        replies.fetch_add(1, kRelaxed);
        if (roundTripUs >= 0) {
            lastRoundTrip.store(static_cast<double>(roundTripUs) / 1e6, kRelaxed);
            buckets[BucketOf(roundTripUs)].fetch_add(1, kRelaxed);
            roundTripSumUs.fetch_add(roundTripUs, kRelaxed);
        }
        double value;
        std::string_view text;
        if (OpeningNumber(reply, value, text)) {
            lastValue.store(value, kRelaxed);
            lastValueText.store(IsPrometheusFloat(text) ? PackText(text) : 0, kRelaxed);
        }
        std::lock_guard lock(mutex);
        lastReply.assign(Clip(reply));
        lastReplyMs = epochMs;
        Step& step = StepAt(epochMs);
        ++step.replies;
        if (roundTripUs >= 0) ++step.roundTrips[FineBucketOf(roundTripUs)];
    }

    void ReceiveTimedOut(std::int64_t) override { receiveTimeouts.fetch_add(1, kRelaxed); }

    // An error or a close ends the connection, whether or not the monitor
    // also tells of the end.
    void SocketError(Integer number, const std::string&, std::int64_t) override {
        socketErrors[ReasonIndex(number)].fetch_add(1, kRelaxed);
        connected.store(0, kRelaxed);
    }
    void DeviceClosed(std::int64_t) override {
        deviceCloses.fetch_add(1, kRelaxed);
        connected.store(0, kRelaxed);
    }
    void Connected(std::int64_t) override {
        connections.fetch_add(1, kRelaxed);
        connected.store(1, kRelaxed);
    }
    void Disconnected(std::int64_t) override { connected.store(0, kRelaxed); }
    void WatchdogTicked(std::int64_t) override { watchdog.fetch_add(1, kRelaxed); }
    void ValueTested(Single, bool fault, std::int64_t) override {
        if (fault) valueFaults.fetch_add(1, kRelaxed);
    }
    // With a value pattern, the last value is the number it found.
    void ValueFound(Single value, std::int64_t) override { lastValue.store(value, kRelaxed); }
    void ExpectFault(const std::string&, const std::string&, std::int64_t) override {
        expectFaults.fetch_add(1, kRelaxed);
    }

    // An anomaly is a line of any list but Receive; an entry of several
    // lines is known by its first.
    void LineAdded(LogList list, const std::string& line, const LineNote& note, std::int64_t epochMs) override {
        if (list == LogList::Receive || note.continuation) return;
        std::lock_guard lock(mutex);
        anomalyList = LogListName(list);
        anomalyLine.assign(Clip(line));
        anomalyMs = epochMs;
    }

    void SettingsChanged(const MonitorSettings& settings, std::int64_t) override {
        const std::string_view ending = LineEndWord({settings.lineEndTicked, settings.lineEnding});
        std::lock_guard lock(mutex);
        host = settings.host;
        port = static_cast<long>(settings.port);
        lineEnd.assign(ending);
    }

    // The labels of tolvane_link_info; empty before the first attempt to connect.
    std::string InfoLabels() const {
        std::lock_guard lock(mutex);
        if (host.empty()) return {};
        return "host=\"" + LabelValue(host) + "\",port=\"" + std::to_string(port) + "\",line_end=\"" +
               LabelValue(lineEnd) + "\"";
    }

    LinkView View(std::int64_t nowMs) const {
        LinkView v;
        v.name = name;
        v.connected = connected.load(kRelaxed) != 0;
        std::array<std::uint64_t, kFine> fine{};
        {
            std::lock_guard lock(mutex);
            v.host = host;
            v.port = port;
            v.lineEnd = lineEnd;
            v.lastReply = lastReply;
            v.lastReplyMs = lastReplyMs;
            v.anomalyList = anomalyList;
            v.anomalyLine = anomalyLine;
            v.anomalyMs = anomalyMs;
            const std::int64_t now = nowMs / kStepMs;
            for (const Step& s : steps) {
                if (s.index < 0 || s.index > now || s.index <= now - kSteps) continue;
                v.requests += s.requests;
                v.replies += s.replies;
                for (int k = 0; k < kFine; ++k) fine[k] += s.roundTrips[k];
            }
        }
        for (const std::uint64_t n : fine) v.roundTrips += n;
        if (v.roundTrips > 0) {
            v.p50 = Quantile(fine, v.roundTrips, 0.5);
            v.p99 = Quantile(fine, v.roundTrips, 0.99);
        }
        return v;
    }

    const std::string name;
    const bool expecting;  // the link tests its replies against an expected pattern
    std::string label;     // link="<name>", escaped

    std::atomic<std::uint64_t> requests{0}, replies{0}, receiveTimeouts{0}, deviceCloses{0}, connections{0},
        valueFaults{0}, watchdog{0}, expectFaults{0};
    std::array<std::atomic<std::uint64_t>, kReasons.size()> socketErrors{};
    std::atomic<int> connected{0};
    // NaN until the first reply that opens with a number, and the first paired reply.
    std::atomic<double> lastValue{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<std::uint64_t> lastValueText{0};  // the same number as the reply wrote it (PackText)
    std::atomic<double> lastRoundTrip{std::numeric_limits<double>::quiet_NaN()};
    std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets{};  // each bucket's own, the last +Inf
    std::atomic<std::int64_t> roundTripSumUs{0};

private:
    Step& StepAt(std::int64_t epochMs) {
        const std::int64_t index = std::max<std::int64_t>(epochMs, 0) / kStepMs;
        Step& s = steps[static_cast<std::size_t>(index % kSteps)];
        if (s.index != index) {
            s = Step{};
            s.index = index;
        }
        return s;
    }

    mutable std::mutex mutex;  // what follows
    std::string host, lineEnd;
    long port = 0;
    std::string lastReply;
    std::int64_t lastReplyMs = 0;
    std::string anomalyList, anomalyLine;
    std::int64_t anomalyMs = 0;
    std::array<Step, kSteps> steps{};
};

using Links = std::vector<std::shared_ptr<LinkSeries>>;

// The links by name, looked up by a name as well.
struct ByName {
    using is_transparent = void;
    static std::string_view Name(const std::shared_ptr<LinkSeries>& l) { return l->name; }
    static std::string_view Name(std::string_view n) { return n; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return Name(a) < Name(b);
    }
};

// --------------------------------------------------------- the exposition

void AppendNumber(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out.append(buffer, end);
    }
}

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void Family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // name{link="..."[,extra]} value
    void Sample(std::string_view name, const LinkSeries& link, std::string_view extra, std::uint64_t value) {
        Head(name, link, extra);
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out_.append(buffer, end);
        out_ += '\n';
    }
    void Sample(std::string_view name, const LinkSeries& link, std::string_view extra, double value) {
        Head(name, link, extra);
        AppendNumber(out_, value);
        out_ += '\n';
    }
    // A sample whose value is written as given.
    void Sample(std::string_view name, const LinkSeries& link, std::string_view extra, std::string_view text) {
        Head(name, link, extra);
        out_ += text;
        out_ += '\n';
    }
    // A series of the program's own: name[{labels}] value
    void Own(std::string_view name, std::string_view labels, double value) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        AppendNumber(out_, value);
        out_ += '\n';
    }

private:
    void Head(std::string_view name, const LinkSeries& link, std::string_view extra) {
        out_ += name;
        out_ += '{';
        out_ += link.label;
        if (!extra.empty()) {
            out_ += ',';
            out_ += extra;
        }
        out_ += "} ";
    }

    std::string& out_;
};

// The le="..." label of each bucket, written once.
const std::array<std::string, kBuckets + 1>& BucketLabels() {
    static const std::array<std::string, kBuckets + 1> labels = [] {
        std::array<std::string, kBuckets + 1> l;
        std::int64_t bound = kFirstBoundUs;
        for (int k = 0; k < kBuckets; ++k, bound *= 2) {
            char buffer[32];
            // As other exporters write them: 5e-05, 0.0001, ..., 26.2144.
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bound) / 1e6,
                                           std::chars_format::general)
                                 .ptr;
            l[k] = "le=\"" + std::string(buffer, end) + "\"";
        }
        l[kBuckets] = "le=\"+Inf\"";
        return l;
    }();
    return labels;
}

const std::array<std::string, kReasons.size()>& ReasonLabels() {
    static const std::array<std::string, kReasons.size()> labels = [] {
        std::array<std::string, kReasons.size()> l;
        for (std::size_t i = 0; i < kReasons.size(); ++i) l[i] = "reason=\"" + std::string(kReasons[i]) + "\"";
        return l;
    }();
    return labels;
}

struct CounterFamily {
    const char* name;
    const char* help;
    std::atomic<std::uint64_t> LinkSeries::*member;
    bool onlyExpecting = false;  // served for a link with an expected pattern (or one that had a fault)
};

constexpr CounterFamily kCounters[] = {
    {"tolvane_requests_total", "Requests sent to the device.", &LinkSeries::requests},
    {"tolvane_replies_total", "Replies received from the device.", &LinkSeries::replies},
    {"tolvane_receive_timeouts_total",
     "Requests that had no reply within the receive time-out; each forces a reconnect.", &LinkSeries::receiveTimeouts},
    {"tolvane_device_closes_total", "Connections closed by the device; each forces a reconnect.",
     &LinkSeries::deviceCloses},
    {"tolvane_connections_total", "Connections established.", &LinkSeries::connections},
    {"tolvane_value_faults_total", "Replies whose value lay outside the band of the value test.",
     &LinkSeries::valueFaults},
    {"tolvane_expect_faults_total", "Replies that did not match the expected pattern (--expect).",
     &LinkSeries::expectFaults, true},
    {"tolvane_reconnect_watchdog_total",
     "Ticks of the connection watchdog: attempts to connect still unanswered after its interval.",
     &LinkSeries::watchdog},
};

// What the program says of itself besides its links.
struct Program {
    bool detail = false;   // every bucket and every reason, not only the light set
    bool reloads = false;  // whether reloads are served (and their series shown)
    bool lastReloadOk = true;
    double lastReloadSuccess = 0;  // seconds since 1970
    bool recording = false;        // whether a recording's state is shown
    RecordingState recordingState;
};

void WriteExposition(const Links& links, const Program& program, std::string& out) {
    Writer w(out);
    for (const CounterFamily& f : kCounters) {
        w.Family(f.name, "counter", f.help);
        for (const auto& l : links) {
            const std::uint64_t n = ((*l).*f.member).load(kRelaxed);
            if (f.onlyExpecting && !l->expecting && n == 0 && !program.detail) continue;
            w.Sample(f.name, *l, {}, n);
        }
    }

    constexpr const char* kErrors = "tolvane_socket_errors_total";
    w.Family(kErrors, "counter",
             "Client errors, by reason: refused, reset, timed_out, unreachable, host_not_found, aborted, "
             "no_buffer or other; each forces a reconnect.");
    for (const auto& l : links) {
        // By default a reason is served once a link has seen it.
        for (std::size_t i = 0; i < kReasons.size(); ++i) {
            const std::uint64_t n = l->socketErrors[i].load(kRelaxed);
            if (n > 0 || program.detail) w.Sample(kErrors, *l, ReasonLabels()[i], n);
        }
    }

    w.Family("tolvane_connected", "gauge", "1 while the link is connected to the device, 0 otherwise.");
    for (const auto& l : links) {
        w.Sample("tolvane_connected", *l, {}, static_cast<std::uint64_t>(l->connected.load(kRelaxed)));
    }
    w.Family("tolvane_last_value", "gauge",
             "The number at the start of the latest reply that began with one, as the value test reads it "
             "(its first seven characters); NaN before the first.");
    for (const auto& l : links) {
        const std::uint64_t text = l->lastValueText.load(kRelaxed);
        if (text != 0) w.Sample("tolvane_last_value", *l, {}, UnpackText(text));
        else w.Sample("tolvane_last_value", *l, {}, l->lastValue.load(kRelaxed));
    }
    w.Family("tolvane_last_round_trip_seconds", "gauge",
             "The round trip of the latest reply paired with its request; NaN before the first.");
    for (const auto& l : links) w.Sample("tolvane_last_round_trip_seconds", *l, {}, l->lastRoundTrip.load(kRelaxed));

    w.Family("tolvane_round_trip_seconds", "histogram",
             "Round trips from the sending of a request to the arrival of its reply.");
    for (const auto& l : links) {
        // The count is the buckets' total as read, so that it always equals the +Inf bucket.
        std::uint64_t cumulative = 0;
        for (int k = 0; k <= kBuckets; ++k) {
            cumulative += l->buckets[k].load(kRelaxed);
            if (program.detail || k == kBuckets || LightBucket(k)) {
                w.Sample("tolvane_round_trip_seconds_bucket", *l, BucketLabels()[k], cumulative);
            }
        }
        w.Sample("tolvane_round_trip_seconds_sum", *l, {}, static_cast<double>(l->roundTripSumUs.load(kRelaxed)) / 1e6);
        w.Sample("tolvane_round_trip_seconds_count", *l, {}, cumulative);
    }

    w.Family("tolvane_link_info", "gauge",
             "Always 1: the device a link polls (host and port) and the line end of its requests "
             "(none, cr, lf or crlf), from its first attempt to connect.");
    for (const auto& l : links) {
        const std::string info = l->InfoLabels();
        if (!info.empty()) w.Sample("tolvane_link_info", *l, info, std::uint64_t{1});
    }

    w.Family("tolvane_build_info", "gauge", "Always 1: the program's version is its label.");
    w.Own("tolvane_build_info", "version=\"" + LabelValue(TOLVANE_VERSION_TEXT) + "\"", 1);
    if (program.reloads) {
        w.Family("tolvane_config_last_reload_successful", "gauge",
                 "1 when the latest reading of the configuration was taken, 0 when it had an error and the "
                 "links run on as before.");
        w.Own("tolvane_config_last_reload_successful", {}, program.lastReloadOk ? 1 : 0);
        w.Family("tolvane_config_last_reload_success_timestamp_seconds", "gauge",
                 "When the configuration was last read and taken, in seconds since 1970-01-01 00:00 UTC.");
        w.Own("tolvane_config_last_reload_success_timestamp_seconds", {}, program.lastReloadSuccess);
    }
    if (program.recording) {
        w.Family("tolvane_recording_up", "gauge",
                 "1 while the recording is written, 0 while it is paused (a full disk, a file that cannot be "
                 "written).");
        w.Own("tolvane_recording_up", {}, program.recordingState.up ? 1 : 0);
        w.Family("tolvane_recording_events_waiting", "gauge",
                 "Events held in memory that the recording has not yet written.");
        w.Own("tolvane_recording_events_waiting", {}, static_cast<double>(program.recordingState.waiting));
    }

    const ProcessStats p = ReadProcessStats();
    if (p.ok) {
        w.Family("process_cpu_seconds_total", "counter", "CPU time the process has used, user and system, in seconds.");
        w.Own("process_cpu_seconds_total", {}, p.cpuSeconds);
        w.Family("process_resident_memory_bytes", "gauge", "Memory the process holds in RAM, in bytes.");
        w.Own("process_resident_memory_bytes", {}, p.residentBytes);
        w.Family("process_virtual_memory_bytes", "gauge", "Address space the process has mapped, in bytes.");
        w.Own("process_virtual_memory_bytes", {}, p.virtualBytes);
        w.Family("process_open_fds", "gauge", "File descriptors the process has open.");
        w.Own("process_open_fds", {}, p.openFds);
        w.Family("process_max_fds", "gauge", "The most file descriptors the process may have open.");
        w.Own("process_max_fds", {}, p.maxFds);
        w.Family("process_start_time_seconds", "gauge",
                 "When the process started, in seconds since 1970-01-01 00:00 UTC.");
        w.Own("process_start_time_seconds", {}, p.startTimeSeconds);
    }
}

// -------------------------------------------------------------- the pages

std::string PageHead(const std::string& title, bool refresh) {
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    if (refresh) h += "<meta http-equiv=\"refresh\" content=\"5\">\n";
    h += "<title>" + HtmlText(title) +
         "</title>\n"
         "<style>body{font-family:sans-serif;margin:1em 2em}table{border-collapse:collapse}"
         "th,td{border:1px solid #ccc;padding:.2em .5em;text-align:left;vertical-align:top}"
         "td.n{text-align:right}.down{color:#b00}</style>\n</head>\n<body>\n";
    return h;
}

std::string StateText(bool connected) {
    return connected ? "connected" : "not connected";
}

std::string Address(const LinkView& v) {
    if (v.host.empty()) return "";
    const bool v6 = v.host.find(':') != std::string::npos;
    return (v6 ? "[" + v.host + "]" : v.host) + ":" + std::to_string(v.port);
}

std::string Ms(double seconds) {
    if (std::isnan(seconds)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", seconds * 1e3);
    return text;
}

std::string LandingPage(const std::string& program, const std::vector<LinkView>& links) {
    std::string h = PageHead(program, false);
    h += "<h1>" + HtmlText(program) + "</h1>\n<p>Version " + HtmlText(TOLVANE_VERSION_TEXT) + "</p>\n";
    h += "<p><a href=\"metrics\">Metrics</a> &middot; <a href=\"links\">Links</a></p>\n";
    h += "<table id=\"links\">\n<tr><th>Link</th><th>State</th></tr>\n";
    for (const LinkView& v : links) {
        h += "<tr><td>" + HtmlText(v.name) + "</td><td" + (v.connected ? "" : " class=\"down\"") + ">" +
             StateText(v.connected) + "</td></tr>\n";
    }
    h += "</table>\n</body>\n</html>\n";
    return h;
}

std::string LinksPage(const std::string& program, const std::vector<LinkView>& links) {
    std::string h = PageHead(program + ": links", true);
    h += "<h1>Links of " + HtmlText(program) +
         "</h1>\n"
         "<p>Availability and round trips over the last 5 minutes; this page reloads itself every 5 s. "
         "<a href=\"./\">Home</a> &middot; <a href=\"metrics\">Metrics</a></p>\n"
         "<table id=\"links\">\n<tr><th>Link</th><th>Address</th><th>Connected</th><th>Last reply</th>"
         "<th>Last reply at</th><th>Availability</th><th>Round trip p50</th><th>Round trip p99</th>"
         "<th>Latest anomaly</th></tr>\n";
    for (const LinkView& v : links) {
        std::string availability;
        if (v.requests > 0) {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f %%",
                          100.0 * std::min<double>(1.0, static_cast<double>(v.replies) / v.requests));
            availability = text;
        }
        std::string anomaly;
        if (v.anomalyMs != 0) {
            anomaly = HtmlText(v.anomalyList) + ": " + HtmlText(v.anomalyLine) + " <small>(" + UtcTime(v.anomalyMs) +
                      ")</small>";
        }
        h += "<tr><td class=\"link\">" + HtmlText(v.name) + "</td><td>" + HtmlText(Address(v)) + "</td><td" +
             (v.connected ? ">yes" : " class=\"down\">no") + "</td><td class=\"reply\">" + HtmlText(v.lastReply) +
             "</td><td>" + (v.lastReplyMs ? UtcTime(v.lastReplyMs) : "") + "</td><td class=\"n\">" + availability +
             "</td><td class=\"n\">" + Ms(v.p50) + "</td><td class=\"n\">" + Ms(v.p99) + "</td><td class=\"anomaly\">" +
             anomaly + "</td></tr>\n";
    }
    h += "</table>\n</body>\n</html>\n";
    return h;
}

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string_view SocketErrorReason(Integer number) {
    return kReasons[ReasonIndex(number)];
}

// ------------------------------------------------------------- the server

namespace {

struct ProgramCounter {
    std::string name, help;
    std::function<std::uint64_t()> read;
};

std::mutex& ProgramCountersMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<ProgramCounter>& ProgramCounters() {
    static std::vector<ProgramCounter> counters;
    return counters;
}

void WriteProgramCounters(std::string& text) {
    const std::lock_guard lock(ProgramCountersMutex());
    for (const ProgramCounter& c : ProgramCounters())
        text += "# HELP " + c.name + " " + c.help + "\n# TYPE " + c.name + " counter\n" + c.name + " " +
                std::to_string(c.read()) + "\n";
}

}  // namespace

void AddProgramCounter(const std::string& name, const std::string& help, std::function<std::uint64_t()> read) {
    const std::lock_guard lock(ProgramCountersMutex());
    std::vector<ProgramCounter>& counters = ProgramCounters();
    std::erase_if(counters, [&](const ProgramCounter& c) { return c.name == name; });
    counters.push_back({name, help, std::move(read)});
}

struct MetricsExporter::Impl {
    // The links as a scrape sees them: a scrape takes the current list and
    // writes from it while links come and go. A link removed during a scrape
    // lives on until that scrape is done with it. The list is made again
    // from the links by name at the first scrape after a change: links that
    // come and go by the thousand (a reload) cost one list, not one each.
    std::shared_ptr<const Links> Snapshot() const {
        std::lock_guard lock(mutex);
        if (!links) links = std::make_shared<const Links>(byName.begin(), byName.end());
        return links;
    }

    HttpResponse Serve(const HttpRequest& request) {
        const std::string& path = request.path;
        const bool page =
            path == "/metrics" || path == "/" || path == "/links" || path == "/-/healthy" || path == "/-/ready";
        std::function<void(ReloadReply)> reload;
        {
            std::lock_guard lock(mutex);
            reload = onReload;
        }
        if (path == "/-/reload" && reload) {
            if (request.method != "POST")
                return {405, "text/plain; charset=utf-8", "Only POST.\n", {{"Allow", "POST"}}};
            // A web page in a browser on this machine could post here too
            // (a form needs no leave of this server): a request that comes
            // from a page, as its Origin says, reloads nothing.
            if (!request.origin.empty())
                return {403,
                        "text/plain; charset=utf-8",
                        "A reload is not taken from a web page (Origin " + request.origin +
                            "); send it with curl -X POST, or SIGHUP.\n",
                        {}};
            if (!request.later) return {503, "text/plain; charset=utf-8", "A reload cannot be waited for here.\n", {}};
            reload([answer = request.later()](const ReloadOutcome& outcome) {
                answer({outcome.ok ? 200 : 500, "text/plain; charset=utf-8", outcome.text + "\n", {}});
            });
            return {};  // answered by the reply
        }
        if (!page) return {404, "text/plain; charset=utf-8", "Not found.\n", {}};
        if (request.method != "GET" && request.method != "HEAD") {
            return {405, "text/plain; charset=utf-8", "Only GET and HEAD.\n", {{"Allow", "GET, HEAD"}}};
        }
        if (path == "/metrics") return Metrics();
        if (path == "/-/healthy") return {200, "text/plain; charset=utf-8", program + " is healthy.\n", {}};
        if (path == "/-/ready") {
            if (ready.load()) return {200, "text/plain; charset=utf-8", program + " is ready.\n", {}};
            return {503, "text/plain; charset=utf-8", program + " is not ready yet.\n", {}};
        }
        const std::shared_ptr<const Links> now = Snapshot();
        std::vector<LinkView> views;
        views.reserve(now->size());
        const std::int64_t nowMs = NowMs();
        for (const auto& l : *now) views.push_back(l->View(nowMs));
        return {
            200, "text/html; charset=utf-8", path == "/" ? LandingPage(program, views) : LinksPage(program, views), {}};
    }

    HttpResponse Metrics() {
        const std::shared_ptr<const Links> now = Snapshot();
        Program p;
        p.detail = detail.load();
        std::function<std::optional<RecordingState>()> recording;
        {
            std::lock_guard lock(mutex);
            p.reloads = static_cast<bool>(onReload);
            p.lastReloadOk = lastReloadOk;
            p.lastReloadSuccess = lastReloadSuccess;
            recording = onRecordingStatus;
        }
        if (recording) {
            if (const std::optional<RecordingState> state = recording()) {
                p.recording = true;
                p.recordingState = *state;
            }
        }
        HttpResponse r;
        r.contentType = "text/plain; version=0.0.4; charset=utf-8";
        // Room for as much as the last scrape wrote, so that the text is not
        // copied as it grows.
        r.body.reserve(lastSize.load(kRelaxed) + 4096);
        WriteExposition(*now, p, r.body);
        WriteProgramCounters(r.body);
        lastSize.store(r.body.size(), kRelaxed);
        return r;
    }

    std::string program;
    std::atomic<bool> ready{false};
    std::atomic<bool> detail{false};
    std::atomic<std::size_t> lastSize{0};
    mutable std::mutex mutex;  // the links, and what follows
    std::set<std::shared_ptr<LinkSeries>, ByName> byName;
    mutable std::shared_ptr<const Links> links;  // the list of byName for the scrapes; none after a change
    std::function<void(ReloadReply)> onReload;
    std::function<std::optional<RecordingState>()> onRecordingStatus;
    bool lastReloadOk = true;
    double lastReloadSuccess = 0;
    std::unique_ptr<HttpServer> server;  // last: it stops first
};

MetricsExporter::MetricsExporter(const std::string& bind, std::string program) : impl_(std::make_unique<Impl>()) {
    impl_->program = std::move(program);
    Impl* impl = impl_.get();
    impl_->server = std::make_unique<HttpServer>(bind, [impl](const HttpRequest& r) { return impl->Serve(r); });
}

MetricsExporter::~MetricsExporter() {
    // The server stops first: no request is under way once the links go.
    impl_->server.reset();
}

IMonitorObserver* MetricsExporter::AddLink(const std::string& link, bool expecting) {
    auto series = std::make_shared<LinkSeries>(link, expecting);
    std::lock_guard lock(impl_->mutex);
    if (!impl_->byName.insert(series).second) {
        throw RuntimeError("Metrics: a link named \"" + link + "\" is already exported");
    }
    impl_->links.reset();
    return series.get();
}

void MetricsExporter::RemoveLink(const std::string& link) {
    std::shared_ptr<LinkSeries> gone;     // released after the lock
    std::shared_ptr<const Links> before;  // likewise
    std::lock_guard lock(impl_->mutex);
    const auto at = impl_->byName.find(std::string_view(link));
    if (at == impl_->byName.end()) return;
    gone = *at;
    impl_->byName.erase(at);
    before = std::move(impl_->links);
}

void MetricsExporter::SetReady(bool ready) {
    impl_->ready = ready;
}
void MetricsExporter::SetDetail(bool all) {
    impl_->detail = all;
}

void MetricsExporter::OnReload(std::function<ReloadOutcome()> reload) {
    OnReload([reload = std::move(reload)](const ReloadReply& reply) { reply(reload()); });
}

void MetricsExporter::OnReload(std::function<void(ReloadReply)> reload) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->onReload) impl_->lastReloadSuccess = static_cast<double>(NowMs()) / 1e3;
    impl_->onReload = std::move(reload);
}

void MetricsExporter::ReloadDone(bool ok) {
    std::lock_guard lock(impl_->mutex);
    impl_->lastReloadOk = ok;
    if (ok) impl_->lastReloadSuccess = static_cast<double>(NowMs()) / 1e3;
}

void MetricsExporter::OnRecordingStatus(std::function<std::optional<RecordingState>()> status) {
    std::lock_guard lock(impl_->mutex);
    impl_->onRecordingStatus = std::move(status);
}

const std::string& MetricsExporter::Address() const {
    return impl_->server->Address();
}
int MetricsExporter::Port() const {
    return impl_->server->Port();
}

}  // namespace tolvane
