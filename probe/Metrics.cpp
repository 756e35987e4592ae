/*
 * Serves counters, gauges and a round-trip histogram for a set of links over HTTP, in the form
 * Prometheus scrapes. The exporter's constructor turns the bind text into a numeric address and
 * port, starts the server, then registers the registry with it. AddLink creates a link's labelled
 * series and returns an observer; the link's events then update those series directly, without the
 * exporter's mutex, which guards only the map of links. RemoveLink takes the series out of their
 * families again, so the observer has to be detached from its monitor before that call.
 */
#include "probe/Metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Conversions.h"
#include "platform/RuntimeError.h"

namespace tolvane {

namespace {

// The reasons a client error is counted under; their number stays small
// whatever the client reports, so that a link has a fixed set of series.
constexpr std::array<std::string_view, 8> kReasons = {"refused",        "reset",   "timed_out", "unreachable",
                                                      "host_not_found", "aborted", "no_buffer", "other"};

// Maps a Winsock error number to an index into kReasons, so the cases and the array's order have
// to change together: 10051 gives 3, "unreachable". An unlisted number gives the last index, 7,
// which is why "other" has to stay at the end.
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

// The value test reads the number a reply opens with from its first seven characters.
constexpr std::size_t kValueChars = 7;

// The round-trip histogram's bounds: 50 µs doubling twenty times, to about 26 s.
prometheus::Histogram::BucketBoundaries RoundTripBuckets() {
    prometheus::Histogram::BucketBoundaries bounds;
    double bound = 50e-6;
    // Each bound is stored before it is doubled, so the first is 50 µs and the twentieth 50 µs ×
    // 2^19, about 26.2 s. A longer round trip is counted only in the histogram's implicit +Inf
    // bucket.
    for (int k = 0; k < 20; ++k, bound *= 2) bounds.push_back(bound);
    return bounds;
}

// The number a reply opens with, if it opens with one. Most replies that do
// not are told apart by their first character, without raising an error.
bool OpeningNumber(const std::string& reply, double& value) {
    const std::string_view head = FirstCharacters(reply, kValueChars);
    // Leading blanks count towards the seven characters: a reply that starts with seven spaces has
    // no opening number, whatever follows them.
    const std::size_t first = head.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    const char c = head[first];
    if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) return false;
    // The first character only makes a number possible; a head such as "-abc" still gets here, and
    // a failed conversion becomes a plain false. The caller's value is written only on success.
    try {
        value = TextToSingle(head);
        return true;
    } catch (const RuntimeError&) {
        return false;
    }
}

// A parsed listening address. ParseBind fills it only with an address that inet_pton accepts and a
// port from 0 to 65535, and the functions below rely on that.
struct Bind {
    std::string address;  // numeric, without brackets
    bool v6 = false;
    int port = 0;
};

// Being [[noreturn]], it lets ParseBind carry on after a failed check without an else or a return.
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
        // The length test comes first, so that "[::1]", which ends at its bracket, is refused
        // before the character after it is read.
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
        // Splitting at the last colon turns an unbracketed "::1:9464" into "::1" and "9464"; the
        // colon left in the address gives it away, and the message shows the bracketed form.
        if (b.address.find(':') != std::string::npos) BadBind(bind, "an IPv6 address is written in brackets: [ADDR]:PORT");
        // "localhost" is the one name accepted, replaced here because inet_pton below takes
        // numeric addresses only.
        if (b.address.empty() || b.address == "localhost") b.address = "127.0.0.1";
    }
    // The order matters: at most five characters, all of them digits, means that std::stoi can
    // neither throw nor overflow. "70000" passes those tests and fails the last one.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
        BadBind(bind, "\"" + port + "\" is not a port: a number from 0 to 65535");
    }
    b.port = std::stoi(port);
    // The converted bytes are dropped, since only the validity of the text matters here. The
    // buffer has the size of an IPv6 address, which also holds the shorter IPv4 one.
    unsigned char raw[sizeof(in6_addr)];
    if (inet_pton(b.v6 ? AF_INET6 : AF_INET, b.address.c_str(), raw) != 1) {
        BadBind(bind, "\"" + b.address + "\" is not a numeric " + (b.v6 ? "IPv6" : "IPv4") + " address");
    }
    return b;
}

