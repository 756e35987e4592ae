// SPDX-License-Identifier: Apache-2.0
#include "platform/qt/QtTcpClient.h"

#include <QMetaObject>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/RuntimeError.h"
#include "platform/qt/Dispatch.h"

namespace tolvane::qt {
namespace {

constexpr const char* kWrongState = "Wrong protocol or connection state for the requested transaction or request";
constexpr const char* kOutOfBufferSpace = "Out of buffer space";

// The room the first recv of a connection gets: a link's replies are small,
// and only a link that fills it grows it, up to kReadPieceBytes.
constexpr std::size_t kFirstReadBytes = 4096;

// The numbers the Winsock Error list gives the failures a link meets.
Integer ErrnoNumber(int error) {
    switch (error) {
        case ECONNREFUSED: return 10061;
        case ETIMEDOUT: return 10060;
        case ENETUNREACH: return 10051;
        case EHOSTUNREACH: return 10065;
        case ECONNRESET: return 10054;
        case ECONNABORTED: return 10053;
        case EADDRNOTAVAIL: return 10049;
        case EADDRINUSE: return 10048;
        case EAFNOSUPPORT: return 10047;
        case EACCES:
        case EPERM: return 10013;
        case ENOBUFS:
        case ENOMEM:
        case EMFILE:
        case ENFILE: return 10055;
        default: return 10053;
    }
}

// A failure of a non-blocking call that only says "not now".
bool NotNow(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Now on the monotonic clock, in µs, the clock SentAtUs and ReceivedAtUs are read on.
std::int64_t MonotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// Milliseconds still to wait until ms have passed on the timer, rounded up.
int MsLeft(const QElapsedTimer& since, int ms) {
    const qint64 left = qint64{ms} * 1'000'000 - since.nsecsElapsed();
    return left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0;
}

// The clients alive, by their id, on the thread that runs them: a lookup's
// answer, which comes from another thread, finds its client here or finds it
// gone. Ids are never used twice.
std::unordered_map<std::uint64_t, QtTcpClient*>& Alive() {
    static std::unordered_map<std::uint64_t, QtTcpClient*> alive;
    return alive;
}
std::uint64_t nextId = 1;

// What a lookup's answer is posted to: made once, on the first lookup, on
// the thread that runs the clients, and never deleted, so that an answer
// that comes while the program ends has an object to be posted to.
QObject& Answers() {
    static QObject* answers = new QObject;
    return *answers;
}

}  // namespace

QtTcpClient::QtTcpClient()
    : attemptNotifier_(new QSocketNotifier(QSocketNotifier::Write, &context_)),
      readNotifier_(new QSocketNotifier(QSocketNotifier::Read, &context_)),
      writeNotifier_(new QSocketNotifier(QSocketNotifier::Write, &context_)) {
    for (QSocketNotifier* n : {attemptNotifier_, readNotifier_, writeNotifier_}) n->setEnabled(false);
    QObject::connect(attemptNotifier_, &QSocketNotifier::activated, &context_, [this] { AttemptWritable(); });
    QObject::connect(readNotifier_, &QSocketNotifier::activated, &context_, [this] { Readable(); });
    QObject::connect(writeNotifier_, &QSocketNotifier::activated, &context_, [this] { Flush(); });
    id_ = nextId++;
    Alive().emplace(id_, this);
}

QtTcpClient::~QtTcpClient() {
    Alive().erase(id_);
    ++generation_;
    DropAttempt();
    DropConnection();
}

void QtTcpClient::RemotePort(Long port) {
    if (port < 1 || port > 65535) throw RuntimeError(kInvalidPropertyValue);
    port_ = port;
}

void QtTcpClient::Later(int delayMs, std::function<void()> event) {
    const std::uint64_t generation = generation_;
    ++queued_;
    // A precise timer: a coarse one may fire early, and the pacing is a lower bound.
    QTimer::singleShot(std::max(0, delayMs), Qt::PreciseTimer, &context_, [this, generation, event = std::move(event)] {
        --queued_;
        if (generation == generation_) event();
    });
}

void QtTcpClient::Connect() {
    if (state_ != sckClosed) throw RuntimeError(kWrongState);
    if (port_ < 1) throw RuntimeError(kInvalidPropertyValue);
    Reset(sckConnecting);
    sinceConnect_.start();
    sentAtUs_ = -1;
    receivedAtUs_ = -1;

    std::string why;
    if (std::vector<Address> literal = Lookup(host_, true, why); !literal.empty()) {
        Resolved(std::move(literal), {});
        return;
    }
    state_ = sckResolvingHost;
    Answers();  // made here, on the clients' thread
    QThreadPool::globalInstance()->start([id = id_, generation = generation_, host = host_] {
        std::string lookupError;
        std::vector<Address> found = Lookup(host, false, lookupError);
        QMetaObject::invokeMethod(
            &Answers(),
            [id, generation, found = std::move(found), lookupError = std::move(lookupError)]() mutable {
                const auto client = Alive().find(id);
                if (client == Alive().end() || generation != client->second->generation_) return;
                client->second->Resolved(std::move(found), lookupError);
            },
            Qt::QueuedConnection);
    });
}

std::vector<QtTcpClient::Address> QtTcpClient::Lookup(const std::string& host, bool numericOnly, std::string& why) {
    why.clear();
    if (host.empty()) {
        why = "No host name given";
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Addresses of the families this host has addresses of; names in any
    // script, as the resolver converts them.
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : AI_ADDRCONFIG | AI_IDN;
    // An address is read with the blanks around it left out, as it is typed.
    std::string name = host;
    if (numericOnly) {
        const auto first = name.find_first_not_of(" \t\r\n");
        name = first == std::string::npos ? std::string()
                                          : name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
    }
    addrinfo* found = nullptr;
    int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result == EAI_BADFLAGS && !numericOnly) {
        hints.ai_flags = 0;
        result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    }
    if (result != 0) {
        if (!numericOnly) {
            why = result == EAI_NONAME || result == EAI_FAIL || result == EAI_NODATA ? "Host not found"
                                                                                     : ::gai_strerror(result);
        }
        return {};
    }
    std::vector<Address> addresses;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.socket, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        const bool seen = std::any_of(addresses.begin(), addresses.end(), [&](const Address& b) {
            return b.length == address.length && std::memcmp(&b.socket, &address.socket, address.length) == 0;
        });
        if (!seen) addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (addresses.empty() && !numericOnly) why = "Host not found";
    return addresses;
}

void QtTcpClient::Resolved(std::vector<Address> addresses, const std::string& lookupError) {
    if (addresses.empty()) {
        Failed(11001, lookupError.empty() ? std::string("Host not found") : lookupError);
        return;
    }
    state_ = sckConnecting;
    addresses_.assign(addresses.begin(), addresses.end());
    NextAddress();
}

void QtTcpClient::NextAddress() {
    if (addresses_.empty()) {
        Failed(ErrnoNumber(lastAttemptError_), std::strerror(lastAttemptError_));
        return;
    }
    // From the start of the attempt before, not from Connect: a reconnect
    // after a connection that lived longer than the pacing starts at once.
    if (sinceAttempt_.isValid()) {
        if (const int wait = MsLeft(sinceAttempt_, kAttemptPacingMs); wait > 0) {
            Later(wait, [this] { NextAddress(); });
            return;
        }
    }
    const Address next = addresses_.front();
    addresses_.pop_front();
    Attempt(next);
}

void QtTcpClient::Attempt(const Address& address) {
    sinceAttempt_.start();
    ++attempts_;
    sockaddr_storage sa = address.socket;
    const socklen_t length = address.length;
    const auto port = htons(static_cast<std::uint16_t>(port_));
    if (sa.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&sa)->sin_port = port;
    else reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = port;
    const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        AttemptFailed(errno);
        return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), length) == 0) {
        Established(fd);
        return;
    }
    if (errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        AttemptFailed(error);
        return;
    }
    attemptFd_ = fd;
    attemptNotifier_->setSocket(fd);
    attemptNotifier_->setEnabled(true);
}

