// SPDX-License-Identifier: Apache-2.0
// tolvane-devsim: a device simulator for trying Tolvane without hardware and
// for testing it against a peer that misbehaves on purpose. See --help.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/qt/EpollDispatcher.h"

namespace {

// Runs a TCP device simulator that answers each request and, by drawn probabilities, spoils some
// answers. main parses the options, builds a Device and runs the Qt event loop until a signal or
// the set duration ends it. In Device, Accept wires each socket to Read, which cuts the bytes into
// requests with Requests; Request then draws a fault, builds the answer and passes it to Send.
// Signals reach the loop through a pipe, so that no real work happens in the handler. The log and
// the first and last lines of stdout are JSON, each flushed as it is written. This text is what
// --help prints, and its defaults repeat those in Options.
const char* kHelp = R"(Usage: tolvane-devsim [options]

A device that answers each request of a Tolvane monitor, with faults injected
on purpose. It listens on 127.0.0.1:10000 unless told otherwise; point the
monitor's address field at 127.0.0.1.

Listening
  --host ADDR            address to listen on (default 127.0.0.1; ::1 works too)
  --port N               port to listen on (default 10000; 0 picks a free one)
  --hang                 a listener that accepts nothing: connection attempts hang
  --refuse-ms N          refuse connections for the first N ms
  --refuse-every-ms P    every P ms, refuse connections for --refuse-for-ms
  --refuse-for-ms N      (default 3000) and drop the connection in progress

Answers (one per request; a request is what precedes a CR, an LF or a CR LF,
or what one read brings with no line end)
  --answer echo          the request itself, without its carriage return (default)
  --answer fixed:TEXT    a fixed text
  --answer list:A,B,C    numbers from a list, in turn
  --answer band:LO:HI    a random number between LO and HI, written with
                         --digits decimals, zero-padded to --width characters
  --answer hex:HEX       fixed bytes, two hex digits each (hex:02313203)
  --template TEXT        the answer put into TEXT: %s is the answer, %f, %.2f,
                         %08.3f, %e or %g its number as printf writes it, %% a
                         percent sign, \xNN a byte, \r and \n a CR and an LF
                         ('VAL=%s', '+%08.2f V', '\x02%s\x03')
  --digits N             decimals of band numbers (default 2)
  --width N              width of band numbers (default 7)
  --crlf                 follow each answer with CR LF

Faults (each request gets at most one, drawn with these probabilities, 0..1)
  --p-drop P             no reply at all
  --p-delay P            the reply comes --delay-ms later (default 100)
  --p-reset P            reset the connection (RST) instead of answering
  --p-close P            close the connection (FIN) instead of answering
  --p-split P            the reply in two pieces, --split-gap-ms apart (default 5),
                         split after --split-at characters (default 2)
  --p-join P             two replies joined in one write
  --p-garbage P          a text that is no number (--garbage TEXT, default ERR)
  --p-outband P          a number outside the band: between --outband LO:HI
                         (default 150:999), written like band numbers
  --seed N               seed of the fault draws and band numbers (default 1)
  A request that arrives while an earlier reply is still on its way (a split
  or a delay) is answered plainly, so that each fault meets one request.

Running
  --duration-ms N        exit after N ms (default: run until a signal)
  --log FILE             write the log lines to FILE (default stderr; - is stdout)
  --quiet                no log lines
  --many                 serve every connection at once, as a server of many
                         devices would (a device serves one: a new connection
                         ends the one before); for benchmarks of many links
  --spin                 never sleep: look at the sockets in a busy loop, so that
                         a request is stamped within microseconds of arriving
                         rather than when the system wakes the simulator (uses
                         a whole core; for benchmarks)
  SIGTERM or SIGINT ends the run; SIGUSR1 stops injecting faults (answers go on).

Output
  stdout, first line:    {"listening":{"host":"127.0.0.1","port":10000},"origin_us":O}
                         O is the system's monotonic clock (CLOCK_MONOTONIC)
                         in microseconds at the log's time 0.
  log, one line each:    {"t_us":T,"event":"connection","conn":C}
                         {"t_us":T,"event":"request","conn":C,"seq":S,"data":"19256"}
                         {"t_us":T,"event":"reply","seq":S,"data":"19256\r\n"}
                         {"t_us":T,"event":"fault","kind":"drop","seq":S}
                         T is a monotonic time in microseconds since the start.
  stdout, last line:     {"summary":{"duration_ms":D,"connections":C,"requests":R,
                          "replies":N,"refused_periods":P,"faults":{"drop":N,
                          "delay":N,"reset":N,"close":N,"split":N,"join":N,
                          "garbage":N,"outband":N}}}
)";