// Puts back the brackets that ParseBind removed. The port is a separate argument because the one
// in use differs from b.port when port 0 was asked for.
std::string HostPort(const Bind& b, int port) {
    const std::string p = std::to_string(port);
    return b.v6 ? "[" + b.address + "]:" + p : b.address + ":" + p;
}

// Why the server could not listen: the server says only that it could not, so
// the reason is asked of the system with a socket of our own.
std::string WhyNotListening(const Bind& b) {
    const int s = socket(b.v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s < 0) return std::strerror(errno);
    const int yes = 1;
    // Without this option, old connections still in TIME_WAIT could make the bind fail and hide
    // the real reason.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc;
    if (b.v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<std::uint16_t>(b.port));
        inet_pton(AF_INET6, b.address.c_str(), &a.sin6_addr);
        rc = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(b.port));
        inet_pton(AF_INET, b.address.c_str(), &a.sin_addr);
        rc = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // errno is saved before close(), which may overwrite it. It counts only when the bind failed;
    // a bind that succeeds shows that the address is usable, so only a general text can be given.
    const int error = errno;
    close(s);
    return rc == 0 ? std::string("the server could not start") : std::strerror(error);
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The view points into a constant array, so it stays valid for the whole run.
std::string_view SocketErrorReason(Integer number) { return kReasons[ReasonIndex(number)]; }

// The series of every link, one family per name.
struct Families {
    // Registers each family once; links later add their own labelled series to it. The references
    // point to objects the registry owns, so the registry has to outlive this struct.
    explicit Families(prometheus::Registry& r)
        : requests(Counter(r, "tolvane_requests_total", "Requests sent to the device.")),
          replies(Counter(r, "tolvane_replies_total", "Replies received from the device.")),
          receiveTimeouts(Counter(r, "tolvane_receive_timeouts_total",
                                  "Requests that had no reply within the receive time-out; each forces a reconnect.")),
          socketErrors(Counter(r, "tolvane_socket_errors_total",
                               "Client errors, by reason (refused, reset, timed_out, unreachable, host_not_found, "
                               "aborted, no_buffer, other); each forces a reconnect.")),
          deviceCloses(Counter(r, "tolvane_device_closes_total",
                               "Connections closed by the device; each forces a reconnect.")),
          connections(Counter(r, "tolvane_connections_total", "Connections established.")),
          valueFaults(Counter(r, "tolvane_value_faults_total",
                              "Replies whose value lay outside the band of the value test.")),
          watchdog(Counter(r, "tolvane_reconnect_watchdog_total",
                           "Ticks of the connection watchdog: attempts to connect that were still unanswered.")),
          connected(prometheus::BuildGauge()
                        .Name("tolvane_connected")
                        .Help("1 while the link is connected, 0 otherwise.")
                        .Register(r)),
          lastValue(prometheus::BuildGauge()
                        .Name("tolvane_last_value")
                        .Help("The number the latest reply that opened with one opened with (its first seven "
                              "characters); NaN before the first.")
                        .Register(r)),
          lastRoundTrip(prometheus::BuildGauge()
                            .Name("tolvane_last_round_trip_seconds")
                            .Help("The round trip of the latest reply paired with its request; NaN before the first.")
                            .Register(r)),
          roundTrip(prometheus::BuildHistogram()
                        .Name("tolvane_round_trip_seconds")
                        .Help("Round trips from a request's sending to its reply's arrival.")
                        .Register(r)),
          buckets(RoundTripBuckets()) {}

    static prometheus::Family<prometheus::Counter>& Counter(prometheus::Registry& r, const char* name, const char* help) {
        return prometheus::BuildCounter().Name(name).Help(help).Register(r);
    }

