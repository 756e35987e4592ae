#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Controls.h"

namespace tolvane::qt {

// The TCP client on QTcpSocket.
//
// Every event is queued and raised later from the event loop, never from
// inside Connect, Close or SendData; an event of a connection or attempt that
// has been closed is dropped. A failed attempt raises its Error event no
// sooner than kAttemptPacingMs after Connect, so a port that refuses gets
// about one attempt a second. A close by the peer (FIN or reset) is the Close
// event, state 8 until Close; any other failure is the Error event, state 9
// until Close.
class QtTcpClient : public ITcpClient {
public:
    static constexpr int kAttemptPacingMs = 1000;
    static constexpr qint64 kReadPieceBytes = 64 * 1024;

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
    Long LocalPort() const override;

    void OnConnect(Handler handler) override { connect_ = std::move(handler); }
    void OnDataArrival(Event<Long> handler) override { dataArrival_ = std::move(handler); }
    void OnError(Event<WinsockErrorArgs&> handler) override { error_ = std::move(handler); }
    void OnClose(Handler handler) override { close_ = std::move(handler); }

private:
    // Runs the event later, unless the connection it belongs to has been closed by then.
    void Later(int delayMs, std::function<void()> event);
    void SocketError(QAbstractSocket::SocketError error);
    void DropSocket();
    // Ends the connection or attempt in hand, if any, and starts afresh in this state.
    void Reset(Integer state);

    QObject context_;
    std::unique_ptr<QTcpSocket> socket_;
    std::uint64_t generation_ = 0;
    Integer state_ = sckClosed;
    std::string host_;
    Long port_ = 0;
    QElapsedTimer sinceConnect_;
    std::string inbox_;  // received and not yet read by GetData
    bool established_ = false;  // the socket connected (its Connect event may still be queued)
    bool dataEventQueued_ = false;
    bool failureQueued_ = false;

    Handler connect_;
    Event<Long> dataArrival_;
    Event<WinsockErrorArgs&> error_;
    Handler close_;
};

}  // namespace tolvane::qt