// These names serve as the --p- option suffixes, as summary keys and as the strings Request
// compares. Their order counts as well: DrawFault stacks the probabilities in this order, so
// moving an entry changes which fault a given seed produces.
const std::array<const char*, 8> kFaultKinds = {"drop",  "delay", "reset",   "close",
                                                "split", "join",  "garbage", "outband"};

// Parse fills this once; Device keeps its own copy, and main goes on reading the original.
struct Options {
    QString host = QStringLiteral("127.0.0.1");
    int port = 10000;
    bool hang = false;
    int refuseMs = 0;
    int refuseEveryMs = 0;
    int refuseForMs = 3000;
    std::string answer = "echo";
    std::string hexAnswer;  // the bytes of --answer hex:
    std::string templ;      // --template, empty for none
    int digits = 2;
    int width = 7;
    bool crlf = false;
    // Holds only the kinds named on the command line. DrawFault reads it with [], which gives 0
    // for the others.
    std::map<std::string, double> p;
    int delayMs = 100;
    int splitGapMs = 5;
    int splitAt = 2;
    std::string garbage = "ERR";
    double outLo = 150, outHi = 999;
    unsigned long long seed = 1;
    // A negative value means no limit. Parse accepts 0, which ends the run as soon as the event
    // loop gets to its timer.
    long long durationMs = -1;
    std::string logPath;
    bool quiet = false;
    bool spin = false;
    bool many = false;
};

// Carries signal numbers from the handler to the event loop: index 1 is the writing end, index 0
// the one main watches.
int g_signalPipe[2] = {-1, -1};

// A handler may call only async-signal-safe functions. write is one of them; logging or Qt calls
// are not, so the work waits until main's notifier reads the byte.
void OnSignal(int sig) {
    const char c = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    // With a signed char, 0xC3 would be negative and print as ffffffc3.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "02 31 03" or "023103" as bytes; false when it is no whole bytes of hex.
bool HexBytes(const std::string& hex, std::string& bytes) {
    bytes.clear();
    // -1 means that no first digit is waiting. "023" gives the byte 02 and then leaves 3 waiting,
    // so the result is false.
    int high = -1;
    for (const char c : hex) {
        if (c == ' ') continue;
        const int d = HexDigit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            bytes += static_cast<char>(high * 16 + d);
            high = -1;
        }
    }
    return high < 0 && !bytes.empty();
}

// The answer in a template: %s the answer, a printf conversion of a number
// (%f, %.2f, %+09.3e, %g) its number, %% a percent sign, \xNN a byte, \r and
// \n a CR and an LF, \\ a backslash.
std::string Fill(const std::string& templ, const std::string& answer) {
    std::string out;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        if (c == '\\' && i + 1 < templ.size()) {
            const char e = templ[i + 1];
            // The length test comes first, so that both digits exist before they are read.
            if (e == 'x' && i + 3 < templ.size() && HexDigit(templ[i + 2]) >= 0 && HexDigit(templ[i + 3]) >= 0) {
                out += static_cast<char>(HexDigit(templ[i + 2]) * 16 + HexDigit(templ[i + 3]));
                i += 3;
            } else if (e == 'r' || e == 'n' || e == '\\') {
                out += e == 'r' ? '\r' : e == 'n' ? '\n' : '\\';
                ++i;
            } else {
                // An unknown escape keeps its backslash, and the next pass copies the letter after
                // it: \q stays \q.
                out += c;
            }
        } else if (c == '%' && i + 1 < templ.size()) {
            // A conversion runs from the percent sign to the first of these letters, so "%08.2f V"
            // gives "%08.2f".
            const std::size_t end = templ.find_first_of("sfeg%", i + 1);
            const std::string conversion = end == std::string::npos ? std::string() : templ.substr(i, end - i + 1);
            // Only flags, digits, a point and f, e or g get through, so the format handed to
            // snprintf takes exactly one double. A * would ask for an argument that is not passed.
            const bool plain = conversion.find_first_not_of("%+- #0123456789.feg") == std::string::npos;
            if (conversion == "%%") {
                out += '%';
            } else if (conversion == "%s") {
                out += answer;
            } else if (!conversion.empty() && conversion.back() != 's' && conversion.back() != '%' && plain) {
                char buf[128];
                // A text that is no number counts as 0, and a result longer than 127 characters is
                // cut.
                std::snprintf(buf, sizeof buf, conversion.c_str(), std::atof(answer.c_str()));
                out += buf;
            } else {
                out += c;
                // Skips the jump to end, which may be npos. Only the percent sign is copied and
                // the text after it is read normally, so "50% safe" comes out unchanged.
                continue;
            }
            i = end;
        } else {
            out += c;
        }
    }
    return out;
}