    prometheus::Family<prometheus::Counter>& requests;
    prometheus::Family<prometheus::Counter>& replies;
    prometheus::Family<prometheus::Counter>& receiveTimeouts;
    prometheus::Family<prometheus::Counter>& socketErrors;
    prometheus::Family<prometheus::Counter>& deviceCloses;
    prometheus::Family<prometheus::Counter>& connections;
    prometheus::Family<prometheus::Counter>& valueFaults;
    prometheus::Family<prometheus::Counter>& watchdog;
    prometheus::Family<prometheus::Gauge>& connected;
    prometheus::Family<prometheus::Gauge>& lastValue;
    prometheus::Family<prometheus::Gauge>& lastRoundTrip;
    prometheus::Family<prometheus::Histogram>& roundTrip;
    // Kept as a member so that every link's histogram is built with the same bounds.
    const prometheus::Histogram::BucketBoundaries buckets;
};

namespace {

// One link's series and the observer that updates them. Every series exists
// from the start, so that an event only updates numbers: no allocation, and
// no lock but the histogram's own, held for one addition.
class LinkSeries final : public IMonitorObserver {
public:
    // Family::Add returns a reference that stays valid until the series is removed, so events need
    // no lookup by label. One error counter is made for each reason, so all eight are exported
    // from the start, at zero.
    LinkSeries(Families& f, const std::string& link)
        : f_(f),
          requests_(f.requests.Add({{"link", link}})),
          replies_(f.replies.Add({{"link", link}})),
          receiveTimeouts_(f.receiveTimeouts.Add({{"link", link}})),
          deviceCloses_(f.deviceCloses.Add({{"link", link}})),
          connections_(f.connections.Add({{"link", link}})),
          valueFaults_(f.valueFaults.Add({{"link", link}})),
          watchdog_(f.watchdog.Add({{"link", link}})),
          connected_(f.connected.Add({{"link", link}})),
          lastValue_(f.lastValue.Add({{"link", link}})),
          lastRoundTrip_(f.lastRoundTrip.Add({{"link", link}})),
          roundTrip_(f.roundTrip.Add({{"link", link}}, f.buckets)) {
        for (std::size_t i = 0; i < kReasons.size(); ++i) {
            socketErrors_[i] = &f.socketErrors.Add({{"link", link}, {"reason", std::string(kReasons[i])}});
        }
        // A gauge starts at 0, which would read as a real measurement; NaN marks that nothing has
        // been measured yet.
        lastValue_.Set(kNaN);
        lastRoundTrip_.Set(kNaN);
    }

    // Remove destroys the series, after which the references held here dangle. No event may reach
    // this observer from then on, and the families must still exist.
    ~LinkSeries() override {
        f_.requests.Remove(&requests_);
        f_.replies.Remove(&replies_);
        f_.receiveTimeouts.Remove(&receiveTimeouts_);
        for (prometheus::Counter* c : socketErrors_) f_.socketErrors.Remove(c);
        f_.deviceCloses.Remove(&deviceCloses_);
        f_.connections.Remove(&connections_);
        f_.valueFaults.Remove(&valueFaults_);
        f_.watchdog.Remove(&watchdog_);
        f_.connected.Remove(&connected_);
        f_.lastValue.Remove(&lastValue_);
        f_.lastRoundTrip.Remove(&lastRoundTrip_);
        f_.roundTrip.Remove(&roundTrip_);
    }

    void RequestSent(const std::string&, std::int64_t) override { requests_.Increment(); }

    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t) override {
        replies_.Increment();
        // A negative round trip means that the reply was not paired with a request: it is counted
        // as a reply but leaves both round-trip series alone. For a paired one, 12500 µs becomes
        // 0.0125 s and falls in the bucket bounded by 0.0128 s.
        if (roundTripUs >= 0) {
            const double seconds = static_cast<double>(roundTripUs) / 1e6;
            lastRoundTrip_.Set(seconds);
            roundTrip_.Observe(seconds);
        }
        double value;
        // A reply that opens with no number leaves the gauge at the last number seen.
        if (OpeningNumber(reply, value)) lastValue_.Set(value);
    }

    // Only the counter moves here; connected_ drops when a disconnect, an error or a close is
    // reported.
    void ReceiveTimedOut(std::int64_t) override { receiveTimeouts_.Increment(); }

