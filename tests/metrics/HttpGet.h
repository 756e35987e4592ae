// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

// A plain HTTP GET over a loopback socket, as a scraper makes it: one request
// on a new connection, read to its end. Bounded: the connection gives up
// after `timeoutMs` without data. The host is a numeric IPv4 or IPv6 address.
namespace tolvane::test {

struct HttpReply {
    int status = 0;  // 0 when no reply could be had
    std::string headers;
    std::string body;
    std::string error;
};

// A loopback client socket to the port, connected, its sends and receives
// bounded by timeoutMs where that is given; -1 when it cannot be.
inline int Connect(int port, const char* host = "127.0.0.1", int timeoutMs = 0) {
    const bool v6 = std::string(host).find(':') != std::string::npos;
    const int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (timeoutMs > 0) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, host, &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, host, &a->sin_addr);
        length = sizeof *a;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Any request: its method, path and further header lines ("Name: value\r\n" each).
inline HttpReply HttpRequest(int port, const std::string& method, const std::string& path,
                             const std::string& headers = {}, int timeoutMs = 5000, const char* host = "127.0.0.1") {
    HttpReply r;
    const bool v6 = std::string(host).find(':') != std::string::npos;
    const int s = Connect(port, host, timeoutMs);
    if (s < 0) {
        r.error = "connect";
        return r;
    }
    const std::string hostHeader = v6 ? "[" + std::string(host) + "]" : std::string(host);
    const std::string request =
        method + " " + path + " HTTP/1.0\r\nHost: " + hostHeader + "\r\nConnection: close\r\n" + headers + "\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        r.error = "send";
        close(s);
        return r;
    }
    std::string all(std::size_t{1} << 16, '\0');
    std::size_t used = 0;
    for (;;) {
        if (all.size() - used < (std::size_t{1} << 15)) all.resize(all.size() * 2);
        const ssize_t n = recv(s, all.data() + used, all.size() - used, 0);
        if (n == 0) break;
        if (n < 0) {
            r.error = "recv";
            close(s);
            return r;
        }
        used += static_cast<std::size_t>(n);
    }
    all.resize(used);
    close(s);
    const std::size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) {
        r.error = "not an HTTP reply";
        return r;
    }
    r.status = std::atoi(all.c_str() + all.find(' ') + 1);
    r.headers = all.substr(0, end);
    all.erase(0, end + 4);
    r.body = std::move(all);
    return r;
}

inline HttpReply HttpGet(int port, const std::string& path, int timeoutMs = 5000, const char* host = "127.0.0.1") {
    return HttpRequest(port, "GET", path, {}, timeoutMs, host);
}

// A header's value in a reply's headers ("" when it has none); the name is
// matched without regard to case.
inline std::string Header(const HttpReply& r, const std::string& name) {
    std::size_t from = 0;
    while (from < r.headers.size()) {
        std::size_t end = r.headers.find("\r\n", from);
        if (end == std::string::npos) end = r.headers.size();
        const std::string line = r.headers.substr(from, end - from);
        from = end + 2;
        const std::size_t colon = line.find(':');
        if (colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) same = same && std::tolower(line[i]) == std::tolower(name[i]);
        if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return {};
}

}  // namespace tolvane::test
