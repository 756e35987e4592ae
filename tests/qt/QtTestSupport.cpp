// SPDX-License-Identifier: Apache-2.0
#include "QtTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <QDir>
#include <QFile>
#include <QTimer>
#include <cerrno>
#include <random>

namespace testsupport {

// Gives the tests loopback TCP peers that misbehave in chosen ways, with small helpers for memory,
// child processes and descriptors. A peer opens its listening socket in its constructor, so its
// port is known and a client can connect before anything accepts. The flooding, storm and chatty
// peers then serve on a thread that ends at a deadline or once stop_ is set; their destructors set
// the flag, join, and only then close the listening socket the thread uses. The other listeners
// have no thread and rely on the kernel completing connections from the backlog.
long RssKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    // For "VmRSS:    5120 kB", mid(6) drops the label, trimming leaves "5120 kB", and the first
    // word gives 5120.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

void EndsWithTheTest(QProcess& process) {
    // Taken before the fork: a child whose parent has died is given another parent, so its
    // getppid() no longer matches.
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec, so it has to be set before start() and keeps to
    // plain system calls.
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test may have ended between the fork and the line above.
        if (::getppid() != parent) ::_exit(127);
    });
}

QStringList Lines(const tolvane::qt::LogView* list) {
    QStringList lines;
    for (int i = 0; i < list->Count(); ++i) lines << list->Line(i);
    return lines;
}

void ResetConnection(QTcpSocket* s) {
    // Linger 0 makes the close a reset (RST) instead of a FIN.
    const int fd = static_cast<int>(s->socketDescriptor());
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // Closes at once, dropping unsent data. The option must already be set, as the descriptor is
    // gone afterwards.
    s->abort();
}

quint16 FreePortBelowEphemeralRange() {
    // Below the kernel's range of local ports, so that a client connecting
    // there while nothing listens can never be connected to itself.
    static std::mt19937 rng(static_cast<unsigned>(::getpid()));
    // Both ends are included; Linux's default local range begins at 32768.
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(pick(rng)));
        // The bind is the probe: it fails on a port in use. The socket is closed again either way,
        // so the port returned is not reserved for the caller.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return ntohs(a.sin_port);
    }
    // 0 means that none of the 200 ports tried could be bound.
    return 0;
}

quint16 RefusingPort() {
    return FreePortBelowEphemeralRange();
}

// A socket listening on 127.0.0.1 at a port the kernel picks.
int ListenOnLoopback(int backlog, quint16& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks bind for a free one; getsockname below writes the chosen port
    // back into this structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The first connection to the listener, within 5 s; -1 when none came.
int AcceptOne(int listenFd) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::accept(listenFd, nullptr, nullptr);
}

FloodingDevice::FloodingDevice(int forMs) {
    listenFd_ = ListenOnLoopback(1, port_);
    thread_ = std::thread([this, forMs] {
        // This wait does not look at stop_, so destroying a device nobody connected to can take up
        // to the 5 s.
        const int fd = AcceptOne(listenFd_);
        if (fd < 0) return;
        // A send blocked by a full link returns after 100 ms with EAGAIN, which lets the loop look
        // at stop_ and the deadline again.
        timeval tv{0, 100 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const std::string block(64 * 1024, '7');
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            // Without MSG_NOSIGNAL, a client that has closed would end the whole test with
            // SIGPIPE; this way send fails and the loop breaks.
            const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n > 0) sent_ += n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
        }
        ::close(fd);
    });
}

FloodingDevice::~FloodingDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

StormDevice::StormDevice(Mode mode, int forMs) {
    listenFd_ = ListenOnLoopback(64, port_);
    thread_ = std::thread([this, mode, forMs] {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(forMs);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            pollfd p{listenFd_, POLLIN, 0};
            // The short wait bounds how long Stop() is held up when no client comes.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            acceptedMs_.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
            if (mode == Mode::Reset) {
                linger lg{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            ::close(fd);
        }
    });
}

// The join must come before the return: acceptedMs_ is a plain vector the thread appends to until
// it ends. A second call, as from the destructor, finds nothing to join.
const std::vector<long long>& StormDevice::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return acceptedMs_;
}

StormDevice::~StormDevice() {
    Stop();
    ::close(listenFd_);
}

DeafDevice::DeafDevice() {
    listenFd_ = ListenOnLoopback(4, port_);
}

DeafDevice::~DeafDevice() {
    ::close(listenFd_);
}

StalledReader::StalledReader(int receiveBufferBytes) {
    // Built here rather than by ListenOnLoopback, because the buffer size has to be set before
    // listen.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

StalledReader::~StalledReader() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listenFd_);
}

bool StalledReader::Accept() {
    fd_ = AcceptOne(listenFd_);
    return fd_ >= 0;
}

// Linux doubles the size it is asked for, so a request of 4096 reads back as 8192.
int StalledReader::ReceiveBuffer() const {
    int size = 0;
    socklen_t len = sizeof size;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &len);
    return size;
}

long long StalledReader::Unread() const {
    int unread = 0;
    ::ioctl(fd_, FIONREAD, &unread);
    return unread;
}

QByteArray StalledReader::Read() {
    QByteArray got;
    char buffer[64 * 1024];
    // At most 64 reads of 64 KiB, 4 MiB in all, so a peer that keeps sending cannot hold the test
    // here. No data yet, an error and a closed connection all end the loop alike.
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buffer, n);
    }
    return got;
}

void StalledReader::Reset() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which may by then belong to another
    // descriptor.
    fd_ = -1;
}

int DescriptorOfLocalPort(quint16 port) {
    // Sockets are listed only with QDir::System.
    for (const QString& name : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        bool number = false;
        const int fd = name.toInt(&number);
        struct stat st {};
        // The listing's own descriptor may be closed by now, in which case fstat fails and the
        // entry is passed over.
        if (!number || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET)
            continue;
        // A listening socket has no peer, so this leaves out a listener on the same port as its
        // accepted connection.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
        if (ntohs(local.sin_port) == port && local.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) return fd;
    }
    return -1;
}

ChattyDeafDevice::ChattyDeafDevice(int forMs) {
    listenFd_ = ListenOnLoopback(1, port_);
    thread_ = std::thread([this, forMs] {
        const int fd = AcceptOne(listenFd_);
        if (fd < 0) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(forMs);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            // When the client does not keep up, the send fails with EAGAIN and that line is
            // dropped; the loop goes on and still sees stop_.
            if (::send(fd, "1\r\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
            ::usleep(1000);
        }
        ::close(fd);
    });
}

ChattyDeafDevice::~ChattyDeafDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

HangingListener::HangingListener() {
    // Linux queues one connection more than the backlog, so with 0 a single filler fills the queue
    // and four leave a margin.
    listenFd_ = ListenOnLoopback(0, port_);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    // Fill the accept queue with connections nobody accepts; later SYNs are dropped.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, since a connect that finds the queue full would otherwise hang the
        // constructor.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers_.push_back(fd);
    }
    ::usleep(100 * 1000);
}

HangingListener::~HangingListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listenFd_);
}

}  // namespace testsupport
