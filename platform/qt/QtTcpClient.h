// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "platform/Controls.h"

class QSocketNotifier;

namespace tolvane::qt {

// The TCP client, on a plain socket of its own: each Connect is exactly the
// attempts it says, and the connection is read and written with recv and send
// straight from and into the client's own buffers.
//
// A host given as an address is tried at once; a host name is looked up with
// the system's resolver (getaddrinfo) on a thread of the toolkit's pool, and
// its addresses are tried in the order the resolver gives them, each once.
// The toolkit's network library is not used, so that a program with this
// client does not load it.
//
// Every event is queued and raised later from the event loop, never from
// inside Connect, Close or SendData; an event of a connection or attempt that
// has been closed is dropped. Data read in a pass of the event loop with
// nothing of the connection queued ahead of it is raised in that same pass.
//
// Pacing: no TCP attempt starts sooner than kAttemptPacingMs after the one
// before it started, whatever ended that one (a refusal, a close or reset by
// the device, the operator), so a device that refuses, or accepts and drops
// every connection at once, meets about one attempt a second, while a
// reconnect after a connection that lived longer than that starts at once. A
// failed attempt also raises its Error event no sooner than kAttemptPacingMs
// after Connect. Every connection or attempt that ends without Close raises
// exactly one event, after the data the device sent before it: a close by the
// device (FIN) of an established connection is the Close event, state 8 until
// Close; a reset (10054 "Connection reset by peer") or any other failure is the
// Error event, state 9 until Close.
//
// A flooding device is read at most kReadPieceBytes a pass, so that its
// replies come as events in turn with the timers and clicks instead of as one
// that holds the window.
//
// SendData hands the request to the kernel at once; what the kernel cannot
// take waits in the client's backlog and goes out as the connection takes it.
// SendData queues nothing that would leave more than kSendBacklogBytes waiting
// there (a device that stops reading): it raises "Out of buffer space", and
// goes on raising it until everything queued before has gone to the kernel.
class QtTcpClient : public ITcpClient {
public:
    static constexpr int kAttemptPacingMs = 1000;
    static constexpr std::size_t kReadPieceBytes = 64 * 1024;
    static constexpr std::size_t kSendBacklogBytes = 1024 * 1024;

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
    // Both -1 again from each Connect on: a stamp of one connection never pairs with another's.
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
    // The object the client's deferred deliveries (a host lookup's answer)
    // are posted to, so that a program can deliver those of one client alone.
    QObject& EventContext() { return context_; }

    // An address to try, as the socket takes it.
    struct Address {
        sockaddr_storage socket{};
        socklen_t length = 0;
    };
    // The addresses host names, in the resolver's order and each once, or
    // why it names none (empty when it names some). Numeric only: none
    // unless host is an address itself. Blocks while the resolver asks.
    static std::vector<Address> Lookup(const std::string& host, bool numericOnly, std::string& why);

private:
    // Runs the event later, unless the connection it belongs to has been closed by then.
    void Later(int delayMs, std::function<void()> event);
    void Resolved(std::vector<Address> addresses, const std::string& lookupError);
    // Starts the attempt to the next address once the pacing allows it.
    void NextAddress();
    void Attempt(const Address& address);
    void AttemptWritable();
    void AttemptFailed(int error);
    void Established(int fd);
    void Failed(Integer number, const std::string& description);
    // The connection is readable: one recv into the inbox, then its event or the connection's end.
    void Readable();
    // The device ended the connection: error 0 is its close (FIN), any other its errno.
    void Ended(int error);
    void QueueData();
    // Raises the DataArrival event for what the inbox holds, if anything.
    void RaiseData();
    // Room for at least bytes more at the inbox's end.
    void InboxRoom(std::size_t bytes);
    // Hands what it can of the backlog to the kernel, with one send.
    void Flush();
    // A send failed for good: nothing more goes out on this connection.
    void SendFailed(int error);
    void DropAttempt();
    void DropConnection();
    // Ends the connection or attempt in hand, if any, and starts afresh in this state.
    void Reset(Integer state);

    QObject context_;
    // One notifier of each kind for the life of the client, each given the
    // descriptor in hand: none is made or deleted per connection, so Close may
    // run inside any of their signals.
    QSocketNotifier* attemptNotifier_;  // the attempt's descriptor becomes writable
    QSocketNotifier* readNotifier_;
    QSocketNotifier* writeNotifier_;  // enabled only while the backlog is not empty
    int attemptFd_ = -1;
    int fd_ = -1;                    // the established connection
    std::deque<Address> addresses_;  // still to try in this Connect
    std::uint64_t id_;               // this client among those alive, for a lookup's answer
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

    // Received and not yet read by GetData: inboxSize_ bytes in a buffer of inboxCapacity_.
    std::unique_ptr<char[]> inbox_;
    std::size_t inboxSize_ = 0;
    std::size_t inboxCapacity_ = 0;
    std::size_t readWant_ = 0;        // the room the next recv gets; grows while recv fills it
    std::int64_t inboxSinceUs_ = -1;  // when the first of it was read from the socket

    // Given to SendData and not yet taken by the kernel: backlog_ from backlogSent_ on.
    std::string backlog_;
    std::size_t backlogSent_ = 0;
    // A send failed for good, meeting sendError_ (0 for a connection already
    // shut, EPIPE): the reading, which then finds the end, tells which end it was.
    bool sendBroken_ = false;
    int sendError_ = 0;

    std::int64_t sentAtUs_ = -1;
    std::int64_t receivedAtUs_ = -1;
    bool established_ = false;  // connected (its Connect event may still be queued)
    bool dataEventQueued_ = false;
    bool endQueued_ = false;    // the one Error or Close event of this connection or attempt
    bool sendRefused_ = false;  // SendData refused a request and the backlog has not drained since

    Handler connect_;
    Event<Long> dataArrival_;
    Event<WinsockErrorArgs&> error_;
    Handler close_;
};

}  // namespace tolvane::qt
