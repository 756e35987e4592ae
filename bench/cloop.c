// SPDX-License-Identifier: Apache-2.0
/* The plain C poll loop, the floor of what a monitor of one link can cost:
 * one connection, a request on an absolute schedule, a wait for the reply
 * with the time-out, the reply read, the clock read and the dated line
 * written (to /dev/null). No lists, no window. Loopback only. With
 * "reconnect", a time-out closes the connection and makes a new one at
 * once, before the next request: the floor of a time-out's reconnect. Its
 * wait for the reply ends on a timer set to the time-out's due time (poll's
 * own time-out is let run late by a thousandth of itself, 5 ms of 5 s).
 *
 *   tolvane-cloop PORT INTERVAL_MS SECONDS [TIMEOUT_MS [reconnect]]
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
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

static long long Ns(const struct timespec* t) {
    return (long long)t->tv_sec * 1000000000LL + t->tv_nsec;
}

static struct timespec Ts(long long ns) {
    struct timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return t;
}

static int Connect(const struct sockaddr_in* to) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || connect(s, (const struct sockaddr*)to, sizeof *to) != 0) {
        perror("tolvane-cloop: connect");
        if (s >= 0) close(s);
        return -1;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: tolvane-cloop PORT INTERVAL_MS SECONDS [TIMEOUT_MS [reconnect]]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const long long interval = (long long)(atof(argv[2]) * 1e6);
    const long long seconds = (long long)(atof(argv[3]) * 1e9);
    const int timeoutMs = argc > 4 ? atoi(argv[4]) : 5000;
    const int reconnect = argc > 5 && strcmp(argv[5], "reconnect") == 0;
    if (port <= 0 || port > 65535 || interval <= 0) {
        fprintf(stderr, "tolvane-cloop: a port of 1..65535 and an interval above 0 are needed\n");
        return 2;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = Connect(&to);
    if (s < 0) return 1;
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int timer = reconnect ? timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) : -1;
    if (reconnect && timer < 0) {
        perror("tolvane-cloop: timerfd_create");
        return 1;
    }

    static const char request[] = "19256";
    char reply[65536], line[66000];
    long long sent = 0, replies = 0, timeouts = 0;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    const long long end = Ns(&t) + seconds;
    long long due = Ns(&t) + interval;
    while (due < end) {
        const struct timespec at = Ts(due);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL) != 0) {}
        if (send(s, request, sizeof request - 1, MSG_NOSIGNAL) < 0) break;
        ++sent;
        struct pollfd p[2] = {{s, POLLIN, 0}, {timer, POLLIN, 0}};
        int ready;
        if (reconnect) {
            clock_gettime(CLOCK_MONOTONIC, &t);
            const struct itimerspec wait = {{0, 0}, Ts(Ns(&t) + timeoutMs * 1000000LL)};
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &wait, NULL);
            ready = poll(p, 2, -1) > 0 && (p[0].revents & POLLIN);
        } else {
            ready = poll(p, 1, timeoutMs) == 1;
        }
        if (ready) {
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
            if (reconnect) {
                close(s);
                s = Connect(&to);
                if (s < 0) return 1;
            }
        }
        due += interval;
        /* A tick already past is skipped, as a timer would. */
        clock_gettime(CLOCK_MONOTONIC, &t);
        while (due < Ns(&t)) due += interval;
    }
    close(s);
    close(out);
    if (timer >= 0) close(timer);
    printf("{\"sent\":%lld,\"replies\":%lld,\"timeouts\":%lld}\n", sent, replies, timeouts);
    return 0;
}