// Splits what a connection sends into requests. A request is what precedes a
// CR, an LF or a CR LF; what a read brings with no line end after it is a
// request too (a monitor that sends none). A line end that comes after such
// a request, or an LF right after a CR, ends the request before it and makes
// no empty one of its own, also when the network splits them across reads.
class Requests {
public:
    // Returns the requests completed by this read and keeps the line-end state for the next one.
    // Reads of "12\r", "\n34" and "\r\n" give "12", then "34", then nothing: the LF belongs to the
    // earlier CR, and the last CR LF only closes "34".
    std::vector<std::string> Take(const std::string& data) {
        std::vector<std::string> requests;
        for (const char c : data) {
            if (c == '\r' || c == '\n') {
                const bool secondHalf = c == '\n' && afterCr_;
                afterCr_ = c == '\r';
                // A line end with nothing before it is dropped only in these two cases. Otherwise
                // it counts as an empty request, so "\r\r" gives two.
                if (current_.empty() && (secondHalf || open_)) {
                    open_ = false;
                    continue;
                }
                open_ = false;
                requests.push_back(std::move(current_));
                // A moved-from string has unspecified content, so it is cleared before more bytes
                // are added.
                current_.clear();
            } else {
                afterCr_ = false;
                open_ = false;
                current_ += c;
            }
        }
        if (!current_.empty()) {
            requests.push_back(std::move(current_));
            current_.clear();
            open_ = true;
        }
        return requests;
    }

private:
    std::string current_;
    bool afterCr_ = false;  // the last byte was a CR
    bool open_ = false;     // the last request came with no line end yet
};

// Owns the listener, its sockets and the counters, all used from the event loop's thread and so
// without locks. Start comes once, after the application object exists; PrintSummary comes after
// the loop has ended.
class Device {
public:
    // The clock starts right beside the CLOCK_MONOTONIC reading, so origin_us plus a line's t_us
    // gives that event's system time.
    Device(Options o, FILE* log) : o_(std::move(o)), log_(log), rng_(o_.seed) {
        clock_.start();
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        originUs_ = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }

