#include "platform/qt/QtTcpClient.h"

#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/RuntimeError.h"
#include "platform/qt/Dispatch.h"

namespace tolvane::qt {
namespace {

constexpr const char* kWrongState = "Wrong protocol or connection state for the requested transaction or request";
constexpr const char* kOutOfBufferSpace = "Out of buffer space";

// The classic error numbers for the failures a link meets.
Integer ErrorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
        case QAbstractSocket::ConnectionRefusedError: return 10061;
        case QAbstractSocket::HostNotFoundError: return 11001;
        case QAbstractSocket::SocketTimeoutError: return 10060;
        case QAbstractSocket::NetworkError: return 10065;
        case QAbstractSocket::SocketAccessError: return 10013;
        case QAbstractSocket::SocketResourceError: return 10055;
        case QAbstractSocket::AddressInUseError: return 10048;
        case QAbstractSocket::SocketAddressNotAvailableError: return 10049;
        default: return 10053;
    }
}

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

// Now on the monotonic clock, in µs, the clock SentAtUs and ReceivedAtUs are read on.
std::int64_t MonotonicUs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

int MsLeft(const QElapsedTimer& since, int ms) {
    const qint64 left = qint64{ms} * 1'000'000 - since.nsecsElapsed();
    return left > 0 ? static_cast<int>((left + 999'999) / 1'000'000) : 0;
}

// The socket address of host and port; its length, or 0 for an address of no known family.
socklen_t SocketAddress(const QHostAddress& host, quint16 port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(host.toIPv4Address());
        return sizeof(sockaddr_in);
    }
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&out);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&a->sin6_addr, &bytes, sizeof bytes);
        a->sin6_scope_id = host.scopeId().toUInt();
        return sizeof(sockaddr_in6);
    }
    return 0;
}

}  // namespace

QtTcpClient::QtTcpClient() = default;

QtTcpClient::~QtTcpClient() {
    ++generation_;
    DropAttempt();
    DropSocket();
}

void QtTcpClient::RemotePort(Long port) {
    if (port < 1 || port > 65535) throw RuntimeError(kInvalidPropertyValue);
    port_ = port;
}

void QtTcpClient::Later(int delayMs, std::function<void()> event) {
    const std::uint64_t generation = generation_;
    ++queued_;
    // A precise timer: a coarse one may fire early, and the pacing is a lower bound.
    QTimer::singleShot(std::max(0, delayMs), Qt::PreciseTimer, &context_,
                       [this, generation, event = std::move(event)] {
                           --queued_;
                           if (generation == generation_) event();
                       });
}

void QtTcpClient::Connect() {
    if (state_ != sckClosed) throw RuntimeError(kWrongState);
    if (port_ < 1) throw RuntimeError(kInvalidPropertyValue);
    Reset(sckConnecting);
    sinceConnect_.start();

    const QString host = QString::fromUtf8(host_.data(), static_cast<qsizetype>(host_.size()));
    QHostAddress literal;
    if (literal.setAddress(host)) {
        Resolved({literal}, {});
        return;
    }
    state_ = sckResolvingHost;
    const std::uint64_t generation = generation_;
    QHostInfo::lookupHost(host, &context_, [this, generation](const QHostInfo& info) {
        if (generation != generation_) return;
        Resolved(info.addresses(), info.error() == QHostInfo::NoError ? std::string() : info.errorString().toStdString());
    });
}

void QtTcpClient::Resolved(const QList<QHostAddress>& addresses, const std::string& lookupError) {
    if (addresses.isEmpty()) {
        Failed(11001, lookupError.empty() ? std::string("Host not found") : lookupError);
        return;
    }
    state_ = sckConnecting;
    addresses_ = addresses;
    NextAddress();
}

void QtTcpClient::NextAddress() {
    if (addresses_.isEmpty()) {
        Failed(ErrnoNumber(lastAttemptError_), std::strerror(lastAttemptError_));
        return;
    }
    if (sinceAttempt_.isValid()) {
        if (const int wait = MsLeft(sinceAttempt_, kAttemptPacingMs); wait > 0) {
            Later(wait, [this] { NextAddress(); });
            return;
        }
    }
    Attempt(addresses_.takeFirst());
}

void QtTcpClient::Attempt(const QHostAddress& address) {
    sinceAttempt_.start();
    ++attempts_;
    sockaddr_storage sa;
    const socklen_t length = SocketAddress(address, static_cast<quint16>(port_), sa);
    if (length == 0) {
        AttemptFailed(EAFNOSUPPORT);
        return;
    }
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
    attemptNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(attemptNotifier_.get(), &QSocketNotifier::activated, &context_, [this] { AttemptWritable(); });
}

