#pragma once
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Controls.h"

class QSocketNotifier;

namespace tolvane::qt {

// The TCP client. Attempts are made on a plain socket of its own, so that
// each Connect is exactly the attempts it says; an established connection is
// then handed to a QTcpSocket.
//
// Every event is queued and raised later from the event loop, never from
// inside Connect, Close or SendData; an event of a connection or attempt that
// has been closed is dropped.
//
// Pacing: no TCP attempt starts sooner than kAttemptPacingMs after the one
// before it started, whatever ended that one (a refusal, a close or reset by
// the device, the operator), so a device that refuses, or accepts and drops
// every connection at once, meets about one attempt a second. A failed
// attempt also raises its Error event no sooner than kAttemptPacingMs after
// Connect. Every connection or attempt that ends without Close raises exactly
// one event: a close by the device (FIN or reset) of an established
// connection is the Close event, state 8 until Close, after the data it sent
// before; any other failure is the Error event, state 9 until Close.
//
// SendData queues nothing that would leave more than kSendBacklogBytes unsent
// (a device that stops reading): it raises "Out of buffer space", and goes on
// raising it until everything queued before has gone out.
class QtTcpClient : public ITcpClient {
public:
    static constexpr int kAttemptPacingMs = 1000;
    static constexpr qint64 kReadPieceBytes = 64 * 1024;
    static constexpr qint64 kSendBacklogBytes = 1024 * 1024;

    QtTcpClient();
    ~QtTcpClient() override;

    std::string RemoteHost() const override { return host_; }
    void RemoteHost(const std::string& host) override { host_ = host; }
    Long RemotePort() const override { return port_; }
    void RemotePort(Long port) override;
    void Connect() override;
    void Close() override;
    Integer State() const override { return state_; }
    void SendData(const std::string& data) override;
    void GetData(std::string& data) override;
    Long LocalPort() const override { return localPort_; }
    std::int64_t SentAtUs() const override { return sentAtUs_; }
    std::int64_t ReceivedAtUs() const override { return receivedAtUs_; }

    void OnConnect(Handler handler) override { connect_ = std::move(handler); }
    void OnDataArrival(Event<Long> handler) override { dataArrival_ = std::move(handler); }
    void OnError(Event<WinsockErrorArgs&> handler) override { error_ = std::move(handler); }
    void OnClose(Handler handler) override { close_ = std::move(handler); }

    // TCP attempts started since the client was made (each address tried counts).
    std::uint64_t Attempts() const { return attempts_; }
    // Events queued and not yet raised (or dropped).
    int QueuedEvents() const { return queued_; }

private:
    // Runs the event later, unless the connection it belongs to has been closed by then.
    void Later(int delayMs, std::function<void()> event);
    void Resolved(const QList<QHostAddress>& addresses, const std::string& lookupError);
    // Starts the attempt to the next address once the pacing allows it.
    void NextAddress();
    void Attempt(const QHostAddress& address);
    void AttemptWritable();
    void AttemptFailed(int error);
    void Established(int fd);
    void Failed(Integer number, const std::string& description);
    void SocketError(QAbstractSocket::SocketError error);
    // Reads what the socket holds into the inbox.
    void TakeIn();
    void QueueData();
    // Raises the DataArrival event for what the inbox holds, if anything.
    void RaiseData();
    void DropAttempt();
    void DropSocket();
    // Ends the connection or attempt in hand, if any, and starts afresh in this state.
    void Reset(Integer state);

    QObject context_;
    std::unique_ptr<QTcpSocket> socket_;
    int attemptFd_ = -1;
    std::unique_ptr<QSocketNotifier> attemptNotifier_;
    QList<QHostAddress> addresses_;  // still to try in this Connect
    int lastAttemptError_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t attempts_ = 0;
    int queued_ = 0;
    Integer state_ = sckClosed;
    std::string host_;
    Long port_ = 0;
    Long localPort_ = 0;
    QElapsedTimer sinceConnect_;
    QElapsedTimer sinceAttempt_;  // since the last TCP attempt started; invalid before the first
    std::string inbox_;           // received and not yet read by GetData
    std::int64_t inboxSinceUs_ = -1;  // when the first of it was read from the socket
    std::int64_t sentAtUs_ = -1;
    std::int64_t receivedAtUs_ = -1;
    bool established_ = false;    // connected (its Connect event may still be queued)
    bool dataEventQueued_ = false;
    bool endQueued_ = false;      // the one Error or Close event of this connection or attempt
    bool sendRefused_ = false;    // SendData refused a request and the backlog has not drained since

    Handler connect_;
    Event<Long> dataArrival_;
    Event<WinsockErrorArgs&> error_;
    Handler close_;
};

}  // namespace tolvane::qt
