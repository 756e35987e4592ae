#include "metrics/Metrics.h"

#include "core/frmTolvane.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CivetServer.h>
#include <civetweb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/Conversions.h"
#include "base/RuntimeError.h"

// The series live in plain atomics and /metrics is written out by hand: with
// 1,000 links there are about 41,000 lines to write on every scrape, and the
// Prometheus C++ client's collect-and-serialize passes (copies of every
// label, stream formatting) take 60 ms for them, three times what a scrape
// may take. Here a scrape formats numbers straight into one buffer, and an
// event on the monitor's thread is an atomic addition or store: no lock, no
// allocation. The HTTP server is civetweb, the one that client serves with.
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
constexpr int kBuckets = 20;
constexpr std::int64_t kFirstBoundUs = 50;

int BucketOf(std::int64_t us) {
    std::int64_t bound = kFirstBoundUs;
    for (int k = 0; k < kBuckets; ++k, bound *= 2) {
        if (us <= bound) return k;
    }
    return kBuckets;  // +Inf
}

// The number a reply opens with, if it opens with one. Most replies that do
// not are told apart by their first character, without raising an error.
bool OpeningNumber(const std::string& reply, double& value) {
    const std::size_t first = reply.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return false;
    const char c = reply[first];
    if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) return false;
    try {
        value = ReplyValue(reply);  // as the value test reads it
        return true;
    } catch (const RuntimeError&) {
        return false;
    }
}

// ------------------------------------------------------------ the address

struct Bind {
    std::string address;  // numeric, without brackets
    bool v6 = false;
    int port = 0;
};

[[noreturn]] void BadBind(const std::string& bind, const std::string& why) {
    throw RuntimeError("Metrics address \"" + bind + "\": " + why);
}

Bind ParseBind(const std::string& bind) {
    Bind b;
    std::string port;
    if (!bind.empty() && bind.front() == '[') {
        const std::size_t close = bind.find(']');
        if (close == std::string::npos) BadBind(bind, "no \"]\" after the IPv6 address");
        b.address = bind.substr(1, close - 1);
        b.v6 = true;
        if (close + 1 >= bind.size() || bind[close + 1] != ':') BadBind(bind, "no \":PORT\" after the address");
        port = bind.substr(close + 2);
    } else {
        const std::size_t colon = bind.rfind(':');
        if (colon == std::string::npos) {
            port = bind;
        } else {
            b.address = bind.substr(0, colon);
            port = bind.substr(colon + 1);
        }
        if (b.address.find(':') != std::string::npos) {
            BadBind(bind, "an IPv6 address is written in brackets: [ADDR]:PORT");
        }
        if (b.address.empty() || b.address == "localhost") b.address = "127.0.0.1";
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        BadBind(bind, "\"" + port + "\" is not a port: a number from 0 to 65535");
    }
    b.port = std::stoi(port);
    unsigned char raw[sizeof(in6_addr)];
    if (inet_pton(b.v6 ? AF_INET6 : AF_INET, b.address.c_str(), raw) != 1) {
        BadBind(bind, "\"" + b.address + "\" is not a numeric " + (b.v6 ? "IPv6" : "IPv4") + " address");
    }
    return b;
}

std::string HostPort(const Bind& b, int port) {
    const std::string p = std::to_string(port);
    return b.v6 ? "[" + b.address + "]:" + p : b.address + ":" + p;
}

// Why the server could not listen: it says only that it could not, so the
// reason is asked of the system with a socket of our own.
std::string WhyNotListening(const Bind& b) {
    const int s = socket(b.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s < 0) return std::strerror(errno);
    const int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage storage{};
    socklen_t length;
    if (b.v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(b.port));
        inet_pton(AF_INET6, b.address.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(b.port));
        inet_pton(AF_INET, b.address.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&storage), length);
    const int error = errno;
    close(s);
    return rc == 0 ? std::string("the HTTP server could not start") : std::strerror(error);
}

// ------------------------------------------------------- one link's series

static_assert(std::atomic<double>::is_always_lock_free);
constexpr auto kRelaxed = std::memory_order_relaxed;

class LinkSeries final : public IMonitorObserver {
public:
    explicit LinkSeries(std::string link) : name(std::move(link)) {
        label = "link=\"";
        for (const char c : name) {
            if (c == '\\') label += "\\\\";
            else if (c == '"') label += "\\\"";
            else if (c == '\n') label += "\\n";
            else label += c;
        }
        label += '"';
    }