void QtTcpClient::AttemptWritable() {
    const int fd = attemptFd_;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    // Not deleted here: this runs inside the notifier's own signal.
    attemptNotifier_->setEnabled(false);
    attemptNotifier_.release()->deleteLater();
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

    socket_ = std::make_unique<QTcpSocket>();
    QTcpSocket* socket = socket_.get();
    // Take in a flooding device a piece at a time, so that its replies come
    // as events in turn with the timers and clicks instead of as one that
    // holds the window.
    socket->setReadBufferSize(kReadPieceBytes);
    QObject::connect(socket, &QIODevice::readyRead, &context_, [this] {
        // Read at once: the socket keeps watching for more data only while
        // what it holds is being read.
        TakeIn();
        // The event loop brought this: with nothing of the connection's
        // still queued ahead of it, the data's event is raised here and now,
        // which spares the loop a pass. Otherwise it waits its turn.
        if (queued_ == 0 && !dataEventQueued_ && state_ == sckConnected) RaiseData();
        else QueueData();
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &context_,
                     [this](QAbstractSocket::SocketError error) { SocketError(error); });
    QObject::connect(socket, &QAbstractSocket::disconnected, &context_,
                     [this] { SocketError(QAbstractSocket::RemoteHostClosedError); });
    if (!socket->setSocketDescriptor(fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        ::close(fd);
        SocketError(QAbstractSocket::RemoteHostClosedError);
    }
}

void QtTcpClient::TakeIn() {
    const QByteArray bytes = socket_->readAll();
    if (bytes.isEmpty()) return;
    if (inbox_.empty()) inboxSinceUs_ = MonotonicUs();
    inbox_.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void QtTcpClient::QueueData() {
    if (dataEventQueued_ || inbox_.empty()) return;
    dataEventQueued_ = true;
    Later(0, [this] {
        dataEventQueued_ = false;
        RaiseData();
    });
}

void QtTcpClient::RaiseData() {
    if (inbox_.empty()) return;
    Dispatch(dataArrival_, static_cast<Long>(std::min<std::size_t>(inbox_.size(), INT32_MAX)));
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

void QtTcpClient::SocketError(QAbstractSocket::SocketError error) {
    if (endQueued_) return;
    // What the device sent before the connection ended is delivered first.
    if (socket_ && socket_->bytesAvailable() > 0) {
        TakeIn();
        QueueData();
    }
    if (error == QAbstractSocket::RemoteHostClosedError) {
        endQueued_ = true;
        Later(0, [this] {
            state_ = sckClosing;
            Dispatch(close_);
        });
        return;
    }
    Failed(ErrorNumber(error), socket_ ? socket_->errorString().toStdString() : std::string());
}

void QtTcpClient::DropAttempt() {
    attemptNotifier_.reset();
    if (attemptFd_ >= 0) ::close(attemptFd_);
    attemptFd_ = -1;
}

void QtTcpClient::DropSocket() {
    if (!socket_) return;
    socket_->disconnect(&context_);
    socket_->abort();
    socket_.release()->deleteLater();
}

void QtTcpClient::Reset(Integer state) {
    ++generation_;  // whatever the old connection or attempt still had queued is dropped
    DropAttempt();
    DropSocket();
    state_ = state;
    addresses_.clear();
    lastAttemptError_ = 0;
    localPort_ = 0;
    inbox_.clear();
    inboxSinceUs_ = -1;
    established_ = false;
    dataEventQueued_ = false;
    endQueued_ = false;
    sendRefused_ = false;
}

void QtTcpClient::Close() { Reset(sckClosed); }

void QtTcpClient::SendData(const std::string& text) {
    if (state_ != sckConnected || !socket_) throw RuntimeError(kWrongState);
    if (text.empty()) return;
    // A device that stops reading: what waits unsent stays bounded, and once
    // a request was refused nothing more is queued until all of it has gone.
    const qint64 unsent = socket_->bytesToWrite();
    if (sendRefused_ && unsent > 0) throw RuntimeError(kOutOfBufferSpace);
    // One byte per character: plain ASCII goes as it is.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string converted;
    if (!ascii) converted = Latin1FromUtf8(text);
    const std::string& data = ascii ? text : converted;
    sendRefused_ = unsent + static_cast<qint64>(data.size()) > kSendBacklogBytes;
    if (sendRefused_) throw RuntimeError(kOutOfBufferSpace);
    // What the connection takes at once goes straight to it: through the
    // toolkit's socket a request would have it watch for writing and stop
    // again, waking the event loop twice a request. Only what it cannot take
    // now waits in the toolkit's socket, which also reports any error.
    std::size_t sent = 0;
    if (unsent == 0) {
        const ssize_t n = ::send(static_cast<int>(socket_->socketDescriptor()), data.data(), data.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = static_cast<std::size_t>(n);
    }
    if (sent < data.size()) {
        const auto rest = static_cast<qint64>(data.size() - sent);
        if (socket_->write(data.data() + sent, rest) != rest) throw RuntimeError(socket_->errorString().toStdString());
        // Out now, not on the event loop's next pass, which may first spend
        // its time redrawing the window: the request leaves on its tick.
        socket_->flush();
    }
    sentAtUs_ = MonotonicUs();
}

void QtTcpClient::GetData(std::string& data) {
    data = Utf8FromLatin1(inbox_);
    inbox_.clear();
    receivedAtUs_ = inboxSinceUs_;
    inboxSinceUs_ = -1;
}

}  // namespace tolvane::qt
