#include "platform/qt/QtTcpClient.h"

#include <QHostAddress>
#include <QTimer>
#include <algorithm>

#include "platform/RuntimeError.h"
#include "platform/qt/Dispatch.h"

namespace tolvane::qt {
namespace {

constexpr const char* kWrongState = "Wrong protocol or connection state for the requested transaction or request";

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

}  // namespace

QtTcpClient::QtTcpClient() = default;

QtTcpClient::~QtTcpClient() {
    ++generation_;
    DropSocket();
}

void QtTcpClient::RemotePort(Long port) {
    if (port < 1 || port > 65535) throw RuntimeError(kInvalidPropertyValue);
    port_ = port;
}

void QtTcpClient::Later(int delayMs, std::function<void()> event) {
    const std::uint64_t generation = generation_;
    QTimer::singleShot(std::max(0, delayMs), &context_, [this, generation, event = std::move(event)] {
        if (generation == generation_) event();
    });
}

void QtTcpClient::Connect() {
    if (state_ != sckClosed) throw RuntimeError(kWrongState);
    if (port_ < 1) throw RuntimeError(kInvalidPropertyValue);
    Reset(sckConnecting);
    socket_ = std::make_unique<QTcpSocket>();
    QTcpSocket* socket = socket_.get();
    // Take in a flooding device a piece at a time, so that its replies come
    // as events in turn with the timers and clicks instead of as one that
    // holds the window.
    socket->setReadBufferSize(kReadPieceBytes);
    sinceConnect_.start();

    QObject::connect(socket, &QAbstractSocket::stateChanged, &context_, [this](QAbstractSocket::SocketState s) {
        if (state_ != sckResolvingHost && state_ != sckConnecting) return;
        if (s == QAbstractSocket::HostLookupState) state_ = sckResolvingHost;
        if (s == QAbstractSocket::ConnectingState) state_ = sckConnecting;
    });
    QObject::connect(socket, &QAbstractSocket::connected, &context_, [this] {
        established_ = true;
        // A request goes out when it is sent, not when the last one is acknowledged.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Later(0, [this] {
            if (state_ != sckResolvingHost && state_ != sckConnecting) return;
            state_ = sckConnected;
            Dispatch(connect_);
        });
    });
    QObject::connect(socket, &QIODevice::readyRead, &context_, [this] {
        // Read at once: the socket keeps watching for more data only while
        // what it holds is being read. The event follows through the loop.
        inbox_ += socket_->readAll().toStdString();
        if (dataEventQueued_ || inbox_.empty()) return;
        dataEventQueued_ = true;
        Later(0, [this] {
            dataEventQueued_ = false;
            if (inbox_.empty()) return;
            Dispatch(dataArrival_, static_cast<Long>(std::min<std::size_t>(inbox_.size(), INT32_MAX)));
        });
    });
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &context_,
                     [this](QAbstractSocket::SocketError error) { SocketError(error); });

    const QString host = QString::fromLatin1(host_.data(), static_cast<qsizetype>(host_.size()));
    socket->connectToHost(host, static_cast<quint16>(port_));
}

void QtTcpClient::SocketError(QAbstractSocket::SocketError error) {
    if (failureQueued_) return;
    failureQueued_ = true;
    // A failure after the connection was made, even before its Connect event
    // ran, belongs to the connection; the Connect event comes first.
    const bool attempt = !established_;
    if (error == QAbstractSocket::RemoteHostClosedError && !attempt) {
        // The device closed or reset the connection; data it sent before is
        // delivered first, since its event was queued first.
        Later(0, [this] {
            state_ = sckClosing;
            Dispatch(close_);
        });
        return;
    }
    WinsockErrorArgs args;
    args.Number = ErrorNumber(error);
    args.Description = socket_ ? socket_->errorString().toStdString() : std::string();
    args.Source = "Winsock1";
    const int delay = attempt ? kAttemptPacingMs - static_cast<int>(sinceConnect_.elapsed()) : 0;
    Later(delay, [this, args]() mutable {
        state_ = sckError;
        Dispatch(error_, args);
    });
}

void QtTcpClient::DropSocket() {
    if (!socket_) return;
    socket_->disconnect(&context_);
    socket_->abort();
    socket_.release()->deleteLater();
}

void QtTcpClient::Reset(Integer state) {
    ++generation_;  // whatever the old socket still had queued is dropped
    DropSocket();
    state_ = state;
    inbox_.clear();
    established_ = false;
    dataEventQueued_ = false;
    failureQueued_ = false;
}

void QtTcpClient::Close() { Reset(sckClosed); }

void QtTcpClient::SendData(const std::string& data) {
    if (state_ != sckConnected || !socket_) throw RuntimeError(kWrongState);
    if (data.empty()) return;
    const qint64 written = socket_->write(data.data(), static_cast<qint64>(data.size()));
    if (written != static_cast<qint64>(data.size())) throw RuntimeError(socket_->errorString().toStdString());
    // Out now, not on the event loop's next pass, which may first spend its
    // time redrawing the window: the request leaves on its tick.
    socket_->flush();
}

void QtTcpClient::GetData(std::string& data) {
    data.swap(inbox_);
    inbox_.clear();
}

Long QtTcpClient::LocalPort() const { return socket_ ? static_cast<Long>(socket_->localPort()) : 0; }

}  // namespace tolvane::qt
