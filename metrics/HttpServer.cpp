// SPDX-License-Identifier: Apache-2.0
#include "metrics/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/RuntimeError.h"

namespace tolvane {

namespace {

[[noreturn]] void BadBind(const std::string& bind, const std::string& why) {
    throw RuntimeError("Metrics address \"" + bind + "\": " + why);
}

std::string HostPort(const HttpBind& b, int port) {
    const std::string p = std::to_string(port);
    return b.v6 ? "[" + b.address + "]:" + p : b.address + ":" + p;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The listening socket, made here so that a failure is told with the
// system's own reason. "[::]" takes IPv4 too; any other IPv6 address only itself.
int Listen(const HttpBind& b, const std::string& where) {
    const int s = socket(b.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw RuntimeError("Metrics: cannot listen on " + where + ": " + std::strerror(errno));
    const int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage storage{};
    socklen_t length;
    if (b.v6) {
        const int only = b.address == "::" ? 0 : 1;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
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
    if (::bind(s, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(s, 1024) != 0) {
        const int error = errno;
        close(s);
        throw RuntimeError("Metrics: cannot listen on " + where + ": " + std::strerror(error));
    }
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

int BoundPort(int s) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    getsockname(s, reinterpret_cast<sockaddr*>(&storage), &length);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// The path as sent: no percent-decoding, so that an encoded byte never
// makes one path look like another.
size_t KeepAsSent(void*, MHD_Connection*, char* uri) {
    return std::strlen(uri);
}

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A connection as the deadline sees it: since when it has been sending its
// request (from its start, or from the answer before), and whether that
// request is in and being answered.
struct Connection {
    int fd = -1;
    std::atomic<std::int64_t> sinceMs{0};
    std::atomic<bool> answering{false};
    bool cut = false;  // shut down by the deadline
};

// A request answered later: its connection is suspended until the answer
// comes, and then resumed, so that the server's threads serve others meanwhile.
struct Deferred {
    std::mutex mutex;
    MHD_Connection* connection = nullptr;
    std::optional<HttpResponse> answer;
    bool suspended = false;
    bool ended = false;  // the request is over: nothing is resumed any more
};

void Answer(Deferred& d, HttpResponse response) {
    std::lock_guard lock(d.mutex);
    if (d.answer || d.ended) return;
    d.answer = std::move(response);
    if (d.suspended) {
        d.suspended = false;
        MHD_resume_connection(d.connection);
    }
}

// A request's state between the server's calls: the body of a method that
// sends one is read and dropped, up to a bound; a request answered later
// keeps its answer's place.
struct Pending {
    std::size_t bodyBytes = 0;
    std::shared_ptr<Deferred> deferred;
};
constexpr std::size_t kMostBodyBytes = 64 * 1024;

}  // namespace

HttpBind ParseHttpBind(const std::string& bind) {
    HttpBind b;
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

bool AcceptsGzip(const std::string& acceptEncoding) {
    std::size_t from = 0;
    while (from <= acceptEncoding.size()) {
        std::size_t end = acceptEncoding.find(',', from);
        if (end == std::string::npos) end = acceptEncoding.size();
        const std::string item = acceptEncoding.substr(from, end - from);
        from = end + 1;
        const std::size_t semicolon = item.find(';');
        const std::string coding = Lower(Trimmed(item.substr(0, semicolon)));
        if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
        if (semicolon == std::string::npos) return true;
        const std::string parameter = Lower(Trimmed(item.substr(semicolon + 1)));
        if (parameter.rfind("q=", 0) != 0) return true;
        const std::string q = Trimmed(parameter.substr(2));
        if (q.find_first_not_of("0.") != std::string::npos) return true;  // some figure above 0
    }
    return false;
}

std::string Gzip(const std::string& text) {
    z_stream z{};
    // Level 1: a scrape of 10,000 links' text compresses in tens of ms,
    // still to a tenth of its size.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw RuntimeError("Metrics: gzip: cannot start");
    }
    std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw RuntimeError("Metrics: gzip: cannot compress");
    return out;
}

int HttpServer::ConnectionLimit() {
    rlimit limit{};
    rlim_t files = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) files = limit.rlim_cur;
    if (limit.rlim_cur == RLIM_INFINITY) files = 16384;
    return static_cast<int>(std::clamp<rlim_t>(files / 4, 64, 4096));
}

struct HttpServer::Impl {
    static Connection* Of(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    static void Notify(void* self, MHD_Connection* connection, void** context, MHD_ConnectionNotificationCode code) {
        auto* impl = static_cast<Impl*>(self);
        std::lock_guard lock(impl->connectionsMutex);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* c = new Connection;
            const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            c->fd = info ? info->connect_fd : -1;
            c->sinceMs = SteadyMs();
            impl->connections.insert(c);
            *context = c;
        } else if (auto* c = static_cast<Connection*>(*context)) {
            impl->connections.erase(c);
            delete c;
            *context = nullptr;
        }
    }

    static void Completed(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
        if (auto* pending = static_cast<Pending*>(*state); pending && pending->deferred) {
            {
                std::lock_guard lock(pending->deferred->mutex);
                pending->deferred->ended = true;
            }
            static_cast<Impl*>(self)->Forget(pending->deferred);
        }
        delete static_cast<Pending*>(*state);
        *state = nullptr;
        if (Connection* c = Of(connection)) {
            c->sinceMs = SteadyMs();  // the next request's time starts now
            c->answering = false;
        }
    }

    // Every connection still sending its request after kRequestTimeoutS is
    // shut down; the server then closes it as it would any that the client ended.
    void Deadline() {
        std::unique_lock lock(connectionsMutex);
        while (!stopping) {
            stop.wait_for(lock, std::chrono::milliseconds(250));
            const std::int64_t now = SteadyMs();
            for (Connection* c : connections) {
                if (c->cut || c->answering || now - c->sinceMs < kRequestTimeoutS * 1000) continue;
                shutdown(c->fd, SHUT_RDWR);
                c->cut = true;
            }
        }
    }

    static MHD_Result Access(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                             const char*, size_t* uploadSize, void** state) {
        auto* pending = static_cast<Pending*>(*state);
        if (!pending) {
            *state = new Pending;
            return MHD_YES;  // the headers are in; the body, if any, comes next
        }
        if (*uploadSize != 0) {
            // A body is read and dropped (no page takes one), up to a bound.
            pending->bodyBytes += *uploadSize;
            *uploadSize = 0;
            return pending->bodyBytes > kMostBodyBytes ? MHD_NO : MHD_YES;
        }
        auto* impl = static_cast<Impl*>(self);
        if (pending->deferred) {
            // Resumed: the answer has come.
            std::optional<HttpResponse> answer;
            {
                std::lock_guard lock(pending->deferred->mutex);
                answer = std::move(pending->deferred->answer);
                pending->deferred->ended = true;
            }
            return Send(connection, answer ? std::move(*answer) : Stopping());
        }
        if (Connection* c = Of(connection)) c->answering = true;
        HttpResponse answer;
        std::shared_ptr<Deferred> deferred;
        try {
            const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
            HttpRequest request{method, url, origin ? origin : "", [&] {
                                    deferred = std::make_shared<Deferred>();
                                    deferred->connection = connection;
                                    return HttpAnswer([d = deferred](HttpResponse r) { Answer(*d, std::move(r)); });
                                }};
            answer = impl->handler(request);
        } catch (const std::exception& e) {
            answer = HttpResponse{500, "text/plain; charset=utf-8", std::string(e.what()) + "\n", {}};
            if (deferred) Answer(*deferred, answer);
        }
        if (deferred) {
            std::lock_guard lock(deferred->mutex);
            if (!deferred->answer) {
                if (impl->Keep(deferred)) {
                    pending->deferred = deferred;
                    deferred->suspended = true;
                    MHD_suspend_connection(connection);
                    return MHD_YES;
                }
                deferred->answer = Stopping();  // the server is ending: nothing may wait
            }
            answer = std::move(*deferred->answer);  // answered already, inside the handler
            deferred->ended = true;
        }
        return Send(connection, std::move(answer));
    }

    static HttpResponse Stopping() {
        return HttpResponse{503, "text/plain; charset=utf-8", "The server is stopping.\n", {}};
    }

    // A request that waits for its answer is kept, so that the server's end
    // can answer it; false once the server is ending.
    bool Keep(const std::shared_ptr<Deferred>& d) {
        std::lock_guard lock(waitingMutex);
        if (ending) return false;
        waiting.insert(d);
        return true;
    }
    // A request answered later is over (its answer sent, or its connection gone).
    void Forget(const std::shared_ptr<Deferred>& d) {
        std::lock_guard lock(waitingMutex);
        waiting.erase(d);
        if (waiting.empty()) waitingDone.notify_all();
    }
    // Every request still waiting is answered 503 (and resumed), and none
    // waits from now on; the answers are given a moment to go out.
    void AnswerWaiting() {
        std::vector<std::shared_ptr<Deferred>> all;
        {
            std::lock_guard lock(waitingMutex);
            ending = true;
            all.assign(waiting.begin(), waiting.end());
        }
        for (const auto& d : all) Answer(*d, Stopping());
        std::unique_lock lock(waitingMutex);
        waitingDone.wait_for(lock, std::chrono::seconds(1), [&] { return waiting.empty(); });
    }

    static MHD_Result Send(MHD_Connection* connection, HttpResponse answer) {
        const char* encoding =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        const bool gzip = encoding && answer.body.size() > 512 && AcceptsGzip(encoding);
        auto* body = new std::string(gzip ? Gzip(answer.body) : std::move(answer.body));
        MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), [](void* text) { delete static_cast<std::string*>(text); }, body);
        if (!response) {
            delete body;
            return MHD_NO;
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.contentType.c_str());
        MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        if (gzip) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        for (const auto& [name, value] : answer.headers) {
            MHD_add_response_header(response, name.c_str(), value.c_str());
        }
        const MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
        MHD_destroy_response(response);
        return rc;
    }

    Handler handler;
    std::mutex waitingMutex;  // the requests waiting for their answers, and whether the server ends
    std::unordered_set<std::shared_ptr<Deferred>> waiting;
    std::condition_variable waitingDone;
    bool ending = false;
    std::mutex connectionsMutex;  // the connections, and the deadline's stop
    std::unordered_set<Connection*> connections;
    std::condition_variable stop;
    bool stopping = false;
    std::thread deadline;
    MHD_Daemon* daemon = nullptr;
    int socket = -1;
    std::string address;
    int port = 0;
};

HttpServer::HttpServer(const std::string& bind, Handler handler) : impl_(std::make_unique<Impl>()) {
    const HttpBind b = ParseHttpBind(bind);
    impl_->handler = std::move(handler);
    impl_->socket = Listen(b, HostPort(b, b.port));
    impl_->port = BoundPort(impl_->socket);
    impl_->address = HostPort(b, impl_->port);
    const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME |
                           (b.v6 ? MHD_USE_IPv6 : 0);
    impl_->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::Access, impl_.get(), MHD_OPTION_LISTEN_SOCKET, impl_->socket,
        // Two threads, each waiting on its own share of the connections: a
        // scrape that takes long to write leaves the other thread free.
        MHD_OPTION_THREAD_POOL_SIZE, 2u, MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(ConnectionLimit()),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kIdleTimeoutS),
        // A request's line and headers fit in what each connection holds
        // (32 KB, its reply's buffer included), or it is refused.
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024), MHD_OPTION_UNESCAPE_CALLBACK, &KeepAsSent,
        nullptr, MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, impl_.get(), MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::Notify, impl_.get(), MHD_OPTION_END);
    if (!impl_->daemon) {
        close(impl_->socket);
        throw RuntimeError("Metrics: cannot listen on " + impl_->address + ": the HTTP server could not start");
    }
    impl_->deadline = std::thread([impl = impl_.get()] { impl->Deadline(); });
}

HttpServer::~HttpServer() {
    // No request may be left suspended when the server stops.
    impl_->AnswerWaiting();
    // The server closes the listening socket it was given. It is not
    // quiesced first: with a pool of threads on epoll, quiescing aborted the
    // process once at a stop, and nothing needs the socket after it.
    MHD_stop_daemon(impl_->daemon);
    {
        std::lock_guard lock(impl_->connectionsMutex);
        impl_->stopping = true;
    }
    impl_->stop.notify_all();
    impl_->deadline.join();
}

const std::string& HttpServer::Address() const {
    return impl_->address;
}
int HttpServer::Port() const {
    return impl_->port;
}

}  // namespace tolvane