    void RequestSent(const std::string&, std::int64_t) override { requests.fetch_add(1, kRelaxed); }

    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t) override {
        replies.fetch_add(1, kRelaxed);
        if (roundTripUs >= 0) {
            lastRoundTrip.store(static_cast<double>(roundTripUs) / 1e6, kRelaxed);
            buckets[BucketOf(roundTripUs)].fetch_add(1, kRelaxed);
            roundTripSumUs.fetch_add(roundTripUs, kRelaxed);
        }
        double value;
        if (OpeningNumber(reply, value)) lastValue.store(value, kRelaxed);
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

    const std::string name;
    std::string label;  // link="<name>", escaped

    std::atomic<std::uint64_t> requests{0}, replies{0}, receiveTimeouts{0}, deviceCloses{0}, connections{0},
        valueFaults{0}, watchdog{0};
    std::array<std::atomic<std::uint64_t>, kReasons.size()> socketErrors{};
    std::atomic<int> connected{0};
    // NaN until the first reply that opens with a number, and the first paired reply.
    std::atomic<double> lastValue{std::numeric_limits<double>::quiet_NaN()};
    std::atomic<double> lastRoundTrip{std::numeric_limits<double>::quiet_NaN()};
    std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets{};  // each bucket's own, the last +Inf
    std::atomic<std::int64_t> roundTripSumUs{0};
};

using Links = std::vector<std::shared_ptr<LinkSeries>>;

// --------------------------------------------------------- the exposition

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
        if (std::isnan(value)) {
            out_ += "NaN";
        } else if (std::isinf(value)) {
            out_ += value > 0 ? "+Inf" : "-Inf";
        } else {
            char buffer[32];
            const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
            out_.append(buffer, end);
        }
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
                                           std::chars_format::general).ptr;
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
};

constexpr CounterFamily kCounters[] = {
    {"tolvane_requests_total", "Requests sent to the device.", &LinkSeries::requests},
    {"tolvane_replies_total", "Replies received from the device.", &LinkSeries::replies},
    {"tolvane_receive_timeouts_total",
     "Requests that had no reply within the receive time-out; each forces a reconnect.",
     &LinkSeries::receiveTimeouts},
    {"tolvane_device_closes_total", "Connections closed by the device; each forces a reconnect.",
     &LinkSeries::deviceCloses},
    {"tolvane_connections_total", "Connections established.", &LinkSeries::connections},
    {"tolvane_value_faults_total", "Replies whose value lay outside the band of the value test.",
     &LinkSeries::valueFaults},
    {"tolvane_reconnect_watchdog_total",
     "Ticks of the connection watchdog: attempts to connect still unanswered after its interval.",
     &LinkSeries::watchdog},
};

void WriteExposition(const Links& links, std::string& out) {
    Writer w(out);
    for (const CounterFamily& f : kCounters) {
        w.Family(f.name, "counter", f.help);
        for (const auto& l : links) w.Sample(f.name, *l, {}, ((*l).*f.member).load(kRelaxed));
    }

    constexpr const char* kErrors = "tolvane_socket_errors_total";
    w.Family(kErrors, "counter",
             "Client errors, by reason: refused, reset, timed_out, unreachable, host_not_found, aborted, "
             "no_buffer or other; each forces a reconnect.");
    for (const auto& l : links) {
        for (std::size_t i = 0; i < kReasons.size(); ++i) {
            w.Sample(kErrors, *l, ReasonLabels()[i], l->socketErrors[i].load(kRelaxed));
        }
    }

    w.Family("tolvane_connected", "gauge", "1 while the link is connected to the device, 0 otherwise.");
    for (const auto& l : links) {
        w.Sample("tolvane_connected", *l, {}, static_cast<std::uint64_t>(l->connected.load(kRelaxed)));
    }
    w.Family("tolvane_last_value", "gauge",
             "The number that the latest reply opening with one opened with (read from its first seven "
             "characters); NaN before the first.");
    for (const auto& l : links) w.Sample("tolvane_last_value", *l, {}, l->lastValue.load(kRelaxed));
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
            w.Sample("tolvane_round_trip_seconds_bucket", *l, BucketLabels()[k], cumulative);
        }
        w.Sample("tolvane_round_trip_seconds_sum", *l, {},
                 static_cast<double>(l->roundTripSumUs.load(kRelaxed)) / 1e6);
        w.Sample("tolvane_round_trip_seconds_count", *l, {}, cumulative);
    }
}

}  // namespace

std::string_view SocketErrorReason(Integer number) { return kReasons[ReasonIndex(number)]; }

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

struct MetricsExporter::Impl final : public CivetHandler {
    // The links as a scrape sees them: a scrape takes the current list and
    // writes from it while links come and go. A link removed during a scrape
    // lives on until that scrape is done with it.
    std::shared_ptr<const Links> Snapshot() const {
        std::lock_guard lock(mutex);
        return links;
    }