    // The connections go before the members their handlers use: a socket
    // that ends says so to its disconnected handler.
    ~Device() {
        // Accepted sockets are children of server_. Left to its destructor they would go after
        // pending_, which is declared later and so destroyed earlier, and the disconnected handler
        // would erase from a dead map.
        for (QTcpSocket* s : server_.findChildren<QTcpSocket*>()) {
            QObject::disconnect(s, nullptr, nullptr, nullptr);
            delete s;
        }
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool Start() {
        // Hanging replaces the normal listener altogether, so the refuse options have no effect
        // with it.
        if (o_.hang) return StartHanging();
        if (o_.refuseMs > 0) {
            // Start succeeds without a listener here; the timer set in Refuse opens it later.
            Refuse(o_.refuseMs);
        } else if (!Listen()) {
            return false;
        }
        if (o_.refuseEveryMs > 0) {
            auto* t = new QTimer(&server_);
            QObject::connect(t, &QTimer::timeout, [this] {
                // Tested at each tick, so StopFaults ends the refusals although the timer keeps
                // running.
                if (faultsOn_) Refuse(o_.refuseForMs);
            });
            t->start(o_.refuseEveryMs);
        }
        return true;
    }

    void StopFaults() {
        // Affects only draws still to come: a delayed or split reply already on its way is still
        // completed.
        faultsOn_ = false;
        Log("{\"t_us\":" + Now() + ",\"event\":\"faults_off\"}");
    }

    void PrintSummary() {
        std::string faults;
        for (const char* k : kFaultKinds) {
            if (!faults.empty()) faults += ",";
            // Reading with [] adds a 0 for a kind that never occurred, so each kind appears in the
            // summary.
            faults += "\"" + std::string(k) + "\":" + std::to_string(faultCounts_[k]);
        }
        std::printf(
            "{\"summary\":{\"duration_ms\":%lld,\"connections\":%d,\"requests\":%lld,\"replies\":%lld,"
            "\"refused_periods\":%d,\"faults\":{%s}}}\n",
            static_cast<long long>(clock_.elapsed()), connections_, requests_, replies_, refusedPeriods_,
            faults.c_str());
        std::fflush(stdout);
    }

private:
    std::string Now() const { return std::to_string(clock_.nsecsElapsed() / 1000); }

    void Log(const std::string& line) {
        if (log_ == nullptr) return;
        std::fprintf(log_, "%s\n", line.c_str());
        std::fflush(log_);
    }

    void Announce(quint16 port) {
        // Listen comes here again after each refusal, but a reader expects this line once, as the
        // first on stdout.
        if (announced_) return;
        announced_ = true;
        std::printf("{\"listening\":{\"host\":%s,\"port\":%u},\"origin_us\":%lld}\n",
                    JsonString(o_.host.toStdString()).c_str(), port, originUs_);
        // Output to a pipe is buffered in blocks; without the flush a program waiting for the port
        // would not see it yet.
        std::fflush(stdout);
    }

    bool Listen() {
        // With --port 0 the first listen gets a free port from the system. Later ones must ask for
        // that same number, or the monitor could not reconnect.
        const quint16 port = boundPort_ != 0 ? boundPort_ : static_cast<quint16>(o_.port);
        if (!server_.listen(QHostAddress(o_.host), port)) {
            std::fprintf(stderr, "tolvane-devsim: cannot listen on %s:%d: %s\n", o_.host.toLocal8Bit().constData(),
                         port, server_.errorString().toLocal8Bit().constData());
            return false;
        }
        boundPort_ = server_.serverPort();
        // The signal connection outlasts close and listen, so connecting again after each refusal
        // would pile up handlers.
        if (!wired_) {
            wired_ = true;
            QObject::connect(&server_, &QTcpServer::newConnection, [this] { Accept(); });
        }
        Announce(boundPort_);
        return true;
    }

    // Closes the listener and drops the connection for a while: attempts are refused.
    void Refuse(int ms) {
        ++refusedPeriods_;
        Log("{\"t_us\":" + Now() + ",\"event\":\"fault\",\"kind\":\"refuse\",\"ms\":" + std::to_string(ms) + "}");
        if (boundPort_ == 0) {
            // Learn the port first so that it stays the same when listening again.
            if (!server_.listen(QHostAddress(o_.host), static_cast<quint16>(o_.port))) {
                std::fprintf(stderr, "tolvane-devsim: cannot listen: %s\n",
                             server_.errorString().toLocal8Bit().constData());
                QCoreApplication::exit(1);
                return;
            }
            boundPort_ = server_.serverPort();
        }
        // Closed before the connection is dropped, so a peer that reconnects at once already finds
        // nobody listening.
        server_.close();
        if (current_ && current_->state() == QAbstractSocket::ConnectedState) {
            // The connection in hand ends with a reset: a fault of its own for
            // the peer, which then never sees the time-out of a reply dropped
            // just before ("refuse-abort-owed").
            Log("{\"t_us\":" + Now() + ",\"event\":\"fault\",\"kind\":\"" +
                (replyOwed_ ? "refuse-abort-owed" : "refuse-abort") + "\"}");
            current_->abort();
        }
        Announce(boundPort_);  // only once nothing listens
        QTimer::singleShot(ms, Qt::PreciseTimer, &server_, [this] {
            // When refusal periods overlap, an earlier timer may have reopened the listener, and
            // listen fails on a server that is already listening.
            if (!server_.isListening()) Listen();
            Log("{\"t_us\":" + Now() + ",\"event\":\"listening\"}");
        });
    }

    // Uses plain sockets because a QTcpServer accepts connections by itself as the event loop
    // runs, which would keep emptying the queue that has to stay full.
    bool StartHanging() {
        const bool v6 = o_.host.contains(QLatin1Char(':'));
        hangFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<uint16_t>(o_.port));
            ::inet_pton(AF_INET6, o_.host.toLatin1().constData(), &a->sin6_addr);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<uint16_t>(o_.port));
            ::inet_pton(AF_INET, o_.host.toLatin1().constData(), &a->sin_addr);
            len = sizeof *a;
        }
        const int one = 1;
        ::setsockopt(hangFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A backlog of 0 asks for the shortest queue, so a few connections are enough to fill it.
        if (::bind(hangFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(hangFd_, 0) != 0) {
            std::fprintf(stderr, "tolvane-devsim: cannot listen: %s\n", std::strerror(errno));
            return false;
        }
        ::getsockname(hangFd_, reinterpret_cast<sockaddr*>(&ss), &len);
        // Taken from the bound socket rather than from the option, because --port 0 leaves the
        // choice to the system.
        const quint16 port =
            ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        // Fill the queue of unaccepted connections; the kernel then drops further SYNs.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, since a connect to the full queue would otherwise stall the simulator
            // itself. Its result is not looked at: some of these attempts are meant never to
            // finish.
            const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
            fillers_.push_back(fd);
        }
        Log("{\"t_us\":" + Now() + ",\"event\":\"fault\",\"kind\":\"hang\"}");
        Announce(port);
        return true;
    }

    void Accept() {
        // One newConnection signal may stand for several waiting sockets, so the queue is emptied.
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            ++connections_;
            const int conn = connections_;
            if (current_ && !o_.many) {  // one connection at a time, as a device has
                pending_.erase(current_.data());
                // Ending the old connection runs its disconnected handler, which erases the same
                // key again; erasing a missing key does nothing.
                current_->abort();
            }
            current_ = s;
            // Timers for delayed replies die with their socket and then never count down. Without
            // this reset the count would stay above 0 and Request would clear each later fault.
            inFlight_ = 0;
            replyOwed_ = false;
            // Each reply leaves at once, not held back until the last one is acknowledged.
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            Log("{\"t_us\":" + Now() + ",\"event\":\"connection\",\"conn\":" + std::to_string(conn) + "}");
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, conn] { Read(s, conn); });
            QObject::connect(s, &QTcpSocket::disconnected, s, [this, s, conn] {
                Log("{\"t_us\":" + Now() + ",\"event\":\"disconnected\",\"conn\":" + std::to_string(conn) + "}");
                // The key is an address that a later socket may get again; a leftover entry would
                // hand it the old connection's line-end state.
                pending_.erase(s);
                // Deletion waits for the event loop because the socket is still emitting the
                // signal being handled.
                s->deleteLater();
            });
        }
    }

    void Read(QTcpSocket* s, int conn) {
        Requests& state = pending_[s];  // each connection's own
        // Take returns its list before the first request is answered. That matters because a reset
        // fault ends the socket, and its handler erases the entry that state refers to.
        for (const std::string& r : state.Take(s->readAll().toStdString())) Request(s, conn, r);
    }

    // Width counts the point and the decimals: with the defaults 19.256 becomes "0019.26". A
    // longer number is not cut. lo must not exceed hi, as the distribution requires.
    std::string Number(double lo, double hi) {
        std::uniform_real_distribution<double> d(lo, hi);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%0*.*f", o_.width, o_.digits, d(rng_));
        return buf;
    }

    std::string Answer(const std::string& request) {
        std::string text;
        if (o_.answer == "echo") {
            text = request;
        } else if (o_.answer.rfind("fixed:", 0) == 0) {
            text = o_.answer.substr(6);
        } else if (o_.answer.rfind("list:", 0) == 0) {
            std::vector<std::string> items;
            std::string rest = o_.answer.substr(5);
            std::size_t comma;
            while ((comma = rest.find(',')) != std::string::npos) {
                items.push_back(rest.substr(0, comma));
                rest.erase(0, comma + 1);
            }
            // The text after the last comma is added too, so a list without commas has one item
            // and the modulo below never divides by 0.
            items.push_back(rest);
            // The index runs on across connections and wraps: list:5,6 answers 5, 6, 5.
            text = items[listIndex_++ % items.size()];
        } else if (o_.answer.rfind("band:", 0) == 0) {
            const std::string range = o_.answer.substr(5);
            const auto colon = range.find(':');
            text = Number(std::atof(range.substr(0, colon).c_str()), std::atof(range.substr(colon + 1).c_str()));
        } else if (o_.answer.rfind("hex:", 0) == 0) {
            text = o_.hexAnswer;
        }
        return Dressed(text);
    }

    // The answer in its template, followed by CR LF with --crlf.
    std::string Dressed(const std::string& answer) const {
        std::string text = o_.templ.empty() ? answer : Fill(o_.templ, answer);
        if (o_.crlf) text += "\r\n";
        return text;
    }

    // One draw decides among the kinds by stacking their probabilities. With drop 0.1 and delay
    // 0.2, a draw of 0.05 gives drop, 0.25 gives delay, and 0.5 gives an empty string, meaning no
    // fault.
    std::string DrawFault() {
        std::uniform_real_distribution<double> d(0.0, 1.0);
        const double r = d(rng_);
        double acc = 0;
        for (const char* k : kFaultKinds) {
            acc += o_.p[k];
            if (r < acc) return k;
        }
        return {};
    }

    void Send(QTcpSocket* s, long long seq, const std::string& data) {
        // Counts writes rather than answered requests: a split reply adds 2, a joined one adds 1.
        ++replies_;
        Log("{\"t_us\":" + Now() + ",\"event\":\"reply\",\"seq\":" + std::to_string(seq) +
            ",\"data\":" + JsonString(data) + "}");
        s->write(data.data(), static_cast<qint64>(data.size()));
        // Hands the bytes to the system now; otherwise they could wait until control is back in
        // the event loop.
        s->flush();
    }

    void Request(QTcpSocket* s, int conn, const std::string& request) {
        // Numbers run from 1 across the connections, so a reply or fault line needs only seq to be
        // matched to its request.
        const long long seq = ++requests_;
        Log("{\"t_us\":" + Now() + ",\"event\":\"request\",\"conn\":" + std::to_string(conn) +
            ",\"seq\":" + std::to_string(seq) + ",\"data\":" + JsonString(request) + "}");
        std::string fault = faultsOn_ ? DrawFault() : std::string();
        // The draw has been made by this point, so clearing the fault does not shift the random
        // numbers that later requests get.
        if (!fault.empty() && inFlight_ > 0) fault.clear();  // a reply is still on its way
        // Set anew for each request, so only a drop on the latest one counts as owed when Refuse
        // reads it.
        replyOwed_ = fault == "drop";
        // Built even when the reply will be dropped, so a list moves on with each request: if B of
        // list:A,B,C is dropped, the next answer is C.
        std::string reply = Answer(request);
        if (!fault.empty()) {
            ++faultCounts_[fault];
            Log("{\"t_us\":" + Now() + ",\"event\":\"fault\",\"kind\":\"" + fault +
                "\",\"seq\":" + std::to_string(seq) + "}");
        }
        QPointer<QTcpSocket> socket(s);
        if (fault.empty()) {
            Send(s, seq, reply);
        } else if (fault == "drop") {
        } else if (fault == "delay") {
            ++inFlight_;
            // The socket is the timer's context, so its deletion cancels the reply.
            QTimer::singleShot(o_.delayMs, Qt::PreciseTimer, s, [this, socket, seq, reply] {
                --inFlight_;
                if (socket) Send(socket, seq, reply);
            });
        } else if (fault == "reset") {
            // Lingering for 0 seconds makes the close send an RST instead of a FIN. It must be set
            // before abort, after which the descriptor is gone.
            const linger lg{1, 0};
            ::setsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            s->abort();
        } else if (fault == "close") {
            s->disconnectFromHost();
        } else if (fault == "split") {
            // Keeps the cut inside the reply: "19256" split at 2 goes out as "19" and "256", while
            // a reply shorter than the cut goes whole, followed by an empty piece.
            const auto at = std::min<std::size_t>(static_cast<std::size_t>(o_.splitAt), reply.size());
            Send(s, seq, reply.substr(0, at));
            ++inFlight_;
            const std::string rest = reply.substr(at);
            QTimer::singleShot(o_.splitGapMs, Qt::PreciseTimer, s, [this, socket, seq, rest] {
                --inFlight_;
                if (socket) Send(socket, seq, rest);
            });
        } else if (fault == "join") {
            // Line ends are part of the reply, so with --crlf each copy carries its own; without
            // it, "19256" goes out as "1925619256".
            Send(s, seq, reply + reply);
        } else if (fault == "garbage") {
            Send(s, seq, Dressed(o_.garbage));
        } else if (fault == "outband") {
            Send(s, seq, Dressed(Number(o_.outLo, o_.outHi)));
        }
    }

    // Must stay ahead of rng_: members are initialized in declaration order, and rng_ takes its
    // seed from o_.
    Options o_;
    FILE* log_;
    std::mt19937_64 rng_;
    QElapsedTimer clock_;
    long long originUs_ = 0;  // CLOCK_MONOTONIC at t_us 0
    QTcpServer server_;
    // Points to the newest connection and turns null by itself when that socket is deleted.
    QPointer<QTcpSocket> current_;
    bool wired_ = false;
    bool announced_ = false;
    quint16 boundPort_ = 0;
    int hangFd_ = -1;
    // Stay open until the process ends.
    std::vector<int> fillers_;
    std::map<QTcpSocket*, Requests> pending_;  // each connection's requests, as they come
    std::size_t listIndex_ = 0;
    bool faultsOn_ = true;
    // Replies delayed or half sent; Request injects no fault while this is above 0.
    qint64 inFlight_ = 0;
    bool replyOwed_ = false;  // the last request's reply was dropped
    int connections_ = 0;
    long long requests_ = 0;
    long long replies_ = 0;
    int refusedPeriods_ = 0;
    std::map<std::string, long long> faultCounts_;
};