void QtTcpClient::AttemptWritable() {
    const int fd = attemptFd_;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    attemptNotifier_->setEnabled(false);
    attemptFd_ = -1;
    if (error == 0) {
        Established(fd);
        return;
    }
    ::close(fd);
    AttemptFailed(error);
}

void QtTcpClient::AttemptFailed(int error) {
    lastAttemptError_ = error;
    NextAddress();
}

void QtTcpClient::Established(int fd) {
    addresses_.clear();
    established_ = true;
    fd_ = fd;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET) localPort_ = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        if (local.ss_family == AF_INET6) localPort_ = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    // A request goes out when it is sent, not when the last one is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The Connect event comes first; whatever the connection meets later follows it.
    Later(0, [this] {
        if (state_ != sckConnecting) return;
        state_ = sckConnected;
        Dispatch(connect_);
    });

    readWant_ = kFirstReadBytes;
    readNotifier_->setSocket(fd);
    readNotifier_->setEnabled(true);
    writeNotifier_->setSocket(fd);  // enabled only once a request waits in the backlog
}

void QtTcpClient::InboxRoom(std::size_t bytes) {
    if (inboxCapacity_ - inboxSize_ >= bytes) return;
    const std::size_t capacity = std::max(inboxSize_ + bytes, inboxCapacity_ * 2);
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);
    if (inboxSize_ > 0) std::memcpy(grown.get(), inbox_.get(), inboxSize_);
    inbox_ = std::move(grown);
    inboxCapacity_ = capacity;
}