    // An error or a close ends the connection, whether or not the monitor
    // also tells of the end.
    void SocketError(Integer number, const std::string&, std::int64_t) override {
        socketErrors_[ReasonIndex(number)]->Increment();
        connected_.Set(0);
    }
    void DeviceClosed(std::int64_t) override {
        deviceCloses_.Increment();
        connected_.Set(0);
    }

    void Connected(std::int64_t) override {
        connections_.Increment();
        connected_.Set(1);
    }
    void Disconnected(std::int64_t) override { connected_.Set(0); }
    void WatchdogTicked(std::int64_t) override { watchdog_.Increment(); }
    void ValueTested(Single, bool fault, std::int64_t) override {
        if (fault) valueFaults_.Increment();
    }

private:
    Families& f_;
    prometheus::Counter& requests_;
    prometheus::Counter& replies_;
    prometheus::Counter& receiveTimeouts_;
    std::array<prometheus::Counter*, kReasons.size()> socketErrors_{};
    prometheus::Counter& deviceCloses_;
    prometheus::Counter& connections_;
    prometheus::Counter& valueFaults_;
    prometheus::Counter& watchdog_;
    prometheus::Gauge& connected_;
    prometheus::Gauge& lastValue_;
    prometheus::Gauge& lastRoundTrip_;
    prometheus::Histogram& roundTrip_;
};

}  // namespace

// The order of the members matters, as they are destroyed in reverse: the links go first, while
// the families and the registry that their destructors use still exist.
struct MetricsExporter::Impl {
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    Families families{*registry};
    std::unique_ptr<prometheus::Exposer> exposer;
    std::string address;
    int port = 0;
    std::mutex mutex;  // the links, added and removed while /metrics is served
    std::map<std::string, std::unique_ptr<LinkSeries>, std::less<>> links;
};

MetricsExporter::MetricsExporter(const std::string& bind) : impl_(std::make_unique<Impl>()) {
    const Bind b = ParseBind(bind);
    const std::string listen = HostPort(b, b.port);
    try {
        // The 2 is the server's number of worker threads.
        impl_->exposer = std::make_unique<prometheus::Exposer>(listen, 2);
    } catch (const std::exception&) {
        throw RuntimeError("Metrics: cannot listen on " + listen + ": " + WhyNotListening(b));
    }
    // With port 0 the system picks a free port, so the real one is read back from the server, and
    // Address() and Port() report that one.
    const std::vector<int> ports = impl_->exposer->GetListeningPorts();
    impl_->port = ports.empty() ? b.port : ports.front();
    impl_->address = HostPort(b, impl_->port);
    impl_->exposer->RegisterCollectable(impl_->registry);
}

MetricsExporter::~MetricsExporter() {
    // The server stops first: no scrape reads a link being taken down.
    impl_->exposer.reset();
}

// Adding the same labels twice would return the same series, so two observers would share them and
// removing one would destroy the other's; a name already present is therefore refused. The
// exporter owns the returned observer, which lives until RemoveLink or the exporter's end.
IMonitorObserver* MetricsExporter::AddLink(const std::string& link) {
    std::lock_guard lock(impl_->mutex);
    auto [it, added] = impl_->links.try_emplace(link);
    if (!added) throw RuntimeError("Metrics: a link named \"" + link + "\" is already exported");
    try {
        it->second = std::make_unique<LinkSeries>(impl_->families, link);
    } catch (...) {
        // Takes out the empty entry made above, so that a failed attempt does not block the name
        // for a later one.
        impl_->links.erase(it);
        throw;
    }
    return it->second.get();
}

void MetricsExporter::RemoveLink(const std::string& link) {
    // Declared before the lock, so it is destroyed after the lock is released: the series leave
    // their families without the mutex held. An unknown name is ignored.
    std::unique_ptr<LinkSeries> gone;
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->links.find(link);
    if (it == impl_->links.end()) return;
    gone = std::move(it->second);
    impl_->links.erase(it);
}

const std::string& MetricsExporter::Address() const { return impl_->address; }
int MetricsExporter::Port() const { return impl_->port; }

}  // namespace tolvane
