// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A small HTTP server for the metrics and their pages, on libmicrohttpd: it
// serves IPv4 and IPv6 (a "[::]" address takes both), waits on its sockets
// with epoll on two threads of its own, closes a connection after a few
// seconds of silence or of sending one request, bounds the connections it
// holds and what each may send, and compresses a reply with gzip when the
// client asks for it. Paths are matched as sent, without decoding:
// "/metrics%00" is not "/metrics".
namespace tolvane {

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

// The answer to a request given later: called once, from any thread, at any
// time; calls after the first, and calls after the server has ended, do nothing.
using HttpAnswer = std::function<void(HttpResponse)>;

struct HttpRequest {
    std::string method;  // "GET", "HEAD", "POST", ...
    std::string path;    // as sent, without the query
    // The Origin header a browser sends with a page's request; empty when
    // none came (curl, a scraper).
    std::string origin;
    // Called by the handler, the request is answered later, through what it
    // returns, and the handler's own response is not sent. The request then
    // waits without holding any of the server's threads, which go on serving
    // other requests; one still waiting when the server ends is answered 503.
    // Empty where the request cannot wait.
    std::function<HttpAnswer()> later;
};

// "ADDR:PORT" or "[IPv6]:PORT", numeric ("localhost" is 127.0.0.1); a bare
// "PORT" or ":PORT" is 127.0.0.1. A malformed address raises a RuntimeError
// that quotes it.
struct HttpBind {
    std::string address;  // numeric, without brackets
    bool v6 = false;
    int port = 0;
};
HttpBind ParseHttpBind(const std::string& bind);

class HttpServer {
public:
    // Called on one of the server's threads for each request; it may be
    // called on several threads at once.
    using Handler = std::function<HttpResponse(const HttpRequest&)>;

    // Listens on bind (see ParseHttpBind; port 0 takes a free one) and
    // serves at once. What cannot be listened on raises a RuntimeError
    // "Metrics: cannot listen on ADDR:PORT: REASON".
    HttpServer(const std::string& bind, Handler handler);
    // Stops serving; no handler runs after it returns.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // "127.0.0.1:9464" or "[::1]:9464", with the port listened on.
    const std::string& Address() const;
    int Port() const;

    // A connection silent this long is closed, whatever its state.
    static constexpr int kIdleTimeoutS = 5;
    // A request's line, headers and body must be in within this long of the
    // connection's start (or of the answer before on the same connection),
    // however slowly they trickle in; the connection is closed otherwise.
    static constexpr int kRequestTimeoutS = 5;
    // The most connections held at once: a quarter of the descriptors the
    // process may open, from 64 to 4,096, so that clients never take those
    // the links need. Past it a new connection is closed at once.
    static int ConnectionLimit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The reply gzip-compressed (RFC 1952), for a client whose Accept-Encoding
// takes gzip.
std::string Gzip(const std::string& text);
// Whether an Accept-Encoding header value takes gzip ("gzip", "x-gzip" or
// "*", with a q-value other than 0).
bool AcceptsGzip(const std::string& acceptEncoding);

}  // namespace tolvane