// Exits with 2 for a bad command line, while a failed start returns 1. As it never returns,
// callers can go on as if their check had passed.
[[noreturn]] void Usage(const char* message) {
    std::fprintf(stderr, "tolvane-devsim: %s\nTry tolvane-devsim --help.\n", message);
    std::exit(2);
}

double Probability(const char* text) {
    char* end = nullptr;
    const double p = std::strtod(text, &end);
    // end == text catches a text with no number at all, and the test of *end catches trailing
    // characters, as in "0.5x".
    if (end == text || *end != '\0' || p < 0 || p > 1) Usage("a probability lies between 0 and 1");
    return p;
}

long long Whole(const char* text) {
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) Usage("expected a whole number of 0 or more");
    return v;
}

// Reads the options from left to right, so a repeated one overrides the earlier value. The sum of
// the probabilities can be checked only at the end.
Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so each branch may call it only once for each value it takes.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (a == "--host") {
            o.host = QString::fromLocal8Bit(value());
            // Accepts literal addresses only: a name such as localhost gives a null address and is
            // refused.
            if (QHostAddress(o.host).isNull()) Usage("--host takes an IP address");
        } else if (a == "--port") {
            o.port = static_cast<int>(Whole(value()));
            if (o.port > 65535) Usage("ports run from 0 to 65535");
        } else if (a == "--hang") {
            o.hang = true;
        } else if (a == "--refuse-ms") {
            o.refuseMs = static_cast<int>(Whole(value()));
        } else if (a == "--refuse-every-ms") {
            o.refuseEveryMs = static_cast<int>(Whole(value()));
        } else if (a == "--refuse-for-ms") {
            o.refuseForMs = static_cast<int>(Whole(value()));
        } else if (a == "--answer") {
            o.answer = value();
            const bool hex = o.answer.rfind("hex:", 0) == 0;
            // The band test looks for a second colon from index 5 on, past the one in "band:". The
            // hex test also stores the decoded bytes in hexAnswer, which Answer sends later.
            const bool known = o.answer == "echo" || o.answer.rfind("fixed:", 0) == 0 ||
                               o.answer.rfind("list:", 0) == 0 ||
                               (o.answer.rfind("band:", 0) == 0 && o.answer.find(':', 5) != std::string::npos) ||
                               (hex && HexBytes(o.answer.substr(4), o.hexAnswer));
            if (!known) Usage("--answer is echo, fixed:TEXT, list:A,B,..., band:LO:HI or hex:HEX (whole bytes)");
        } else if (a == "--template") {
            o.templ = value();
        } else if (a == "--digits") {
            o.digits = static_cast<int>(Whole(value()));
        } else if (a == "--width") {
            o.width = static_cast<int>(Whole(value()));
        } else if (a == "--crlf") {
            o.crlf = true;
        } else if (a.rfind("--p-", 0) == 0) {
            // Cuts off "--p-", so "--p-drop" leaves "drop".
            const std::string kind = a.substr(4);
            bool known = false;
            for (const char* k : kFaultKinds) known = known || kind == k;
            if (!known) Usage(("unknown fault " + a).c_str());
            o.p[kind] = Probability(value());
        } else if (a == "--delay-ms") {
            o.delayMs = static_cast<int>(Whole(value()));
        } else if (a == "--split-gap-ms") {
            o.splitGapMs = static_cast<int>(Whole(value()));
        } else if (a == "--split-at") {
            o.splitAt = static_cast<int>(Whole(value()));
        } else if (a == "--garbage") {
            o.garbage = value();
        } else if (a == "--outband") {
            const std::string range = value();
            const auto colon = range.find(':');
            if (colon == std::string::npos) Usage("--outband takes LO:HI");
            o.outLo = std::atof(range.substr(0, colon).c_str());
            o.outHi = std::atof(range.substr(colon + 1).c_str());
        } else if (a == "--seed") {
            o.seed = static_cast<unsigned long long>(Whole(value()));
        } else if (a == "--duration-ms") {
            o.durationMs = Whole(value());
        } else if (a == "--log") {
            o.logPath = value();
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--many") {
            o.many = true;
        } else if (a == "--spin") {
            o.spin = true;
        } else {
            Usage(("unknown option " + a).c_str());
        }
    }
    double sum = 0;
    for (const auto& [k, p] : o.p) sum += p;
    // Beyond 1 the stacked draw would cut off the later kinds: drop 0.7 and delay 0.5 would leave
    // delay only 0.3.
    if (sum > 1) Usage("the fault probabilities add up to more than 1");
    return o;
}

}  // namespace

