// SPDX-License-Identifier: Apache-2.0
/* The plain C loop of many links, the floor of what a monitor of a fleet can
 * cost: one process, one epoll wait, a heap of due times, non-blocking
 * sockets. Each link connects, sends its request on an absolute schedule
 * (the n-th one n intervals after its start; a request whose time comes
 * while the reply before it is still awaited is skipped, as the monitor's is),
 * waits for the reply with the time-out, reads it, reads the clock and
 * writes the dated line (to /dev/null); a time-out closes the connection and
 * makes a new one. The links' schedules are spread over one interval.
 * Loopback only.
 *
 *   tolvane-cfleet PORT LINKS INTERVAL_MS SECONDS [TIMEOUT_MS]
 *
 * Prints one JSON line: requests sent, replies received, time-outs, and
 * connections made. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum State { kConnecting, kIdle, kAwaiting };

struct Link {
    int fd;
    enum State state;
    long long nextSend; /* the schedule's next due time */
    long long deadline; /* the reply's, while awaiting */
    int heapAt;         /* where the link's due time lies in the heap */
};

static struct Link* links;
static int* heap; /* link indexes, ordered by Due() */
static int heapSize;
static struct sockaddr_in to;
static int epfd;
static long long sent, replies, timeouts, connections;

static long long Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long Due(int i) {
    return links[i].state == kAwaiting ? links[i].deadline : links[i].nextSend;
}

static void Swap(int a, int b) {
    const int t = heap[a];
    heap[a] = heap[b];
    heap[b] = t;
    links[heap[a]].heapAt = a;
    links[heap[b]].heapAt = b;
}

static void Up(int at) {
    while (at > 0 && Due(heap[(at - 1) / 2]) > Due(heap[at])) {
        Swap(at, (at - 1) / 2);
        at = (at - 1) / 2;
    }
}

static void Down(int at) {
    for (;;) {
        int least = at;
        const int l = 2 * at + 1, r = l + 1;
        if (l < heapSize && Due(heap[l]) < Due(heap[least])) least = l;
        if (r < heapSize && Due(heap[r]) < Due(heap[least])) least = r;
        if (least == at) return;
        Swap(at, least);
        at = least;
    }
}

/* The link's due time changed. */
static void Moved(int i) {
    Up(links[i].heapAt);
    Down(links[i].heapAt);
}

static void Connect(int i) {
    struct Link* k = &links[i];
    k->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (k->fd < 0) {
        perror("tolvane-cfleet: socket");
        exit(1);
    }
    const int one = 1;
    setsockopt(k->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections;
    k->state = kConnecting;
    struct epoll_event e = {EPOLLOUT, {.u32 = (unsigned)i}};
    if (connect(k->fd, (const struct sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS) {
        perror("tolvane-cfleet: connect");
        exit(1);
    }
    epoll_ctl(epfd, EPOLL_CTL_ADD, k->fd, &e);
}

static void Reconnect(int i) {
    close(links[i].fd);
    Connect(i);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: tolvane-cfleet PORT LINKS INTERVAL_MS SECONDS [TIMEOUT_MS]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int n = atoi(argv[2]);
    const long long interval = (long long)(atof(argv[3]) * 1e6);
    const long long seconds = (long long)(atof(argv[4]) * 1e9);
    const long long timeout = (argc > 5 ? atoll(argv[5]) : 5000) * 1000000LL;
    if (port <= 0 || port > 65535 || n <= 0 || interval <= 0) {
        fprintf(stderr, "tolvane-cfleet: a port of 1..65535, links and an interval above 0 are needed\n");
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    links = calloc((size_t)n, sizeof *links);
    heap = calloc((size_t)n, sizeof *heap);
    const long long start = Now(), end = start + seconds;
    for (int i = 0; i < n; ++i) {
        links[i].nextSend = start + interval + interval * i / n;
        links[i].heapAt = heapSize;
        heap[heapSize++] = i;
        Up(links[i].heapAt);
        Connect(i);
    }

    static const char request[] = "19256";
    char reply[65536], line[66000];
    struct epoll_event events[256];
    for (;;) {
        long long now = Now();
        if (now >= end) break;
        /* Everything due by now: sends on the schedule, replies overdue. */
        while (heapSize > 0 && Due(heap[0]) <= now) {
            const int i = heap[0];
            struct Link* k = &links[i];
            if (k->state == kAwaiting) {
                ++timeouts;
                k->state = kIdle;
                Reconnect(i);
            } else if (k->state == kIdle) {
                if (send(k->fd, request, sizeof request - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof request - 1)) {
                    ++sent;
                    k->state = kAwaiting;
                    k->deadline = now + timeout;
                }
            }
            /* The schedule goes on; a tick already past is skipped, as a timer would. */
            if (k->nextSend <= now) {
                k->nextSend += interval;
                while (k->nextSend <= now) k->nextSend += interval;
            }
            Moved(i);
        }
        long long wait = heapSize > 0 ? Due(heap[0]) - now : end - now;
        if (wait > end - now) wait = end - now;
        const int ms = (int)((wait + 999999) / 1000000);
        const int got = epoll_wait(epfd, events, 256, ms);
        for (int e = 0; e < got; ++e) {
            const int i = (int)events[e].data.u32;
            struct Link* k = &links[i];
            if (k->state == kConnecting) {
                int error = 0;
                socklen_t len = sizeof error;
                getsockopt(k->fd, SOL_SOCKET, SO_ERROR, &error, &len);
                if (error != 0) {
                    Reconnect(i);
                    continue;
                }
                struct epoll_event in = {EPOLLIN, {.u32 = (unsigned)i}};
                epoll_ctl(epfd, EPOLL_CTL_MOD, k->fd, &in);
                k->state = kIdle;
                continue;
            }
            const ssize_t got = recv(k->fd, reply, sizeof reply, 0);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                k->state = kIdle;
                Reconnect(i);
                Moved(i);
                continue;
            }
            if (k->state != kAwaiting) continue;
            ++replies;
            k->state = kIdle;
            const long long at = Now();
            while (k->nextSend <= at) k->nextSend += interval;
            Moved(i);
            struct timespec wall;
            clock_gettime(CLOCK_REALTIME, &wall);
            struct tm local;
            localtime_r(&wall.tv_sec, &local);
            int len = (int)strftime(line, 64, "%d/%m/%Y %H:%M:%S ==>", &local);
            memcpy(line + len, reply, (size_t)got);
            len += (int)got;
            if (write(out, line, (size_t)len) < 0) return 1;
        }
    }
    printf("{\"sent\":%lld,\"replies\":%lld,\"timeouts\":%lld,\"connections\":%lld}\n", sent, replies, timeouts,
           connections);
    return 0;
}