void QtTcpClient::Readable() {
    // One recv a pass, at most a piece, straight into the inbox.
    InboxRoom(readWant_);
    const std::size_t room = std::min(inboxCapacity_ - inboxSize_, kReadPieceBytes);
    const ssize_t n = ::recv(fd_, inbox_.get() + inboxSize_, room, MSG_DONTWAIT);
    if (n > 0) {
        if (inboxSize_ == 0) inboxSinceUs_ = MonotonicUs();
        inboxSize_ += static_cast<std::size_t>(n);
        // The device sends more than the room held: give the next read more.
        if (static_cast<std::size_t>(n) == room) readWant_ = std::min(readWant_ * 2, kReadPieceBytes);
        // The event loop brought this: with nothing of the connection's still
        // queued ahead of it, the data's event is raised here and now, which
        // spares the loop a pass. Otherwise it waits its turn.
        if (queued_ == 0 && !dataEventQueued_ && state_ == sckConnected) RaiseData();
        else QueueData();
        return;
    }
    if (n < 0 && NotNow(errno)) return;
    // The device's end comes only after everything it sent before: each read
    // of it has already raised or queued its event.
    Ended(n == 0 ? sendError_ : errno);
}

void QtTcpClient::Ended(int error) {
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    if (error != 0) {
        Failed(ErrnoNumber(error), std::strerror(error));
        return;
    }
    if (endQueued_) return;
    endQueued_ = true;
    Later(0, [this] {
        state_ = sckClosing;
        Dispatch(close_);
    });
}

void QtTcpClient::QueueData() {
    if (dataEventQueued_ || inboxSize_ == 0) return;
    dataEventQueued_ = true;
    Later(0, [this] {
        dataEventQueued_ = false;
        RaiseData();
    });
}

void QtTcpClient::RaiseData() {
    if (inboxSize_ == 0) return;
    Dispatch(dataArrival_, static_cast<Long>(std::min<std::size_t>(inboxSize_, INT32_MAX)));
}

void QtTcpClient::Failed(Integer number, const std::string& description) {
    if (endQueued_) return;
    endQueued_ = true;
    WinsockErrorArgs args;
    args.Number = number;
    args.Description = description;
    args.Source = "Winsock1";
    const int delay = established_ ? 0 : MsLeft(sinceConnect_, kAttemptPacingMs);
    Later(delay, [this, args]() mutable {
        state_ = sckError;
        Dispatch(error_, args);
    });
}

