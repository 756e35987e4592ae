// SPDX-License-Identifier: Apache-2.0
/* The plain C loop of many links, the floor of what a monitor of a fleet can
 * cost: one process, one epoll wait, a heap of due times, non-blocking
 * sockets. Each link connects, sends its request on an absolute schedule
 * (the n-th one n intervals after its start; a request whose time comes
 * while the reply before it is still awaited is skipped, as the monitor's is),
 * arms the reply's time-out with the send and disarms it with the reply,
 * reads the reply, reads the clock and writes the dated line (to /dev/null);
 * a time-out closes the connection and makes a new one. These are the
 * monitor's own timers for a connected link: the send tick and the receive
 * time-out. The links' schedules are spread over one interval. The wait
 * ends at the earliest due time to the nanosecond (epoll_pwait2), with the
 * thread's timer slack at its least, as the monitor's timers have it.
 * Loopback only.
 *
 *   tolvane-cfleet PORT[,PORT...] LINKS INTERVAL_MS SECONDS [TIMEOUT_MS]
 *
 * With several ports the links are dealt among them in turn. SIGTERM ends the
 * run as its end would. SIGUSR1 starts keeping each reply's round trip (send
 * to the reply read), SIGUSR2 stops it. Prints one JSON line: requests sent,
 * replies received, time-outs, connections made, and the round trips kept
 * (their count, p50 and p99 in microseconds). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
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
    long long sentAt;   /* when the awaited request went */
    int heapAt;         /* where the link's due time lies in the heap */
    int port;           /* which of the ports */
};

static struct Link* links;
static int* heap; /* link indexes, ordered by Due() */
static int heapSize;
static struct sockaddr_in to[64];
static int ports;
static volatile sig_atomic_t keeping, stopping;
static long long* trips; /* round trips kept, in ns */
static long long tripsKept, tripsRoom;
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
    if (connect(k->fd, (const struct sockaddr*)&to[k->port], sizeof to[k->port]) != 0 && errno != EINPROGRESS) {
        perror("tolvane-cfleet: connect");
        exit(1);
    }
    epoll_ctl(epfd, EPOLL_CTL_ADD, k->fd, &e);
}

static void Keep(int sig) {
    if (sig == SIGTERM) stopping = 1;
    else keeping = sig == SIGUSR1;
}

static int Earlier(const void* a, const void* b) {
    const long long x = *(const long long*)a, y = *(const long long*)b;
    return x < y ? -1 : x > y;
}

static long long Percentile(double q) {
    if (tripsKept == 0) return -1;
    long long at = (long long)(q * (double)(tripsKept - 1) + 0.5);
    return trips[at] / 1000;
}

static void Reconnect(int i) {
    close(links[i].fd);
    Connect(i);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: tolvane-cfleet PORT[,PORT...] LINKS INTERVAL_MS SECONDS [TIMEOUT_MS]\n");
        return 2;
    }
    int port = 0;
    for (const char* p = argv[1]; *p && ports < 64; ++ports) {
        port = atoi(p);
        if (port <= 0 || port > 65535) break;
        memset(&to[ports], 0, sizeof to[ports]);
        to[ports].sin_family = AF_INET;
        to[ports].sin_port = htons((unsigned short)port);
        to[ports].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    const int n = atoi(argv[2]);
    const long long interval = (long long)(atof(argv[3]) * 1e6);
    const long long seconds = (long long)(atof(argv[4]) * 1e9);
    const long long timeout = (argc > 5 ? atoll(argv[5]) : 5000) * 1000000LL;
    if (ports == 0 || port <= 0 || port > 65535 || n <= 0 || interval <= 0) {
        fprintf(stderr, "tolvane-cfleet: a port of 1..65535, links and an interval above 0 are needed\n");
        return 2;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct sigaction keep;
    memset(&keep, 0, sizeof keep);
    keep.sa_handler = Keep;
    sigaction(SIGUSR1, &keep, NULL);
    sigaction(SIGUSR2, &keep, NULL);
    sigaction(SIGTERM, &keep, NULL);
    tripsRoom = (long long)n * (seconds / interval + 1);
    if (tripsRoom > 50000000LL) tripsRoom = 50000000LL;
    trips = malloc((size_t)tripsRoom * sizeof *trips);
    epfd = epoll_create1(EPOLL_CLOEXEC);
    const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    links = calloc((size_t)n, sizeof *links);
    heap = calloc((size_t)n, sizeof *heap);
    const long long start = Now(), end = start + seconds;
    for (int i = 0; i < n; ++i) {
        links[i].nextSend = start + interval + interval * i / n;
        links[i].port = i % ports;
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
        if (now >= end || stopping) break;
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
                    k->sentAt = now;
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
        if (wait < 0) wait = 0;
        const struct timespec until = {(time_t)(wait / 1000000000LL), (long)(wait % 1000000000LL)};
        const int got = epoll_pwait2(epfd, events, 256, &until, NULL);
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
            if (keeping && tripsKept < tripsRoom) trips[tripsKept++] = at - k->sentAt;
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
    qsort(trips, (size_t)tripsKept, sizeof *trips, Earlier);
    printf(
        "{\"sent\":%lld,\"replies\":%lld,\"timeouts\":%lld,\"connections\":%lld,\"trips\":%lld,"
        "\"trip_p50_us\":%lld,\"trip_p99_us\":%lld}\n",
        sent, replies, timeouts, connections, tripsKept, Percentile(0.5), Percentile(0.99));
    return 0;
}