// quit() ends only a running exec(); the --spin loop calls processEvents itself and needs a flag
// of its own.
static bool g_quit = false;
static void Quit() {
    g_quit = true;  // for the busy loop of --spin
    QCoreApplication::quit();
}

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    // Thousands of connections at once (--many): a loop pass costs what is
    // ready, not every socket watched.
    try {
        // Qt takes a custom dispatcher only before the application object exists. If building it
        // throws, the run goes on with Qt's default one.
        QCoreApplication::setEventDispatcher(new tolvane::qt::EpollDispatcher);
    } catch (const std::exception& e) { std::fprintf(stderr, "devsim: %s\n", e.what()); }
    QCoreApplication app(argc, argv);

    // --quiet wins over --log; the null pointer it leaves makes Device::Log return at once.
    FILE* log = stderr;
    if (options.quiet) {
        log = nullptr;
    } else if (options.logPath == "-") {
        log = stdout;
    } else if (!options.logPath.empty()) {
        log = std::fopen(options.logPath.c_str(), "w");
        if (log == nullptr) Usage("cannot open the log file");
    }

    // Built after app and so destroyed before it, as its timers and sockets need the application.
    Device device(options, log);
    // The pipe must exist before the handlers are installed, or an early signal would be written
    // to descriptor -1.
    if (::pipe(g_signalPipe) != 0) return 1;
    QSocketNotifier notifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
        char sig = 0;
        // Reads one byte for each activation; further waiting bytes wake the notifier again.
        // Whatever is not SIGUSR1 ends the run.
        if (::read(g_signalPipe[0], &sig, 1) == 1 && sig == SIGUSR1) {
            device.StopFaults();
            return;
        }
        Quit();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    // Otherwise a write to a connection the peer has closed could end the process.
    signal(SIGPIPE, SIG_IGN);

    if (!device.Start()) return 1;
    if (options.durationMs >= 0) QTimer::singleShot(options.durationMs, [] { Quit(); });
    int rc = 0;
    // Without a wait flag processEvents returns at once when nothing is pending, which keeps the
    // loop busy. rc stays 0 on this path.
    if (options.spin) {
        while (!g_quit) QCoreApplication::processEvents(QEventLoop::AllEvents);
    } else {
        rc = QCoreApplication::exec();
    }
    // Printed before device is destroyed. Its destructor disconnects the handlers first, so no log
    // line follows the summary even with --log -.
    device.PrintSummary();
    return rc;
}
