/* The plain C poll loop, the floor of what a monitor of one link can cost:
 * one connection, a request on an absolute schedule, a wait for the reply
 * with the time-out, the reply read, the clock read and the dated line
 * written (to /dev/null). No reconnect, no lists, no window. Loopback only.
 *
 *   tolvane-cloop PORT INTERVAL_MS SECONDS [TIMEOUT_MS]
 *
 * Prints one JSON line: requests sent, replies received, time-outs. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long Ns(const struct timespec* t) { return (long long)t->tv_sec * 1000000000LL + t->tv_nsec; }

static struct timespec Ts(long long ns) {
    struct timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return t;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: tolvane-cloop PORT INTERVAL_MS SECONDS [TIMEOUT_MS]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const long long interval = (long long)(atof(argv[2]) * 1e6);
    const long long seconds = (long long)(atof(argv[3]) * 1e9);
    const int timeoutMs = argc > 4 ? atoi(argv[4]) : 5000;
    if (port <= 0 || port > 65535 || interval <= 0) {
        fprintf(stderr, "tolvane-cloop: a port of 1..65535 and an interval above 0 are needed\n");
        return 2;
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (struct sockaddr*)&to, sizeof to) != 0) {
        perror("tolvane-cloop: connect");
        return 1;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);

    static const char request[] = "19256";
    char reply[65536], line[66000];
    long long sent = 0, replies = 0, timeouts = 0;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long end = Ns(&t) + seconds;
    long long due = Ns(&t) + interval;
    while (due < end) {
        const struct timespec at = Ts(due);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {
        }
        if (send(s, request, sizeof request - 1, MSG_NOSIGNAL) < 0) break;
        ++sent;
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) == 1) {
            const ssize_t n = recv(s, reply, sizeof reply, 0);
            if (n <= 0) break;
            ++replies;
            struct timespec wall;
            clock_gettime(CLOCK_REALTIME, &wall);
            struct tm local;
            localtime_r(&wall.tv_sec, &local);
            int len = (int)strftime(line, 64, "%d/%m/%Y %H:%M:%S ==>", &local);
            memcpy(line + len, reply, (size_t)n);
            len += (int)n;
            if (write(out, line, (size_t)len) < 0) break;
        } else {
            ++timeouts;
        }
        due += interval;
        /* A tick already past is skipped, as a timer would. */
        clock_gettime(CLOCK_MONOTONIC, &t);
        while (due < Ns(&t)) due += interval;
    }
    close(s);
    close(out);
    printf("{\"sent\":%lld,\"replies\":%lld,\"timeouts\":%lld}\n", sent, replies, timeouts);
    return 0;
}