    bool handleGet(CivetServer*, mg_connection* conn) override { return Serve(conn, true); }
    bool handleHead(CivetServer*, mg_connection* conn) override { return Serve(conn, false); }

    bool Serve(mg_connection* conn, bool body) {
        const std::shared_ptr<const Links> now = Snapshot();
        // Each of the server's threads keeps its buffer: a scrape writes into
        // memory already in use rather than megabytes fresh from the system.
        thread_local std::string text;
        text.clear();
        WriteExposition(*now, text);
        WriteProgramCounters(text);
        if (text.capacity() > 4 * text.size() + (1 << 16)) text.shrink_to_fit();  // after many links went
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\n"
                  "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                  "Content-Length: %zu\r\n"
                  "Cache-Control: no-store\r\n"
                  "Connection: close\r\n\r\n",
                  text.size());
        if (body) mg_write(conn, text.data(), text.size());
        return true;
    }

    mutable std::mutex mutex;  // the list of links, replaced whole on each change
    std::shared_ptr<const Links> links = std::make_shared<const Links>();
    std::unique_ptr<CivetServer> server;
    std::string host;  // numeric
    std::string address;
    int port = 0;
};

MetricsExporter::MetricsExporter(const std::string& bind) : impl_(std::make_unique<Impl>()) {
    const Bind b = ParseBind(bind);
    const std::string listen = HostPort(b, b.port);
    if (b.v6 && !mg_check_feature(8)) {
        throw RuntimeError("Metrics: cannot listen on " + listen +
                           ": this build's HTTP server (civetweb) has no IPv6; give an IPv4 address");
    }
    // Note: the server's threads set the whole process to ignore SIGPIPE as
    // they start, so a program that serves metrics sees a write to a closed
    // pipe fail with EPIPE rather than being ended by the signal.
    try {
        impl_->server = std::make_unique<CivetServer>(std::vector<std::string>{
            "listening_ports", listen,
            "num_threads", "2",
            // A client that sends its request slowly cannot hold a thread for long.
            "request_timeout_ms", "10000",
        });
    } catch (const std::exception&) {
        throw RuntimeError("Metrics: cannot listen on " + listen + ": " + WhyNotListening(b));
    }
    const std::vector<int> ports = impl_->server->getListeningPorts();
    impl_->port = ports.empty() ? b.port : ports.front();
    impl_->host = b.address;
    impl_->address = HostPort(b, impl_->port);
    impl_->server->addHandler("/metrics$", *impl_);
}

MetricsExporter::~MetricsExporter() {
    // The server stops first: no scrape is under way once the links go. It
    // looks for the stop only between waits of 2 s for a connection, so a
    // connection of our own, made until it has stopped, ends the wait.
    std::atomic<bool> stopped{false};
    std::thread waker([this, &stopped] {
        for (int n = 0; n < 300 && !stopped.load(); ++n) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (s < 0) break;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(impl_->port));
            inet_pton(AF_INET, impl_->host.c_str(), &a.sin_addr);
            connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
            close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    impl_->server.reset();
    stopped = true;
    waker.join();
}

IMonitorObserver* MetricsExporter::AddLink(const std::string& link) {
    auto series = std::make_shared<LinkSeries>(link);
    std::lock_guard lock(impl_->mutex);
    const Links& now = *impl_->links;
    const auto at = std::lower_bound(now.begin(), now.end(), link,
                                     [](const std::shared_ptr<LinkSeries>& l, const std::string& n) {
                                         return l->name < n;
                                     });
    if (at != now.end() && (*at)->name == link) {
        throw RuntimeError("Metrics: a link named \"" + link + "\" is already exported");
    }
    auto next = std::make_shared<Links>();
    next->reserve(now.size() + 1);
    next->insert(next->end(), now.begin(), at);
    next->push_back(series);
    next->insert(next->end(), at, now.end());
    impl_->links = std::move(next);
    return series.get();
}

void MetricsExporter::RemoveLink(const std::string& link) {
    std::shared_ptr<const Links> before;  // released after the lock
    std::lock_guard lock(impl_->mutex);
    const Links& now = *impl_->links;
    const auto at = std::find_if(now.begin(), now.end(), [&](const auto& l) { return l->name == link; });
    if (at == now.end()) return;
    auto next = std::make_shared<Links>();
    next->reserve(now.size());
    next->insert(next->end(), now.begin(), at);
    next->insert(next->end(), at + 1, now.end());
    before = std::move(impl_->links);
    impl_->links = std::move(next);
}

const std::string& MetricsExporter::Address() const { return impl_->address; }
int MetricsExporter::Port() const { return impl_->port; }

}  // namespace tolvane