void QtTcpClient::Flush() {
    const std::size_t unsent = backlog_.size() - backlogSent_;
    if (unsent > 0) {
        const ssize_t n = ::send(fd_, backlog_.data() + backlogSent_, unsent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (!NotNow(errno)) SendFailed(errno);
            return;
        }
        backlogSent_ += static_cast<std::size_t>(n);
        if (backlogSent_ < backlog_.size()) return;
    }
    // Drained: the memory of a long backlog goes back.
    if (backlog_.capacity() > kReadPieceBytes) std::string().swap(backlog_);
    backlog_.clear();
    backlogSent_ = 0;
    writeNotifier_->setEnabled(false);
}

void QtTcpClient::SendFailed(int error) {
    // The kernel hands a connection's error to one call only; after it, a
    // read finds the end as if the device had closed. EPIPE says the
    // connection was shut before: then the reading knows the end itself.
    sendBroken_ = true;
    if (error != EPIPE) sendError_ = error;
    std::string().swap(backlog_);
    backlogSent_ = 0;
    writeNotifier_->setEnabled(false);
}

void QtTcpClient::DropAttempt() {
    attemptNotifier_->setEnabled(false);
    if (attemptFd_ >= 0) ::close(attemptFd_);
    attemptFd_ = -1;
}

void QtTcpClient::DropConnection() {
    readNotifier_->setEnabled(false);
    writeNotifier_->setEnabled(false);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void QtTcpClient::Reset(Integer state) {
    ++generation_;  // whatever the old connection or attempt still had queued is dropped
    DropAttempt();
    DropConnection();
    state_ = state;
    addresses_.clear();
    lastAttemptError_ = 0;
    localPort_ = 0;
    // A flood's inbox goes back; a link's small one is kept for the next connection.
    if (inboxCapacity_ > kFirstReadBytes) {
        inbox_.reset();
        inboxCapacity_ = 0;
    }
    inboxSize_ = 0;
    inboxSinceUs_ = -1;
    std::string().swap(backlog_);
    backlogSent_ = 0;
    sendBroken_ = false;
    sendError_ = 0;
    established_ = false;
    dataEventQueued_ = false;
    endQueued_ = false;
    sendRefused_ = false;
}

void QtTcpClient::Close() {
    Reset(sckClosed);
}

void QtTcpClient::SendData(const std::string& text) {
    if (state_ != sckConnected || fd_ < 0) throw RuntimeError(kWrongState);
    if (text.empty()) return;
    // A device that stops reading: what waits unsent stays bounded, and once
    // a request was refused nothing more is queued until all of it has gone.
    const std::size_t unsent = backlog_.size() - backlogSent_;
    if (sendRefused_ && unsent > 0) throw RuntimeError(kOutOfBufferSpace);
    // One byte per character: plain ASCII goes as it is.
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string converted;
    if (!ascii) converted = Latin1FromUtf8(text);
    const std::string& data = ascii ? text : converted;
    sendRefused_ = unsent + data.size() > kSendBacklogBytes;
    if (sendRefused_) throw RuntimeError(kOutOfBufferSpace);
    // The connection's end, when a send met it, comes as its event from the reading.
    if (!sendBroken_) {
        if (unsent == 0) {
            // What the kernel takes at once goes now, on the request's tick;
            // only the rest waits, and the connection is watched for writing
            // only while something does.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            const std::size_t taken = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (n < 0 && !NotNow(errno)) {
                SendFailed(errno);
            } else if (taken < data.size()) {
                backlog_.assign(data, taken);
                writeNotifier_->setEnabled(true);
            }
        } else {
            // Behind what waits already; what has gone is let go of first once it is most of it.
            if (backlogSent_ >= backlog_.size() / 2) {
                backlog_.erase(0, backlogSent_);
                backlogSent_ = 0;
            }
            backlog_ += data;
            Flush();
        }
    }
    sentAtUs_ = MonotonicUs();
}

void QtTcpClient::GetData(std::string& data) {
    data = Utf8FromLatin1(std::string_view(inbox_.get(), inboxSize_));
    inboxSize_ = 0;
    receivedAtUs_ = inboxSinceUs_;
    inboxSinceUs_ = -1;
}

}  // namespace tolvane::qt
