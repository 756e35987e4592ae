// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "platform/widgets/LogView.h"

#include "platform/qt/Dispatch.h"

namespace testsupport {

// Runs the event loop until the condition holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return true;
}

// Runs the event loop for a while.
inline void Spin(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
}

// The resident memory of this process, in kB.
long RssKb();

// Makes the process started next by this QProcess end with the test: the
// kernel sends it SIGKILL when the thread that starts it ends, however the
// test ends (a crash, or the test runner's kill at its time-out), so that no
// simulator, server or reader is left running after a test.
void EndsWithTheTest(QProcess& process);

// The lines of a list widget, in order.
QStringList Lines(const tolvane::qt::LogView* list);

// Records the errors that reach the dispatcher while it lives.
class ErrorRecorder {
public:
    struct Error {
        std::string handler, description;
    };
    ErrorRecorder() {
        previous_ = tolvane::qt::SetErrorReporter([this](const std::string& h, const std::string& d) {
            errors.push_back({h, d});
        });
    }
    ~ErrorRecorder() { tolvane::qt::SetErrorReporter(previous_); }
    std::vector<Error> errors;

private:
    tolvane::qt::ErrorReporter previous_;
};

// Ends the connection with a reset (RST) instead of a FIN.
void ResetConnection(QTcpSocket* s);

// A device on 127.0.0.1 whose behaviour the test chooses.
class LoopbackDevice {
public:
    enum class Mode { Answer, Silent, ResetAfterRequest, CloseAfterRequest, CloseAtOnce, AnswerAndClose };

    explicit LoopbackDevice(Mode mode = Mode::Answer, QByteArray reply = "19256\r\n", int replyDelayMs = 0)
        : mode_(mode), reply_(std::move(reply)), replyDelayMs_(replyDelayMs) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { Accept(); });
        clock_.start();
    }
    quint16 Port() const { return server_.serverPort(); }
    void SetMode(Mode mode) { mode_ = mode; }

    // ms since the device started, on the clock of requestsMs and acceptsMs.
    qint64 ElapsedMs() const { return clock_.elapsed(); }

    int connections = 0;
    std::vector<qint64> acceptsMs;   // when each connection was accepted
    QByteArray received;             // every byte, in order
    std::vector<qint64> requestsMs;  // arrival time of each read, ms since the device started
    QTcpSocket* current = nullptr;

private:
    void Accept() {
        while (QTcpSocket* s = server_.nextPendingConnection()) {
            ++connections;
            acceptsMs.push_back(clock_.elapsed());
            current = s;
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { Read(s); });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            QObject::connect(s, &QObject::destroyed, &server_, [this, s] {
                if (current == s) current = nullptr;
            });
            if (mode_ == Mode::CloseAtOnce) s->disconnectFromHost();
        }
    }
    void Read(QTcpSocket* s) {
        received += s->readAll();
        requestsMs.push_back(clock_.elapsed());
        switch (mode_) {
            case Mode::Answer: {
                QByteArray reply = reply_;
                if (replyDelayMs_ == 0) {
                    s->write(reply);
                } else {
                    QTimer::singleShot(replyDelayMs_, s, [s, reply] { s->write(reply); });
                }
                break;
            }
            case Mode::Silent: break;
            case Mode::AnswerAndClose:
                s->write(reply_);
                s->flush();
                s->disconnectFromHost();
                break;
            case Mode::ResetAfterRequest:
                s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                ResetConnection(s);
                break;
            case Mode::CloseAfterRequest:
            case Mode::CloseAtOnce: s->disconnectFromHost(); break;
        }
    }

    QTcpServer server_;
    Mode mode_;
    QByteArray reply_;
    int replyDelayMs_;
    QElapsedTimer clock_;
};

// A free port on 127.0.0.1 below the range the kernel picks local ports from.
quint16 FreePortBelowEphemeralRange();

// A device on 127.0.0.1, on a thread of its own, that accepts one connection
// and sends data as fast as the link takes it, for a bounded time.
class FloodingDevice {
public:
    explicit FloodingDevice(int forMs);
    ~FloodingDevice();
    quint16 Port() const { return port_; }
    long long BytesSent() const { return sent_.load(); }

private:
    int listenFd_ = -1;
    quint16 port_ = 0;
    std::atomic<long long> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device on 127.0.0.1, on a thread of its own, that accepts every
// connection and at once closes it (a FIN) or resets it (an RST), as a device
// at its client limit does, for a bounded time. It counts what it accepted.
class StormDevice {
public:
    enum class Mode { Close, Reset };
    StormDevice(Mode mode, int forMs);
    ~StormDevice();
    quint16 Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    // Stops accepting; then the moments of each accept, ms since the device started.
    const std::vector<long long>& Stop();

private:
    int listenFd_ = -1;
    quint16 port_ = 0;
    std::atomic<int> accepted_{0};
    std::vector<long long> acceptedMs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device on 127.0.0.1 whose connections complete and are never read.
class DeafDevice {
public:
    DeafDevice();
    ~DeafDevice();
    quint16 Port() const { return port_; }

private:
    int listenFd_ = -1;
    quint16 port_ = 0;
};

// A device on 127.0.0.1 with a small receive buffer (set on the listening
// socket, so that the connection has it from its first byte) that accepts one
// connection and reads from it only when the test asks.
class StalledReader {
public:
    explicit StalledReader(int receiveBufferBytes);
    ~StalledReader();
    quint16 Port() const { return port_; }
    // Accepts the connection, within 5 s.
    bool Accept();
    // The receive buffer the kernel gave the connection, and how much of it holds unread bytes.
    int ReceiveBuffer() const;
    long long Unread() const;
    // What has come so far, without waiting.
    QByteArray Read();
    // Ends the connection with a reset (RST), whatever it holds unread.
    void Reset();

private:
    int listenFd_ = -1;
    int fd_ = -1;
    quint16 port_ = 0;
};

// This process's descriptor of the TCP connection on 127.0.0.1 whose local
// port is given; -1 when there is none.
int DescriptorOfLocalPort(quint16 port);

// A device on 127.0.0.1, on a thread of its own, that accepts one connection
// and answers "1" CR LF every millisecond without ever reading what it is
// sent, for a bounded time.
class ChattyDeafDevice {
public:
    explicit ChattyDeafDevice(int forMs);
    ~ChattyDeafDevice();
    quint16 Port() const { return port_; }

private:
    int listenFd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A port on 127.0.0.1 where nobody listens: connecting is refused.
quint16 RefusingPort();

// A listener on 127.0.0.1 whose queue of unaccepted connections is full, so
// a further connection attempt hangs.
class HangingListener {
public:
    HangingListener();
    ~HangingListener();
    quint16 Port() const { return port_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    quint16 port_ = 0;
};

}  // namespace testsupport
