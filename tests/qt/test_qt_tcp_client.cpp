// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <memory>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "QtTestSupport.h"
#include "base/RuntimeError.h"
#include "platform/qt/QtTcpClient.h"

using namespace tolvane;
using namespace tolvane::qt;
using testsupport::LoopbackDevice;
using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

// The client with every event recorded as "Connect", "DataArrival", "Error", "Close",
// and the state the client reported when the event was raised.
struct RecordingClient {
    RecordingClient() {
        client.OnConnect({"Connect", [this] { Record("Connect"); }});
        client.OnDataArrival({"DataArrival", [this](Long) {
                                  Record("DataArrival");
                                  std::string d;
                                  client.GetData(d);
                                  data += d;
                              }});
        client.OnError({"Error", [this](WinsockErrorArgs& a) {
                            Record("Error");
                            lastError = a;
                        }});
        client.OnClose({"Close", [this] { Record("Close"); }});
    }
    void Record(const std::string& e) {
        events.push_back(e);
        states.push_back(client.State());
        atMs.push_back(clock.isValid() ? clock.elapsed() : -1);
    }
    void ConnectTo(quint16 port) {
        client.RemoteHost("127.0.0.1");
        client.RemotePort(port);
        clock.start();
        client.Connect();
    }
    QtTcpClient client;
    std::vector<std::string> events;
    std::vector<Integer> states;
    std::vector<qint64> atMs;
    std::string data;
    WinsockErrorArgs lastError;
    QElapsedTimer clock;
};

}  // namespace

TEST(QtTcpClient, StatesBytesAndLocalPortThroughAConnectionsLife) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer, QByteArray("19256\r\n\xe9\xff", 9));
    RecordingClient r;
    EXPECT_EQ(r.client.State(), sckClosed);
    r.ConnectTo(device.Port());
    EXPECT_EQ(r.client.State(), sckConnecting);
    EXPECT_TRUE(r.events.empty()) << "no event from inside Connect";
    ASSERT_TRUE(WaitUntil([&] { return !r.events.empty(); }, 5000));
    EXPECT_EQ(r.events, std::vector<std::string>{"Connect"});
    EXPECT_EQ(r.client.State(), sckConnected);
    EXPECT_GT(r.client.LocalPort(), 0);
    EXPECT_NE(r.client.LocalPort(), device.Port());

    // Text is UTF-8: é goes as its Latin-1 byte, a character beyond Latin-1
    // as "?", and a byte that is no UTF-8 as it is.
    r.client.SendData("19256\r\u00e9\ud55c\xfe");
    EXPECT_EQ(r.events.size(), 1u) << "no event from inside SendData";
    ASSERT_TRUE(WaitUntil([&] { return r.data.size() >= 11; }, 5000));
    EXPECT_EQ(device.received, QByteArray("19256\r\xe9?\xfe", 9)) << "one byte per character";
    EXPECT_EQ(r.data, "19256\r\n\u00e9\u00ff") << "one character per byte";

    EXPECT_GE(r.client.SentAtUs(), 0);
    EXPECT_GE(r.client.ReceivedAtUs(), r.client.SentAtUs());

    r.client.Close();
    EXPECT_EQ(r.client.State(), sckClosed);
    EXPECT_THROW(r.client.SendData("x"), RuntimeError);

    // A new connection starts with no stamps: none of the last one pairs with a reply of this one.
    r.ConnectTo(device.Port());
    EXPECT_EQ(r.client.SentAtUs(), -1);
    EXPECT_EQ(r.client.ReceivedAtUs(), -1);
    r.client.Close();
}

TEST(QtTcpClient, DataThatComesUnaskedIsRaisedWithoutWaitingForASend) {
    LoopbackDevice device;
    RecordingClient r;
    r.ConnectTo(device.Port());
    ASSERT_TRUE(WaitUntil([&] { return r.events.size() == 1 && device.current != nullptr; }, 5000));
    // Pieces the device sends by itself, some time apart, each with its own event.
    for (const char* piece : {"00", "12.5\r\n", "7"}) {
        const auto before = r.events.size();
        Spin(30);
        device.current->write(piece);
        device.current->flush();
        ASSERT_TRUE(WaitUntil([&] { return r.events.size() > before; }, 2000)) << piece;
    }
    EXPECT_EQ(r.data, "0012.5\r\n7");
}

TEST(QtTcpClient, NoEventAfterClose) {
    LoopbackDevice device;
    RecordingClient r;
    r.ConnectTo(device.Port());
    r.client.Close();  // the attempt is dropped before it completes
    Spin(200);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(device.connections <= 1, true);

    // An event already queued when Close is called: a close by the device,
    // a reset by it (and the data read with them). None of them is raised
    // afterwards.
    for (const char* queued : {"data", "close", "reset"}) {
        SCOPED_TRACE(queued);
        r.ConnectTo(device.Port());
        ASSERT_TRUE(WaitUntil([&] { return r.client.State() == sckConnected && device.current; }, 5000));
        const auto before = r.events.size();
        QTcpSocket* peer = device.current;
        if (queued == std::string("data")) {
            peer->write("19256\r\n");
            peer->flush();
        } else if (queued == std::string("close")) {
            peer->disconnectFromHost();
        } else {
            testsupport::ResetConnection(peer);
        }
        QThread::msleep(50);  // it has reached the client's socket
        if (queued == std::string("data")) {
            // Data with nothing queued ahead of it is raised in the pass that
            // reads it, and leaves nothing queued behind.
            for (int pass = 0; pass < 20 && r.events.size() == before; ++pass) QCoreApplication::processEvents();
            ASSERT_EQ(r.events.size(), before + 1);
            EXPECT_EQ(r.client.QueuedEvents(), 0);
            r.client.Close();
            Spin(300);
            EXPECT_EQ(r.events.size(), before + 1);
            continue;
        }
        // One pass of the loop: the socket is read and the event queued, not raised.
        for (int pass = 0; pass < 20 && r.client.QueuedEvents() == 0; ++pass) QCoreApplication::processEvents();
        ASSERT_GT(r.client.QueuedEvents(), 0);
        ASSERT_EQ(r.events.size(), before);
        r.client.Close();
        Spin(300);
        EXPECT_EQ(r.events.size(), before);
        EXPECT_EQ(r.client.State(), sckClosed);
    }
}

// How the device ends an established connection decides its one event: a
// close (FIN) is the Close event, state 8 until Close; a reset (RST) is the
// Error event 10054, state 9 until Close. Either comes after the data the
// device sent before it.
TEST(QtTcpClient, TheDevicesEndOfAConnectionIsItsOneEvent) {
    struct Case {
        const char* name;
        bool reset;
        const char* sentBefore;
        std::vector<std::string> events;
        Integer state;
    };
    const Case cases[] = {
        {"close", false, "", {"Connect", "Close"}, sckClosing},
        {"reset", true, "", {"Connect", "Error"}, sckError},
        {"a reply, then close", false, "19256\r\n", {"Connect", "DataArrival", "Close"}, sckClosing},
        {"a reply, then reset", true, "19256\r\n", {"Connect", "DataArrival", "Error"}, sckError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackDevice device(LoopbackDevice::Mode::Silent);
        RecordingClient r;
        r.ConnectTo(device.Port());
        ASSERT_TRUE(WaitUntil([&] { return r.events.size() == 1 && device.current; }, 5000));
        r.client.SendData("19256");
        ASSERT_TRUE(WaitUntil([&] { return !device.received.isEmpty(); }, 5000));
        QTcpSocket* peer = device.current;
        if (*c.sentBefore) {
            peer->write(c.sentBefore);
            peer->flush();
        }
        if (c.reset) testsupport::ResetConnection(peer);
        else peer->disconnectFromHost();
        ASSERT_TRUE(WaitUntil([&] { return r.events.size() == c.events.size(); }, 5000));
        Spin(100);
        EXPECT_EQ(r.events, c.events) << "exactly one event ends the connection";
        EXPECT_EQ(r.data, c.sentBefore);
        EXPECT_EQ(r.states.back(), c.state);
        EXPECT_EQ(r.client.State(), c.state);
        if (c.reset) {
            EXPECT_EQ(r.lastError.Number, 10054);
            EXPECT_EQ(r.lastError.Description, "Connection reset by peer");
            EXPECT_EQ(r.lastError.Source, "Winsock1");
        }
        r.client.Close();
        EXPECT_EQ(r.client.State(), sckClosed);
    }
}

TEST(QtTcpClient, ADeviceThatClosesAtOnceGivesConnectThenClose) {
    LoopbackDevice device(LoopbackDevice::Mode::CloseAtOnce);
    RecordingClient r;
    r.ConnectTo(device.Port());
    ASSERT_TRUE(WaitUntil([&] { return r.events.size() >= 2; }, 5000));
    EXPECT_EQ(r.events, (std::vector<std::string>{"Connect", "Close"}));
    EXPECT_LT(r.atMs[1], 900) << "a closed connection is no failed attempt: no pacing";
    EXPECT_EQ(r.client.State(), sckClosing);
    r.client.Close();
}

TEST(QtTcpClient, ARefusedPortReportsNoSoonerThanASecondAfterConnect) {
    RecordingClient r;
    const quint16 port = testsupport::RefusingPort();
    for (int attempt = 0; attempt < 2; ++attempt) {
        r.ConnectTo(port);
        ASSERT_TRUE(WaitUntil([&] { return r.events.size() == static_cast<std::size_t>(attempt + 1); }, 5000));
        EXPECT_EQ(r.events.back(), "Error");
        EXPECT_GE(r.atMs.back(), QtTcpClient::kAttemptPacingMs);
        EXPECT_LT(r.atMs.back(), 4000);
        EXPECT_EQ(r.states.back(), sckError);
        EXPECT_EQ(r.lastError.Number, 10061);
        EXPECT_EQ(r.client.State(), sckError) << "state 9 until Close";
        EXPECT_THROW(r.client.Connect(), RuntimeError);
        r.client.Close();
    }
}

// Pacing counts from the start of the attempt before, not from Connect: a
// caller that reconnects on the device's close gets its next attempt at once
// after a connection that lived longer than the pacing, and a second after
// the attempt before started after one that lived less.
TEST(QtTcpClient, AReconnectIsPacedFromTheStartOfTheAttemptBefore) {
    struct Case {
        int livesMs;    // at least, from the device's accept to its close
        qint64 lateMs;  // how late the next accept may come after the pacing allows it
    };
    for (const Case c : {Case{1500, 300}, Case{200, 400}}) {
        SCOPED_TRACE(c.livesMs);
        LoopbackDevice device(LoopbackDevice::Mode::Silent);
        RecordingClient r;
        r.client.OnClose({"Close", [&r] {
                              r.Record("Close");
                              r.client.Close();
                              r.client.Connect();
                          }});
        r.ConnectTo(device.Port());
        ASSERT_TRUE(WaitUntil([&] { return r.events.size() == 1 && device.current; }, 5000));
        ASSERT_TRUE(WaitUntil([&] { return device.ElapsedMs() - device.acceptsMs[0] >= c.livesMs; }, 5000));
        const qint64 closedAtMs = device.ElapsedMs();
        device.current->disconnectFromHost();
        ASSERT_TRUE(WaitUntil([&] { return device.acceptsMs.size() == 2; }, 3000));
        // A loaded machine may close later than asked: what the pacing
        // still holds back after the close is counted from the life the
        // connection really had.
        const qint64 livedMs = closedAtMs - device.acceptsMs[0];
        const qint64 pacedMs = std::max<qint64>(0, QtTcpClient::kAttemptPacingMs - livedMs);
        const qint64 after = device.acceptsMs[1] - closedAtMs;
        EXPECT_GE(after, pacedMs - 50) << "lived " << livedMs << " ms";
        EXPECT_LE(after, pacedMs + c.lateMs) << "lived " << livedMs << " ms";
        EXPECT_GE(device.acceptsMs[1] - device.acceptsMs[0], QtTcpClient::kAttemptPacingMs - 50);
        ASSERT_GE(r.events.size(), 2u);
        EXPECT_EQ(r.events[1], "Close");
        r.client.Close();
    }
}

TEST(QtTcpClient, RejectsPortsOutsideTheTcpRange) {
    QtTcpClient client;
    for (Long port : {0, -1, 65536}) EXPECT_THROW(client.RemotePort(port), RuntimeError) << port;
    client.RemotePort(65535);
    EXPECT_EQ(client.RemotePort(), 65535);
}

TEST(QtTcpClient, AnAttemptToAFullListenerHangs) {
    testsupport::HangingListener listener;
    RecordingClient r;
    r.ConnectTo(listener.Port());
    Spin(1500);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.client.State(), sckConnecting);
    r.client.Close();
}

// A device that accepts and at once closes or resets every connection, met by
// a caller that reconnects on every event, as the monitor does: about one
// attempt a second, each seen by the device, each ending in exactly one event.
TEST(QtTcpClient, ADeviceThatDropsEveryConnectionGetsOneAttemptASecondEachWithOneEvent) {
    using testsupport::StormDevice;
    for (auto mode : {StormDevice::Mode::Close, StormDevice::Mode::Reset}) {
        SCOPED_TRACE(mode == StormDevice::Mode::Close ? "close" : "reset");
        StormDevice device(mode, 10000);
        RecordingClient r;
        auto again = [&r](const char* event) {
            r.Record(event);
            r.client.Close();
            r.client.Connect();
        };
        r.client.OnError({"Error", [&](WinsockErrorArgs&) { again("Error"); }});
        r.client.OnClose({"Close", [&] { again("Close"); }});
        r.ConnectTo(device.Port());
        Spin(3300);
        r.client.Close();
        Spin(50);
        const std::vector<long long> accepts = device.Stop();

        const auto ends = std::count(r.events.begin(), r.events.end(), "Error") +
                          std::count(r.events.begin(), r.events.end(), "Close");
        EXPECT_GE(r.client.Attempts(), 3u);
        EXPECT_LE(r.client.Attempts(), 4u);
        EXPECT_EQ(static_cast<std::uint64_t>(accepts.size()), r.client.Attempts())
            << "every attempt reached the device";
        EXPECT_GE(ends + 1, static_cast<long>(accepts.size()))
            << "every attempt but the last in hand ended in an event";
        EXPECT_LE(ends, static_cast<long>(accepts.size()));
        for (std::size_t i = 1; i < accepts.size(); ++i) EXPECT_GE(accepts[i] - accepts[i - 1], 950) << "attempt " << i;
    }
}

// A device with a small receive buffer that stops reading: SendData refuses
// once about 1 MB waits in the client, beside what the kernel
// holds, and goes on refusing until that backlog drains. Once the device
// reads again, every byte SendData took reaches it, in order, and SendData
// takes requests again.
TEST(QtTcpClient, TheSendBacklogHoldsAtMostOneMegabyte) {
    testsupport::StalledReader device(4096);
    RecordingClient r;
    r.ConnectTo(device.Port());
    ASSERT_TRUE(WaitUntil([&] { return r.events.size() == 1; }, 5000));
    ASSERT_TRUE(device.Accept());
    // The client's side of the kernel holds little too, so that what SendData
    // takes is near the client's own backlog.
    const int fd = testsupport::DescriptorOfLocalPort(static_cast<quint16>(r.client.LocalPort()));
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    constexpr std::size_t kRequest = 32 * 1024;
    std::string sent;  // everything SendData took
    std::string failure;
    long long kernelSending = 0, deviceUnread = 0;
    for (int i = 0; i < 512 && failure.empty(); ++i) {
        const std::string request(kRequest, static_cast<char>('a' + i % 26));
        try {
            r.client.SendData(request);
            sent += request;
        } catch (const RuntimeError& e) {
            failure = e.Description();
            // The client's side first: a byte the device's side holds as
            // well is then counted twice, never not at all.
            int unsent = 0;
            ::ioctl(fd, SIOCOUTQ, &unsent);
            kernelSending = unsent;
            deviceUnread = device.Unread();
        }
        if (i % 4 == 0) Spin(1);
    }
    ASSERT_EQ(failure, "Out of buffer space");
    const long long backlog = static_cast<long long>(sent.size()) - kernelSending - deviceUnread;
    SCOPED_TRACE("taken " + std::to_string(sent.size()) + ", in the kernel " + std::to_string(kernelSending) + " + " +
                 std::to_string(deviceUnread));
    constexpr long long kOneMegabyte = 1024 * 1024;
    EXPECT_LE(backlog, kOneMegabyte);
    EXPECT_GT(backlog, kOneMegabyte - static_cast<long long>(kRequest) - device.ReceiveBuffer())
        << "refused only once the backlog is near full";
    EXPECT_THROW(r.client.SendData("x"), RuntimeError) << "nothing more is queued while the backlog stands";

    std::string received;
    ASSERT_TRUE(WaitUntil(
        [&] {
            received += device.Read().toStdString();
            return received.size() >= sent.size();
        },
        10000));
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "every byte, once, in order";
    r.client.SendData("x");
    ASSERT_TRUE(WaitUntil([&] { return (received += device.Read().toStdString()).size() > sent.size(); }, 5000));
    EXPECT_EQ(received.substr(sent.size()), "x");
    r.client.Close();
}

// A reset that a request meets before the connection is read again is still
// a reset: the kernel tells the error to the send, and then reads the
// connection as if it had closed. With requests waiting in the backlog or none.
TEST(QtTcpClient, AResetThatASendMeetsFirstIsStillTheErrorEvent10054) {
    for (const int waiting : {0, 8}) {
        SCOPED_TRACE(std::to_string(waiting) + " requests waiting");
        testsupport::StalledReader device(4096);
        RecordingClient r;
        r.ConnectTo(device.Port());
        ASSERT_TRUE(WaitUntil([&] { return r.events.size() == 1; }, 5000));
        ASSERT_TRUE(device.Accept());
        for (int i = 0; i < waiting; ++i) r.client.SendData(std::string(32 * 1024, '7'));
        device.Reset();
        QThread::msleep(50);  // the reset has reached the client's socket, unread
        r.client.SendData("19256\r");
        ASSERT_TRUE(WaitUntil([&] { return r.events.size() == 2; }, 5000));
        Spin(100);
        EXPECT_EQ(r.events, (std::vector<std::string>{"Connect", "Error"}));
        EXPECT_EQ(r.lastError.Number, 10054);
        EXPECT_EQ(r.lastError.Description, "Connection reset by peer");
        EXPECT_EQ(r.client.State(), sckError);
        r.client.Close();
    }
}

// A host given by name is looked up, and its addresses are tried in turn,
// each attempt paced like any other.
TEST(QtTcpClient, AHostNameIsLookedUpAndItsAddressesTried) {
    LoopbackDevice device;  // on 127.0.0.1 only; "localhost" may name ::1 first
    RecordingClient r;
    r.client.RemoteHost("localhost");
    r.client.RemotePort(device.Port());
    r.clock.start();
    r.client.Connect();
    ASSERT_TRUE(WaitUntil([&] { return !r.events.empty(); }, 5000));
    EXPECT_EQ(r.events.front(), "Connect");
    EXPECT_EQ(device.connections, 1);
    EXPECT_LE(r.client.Attempts(), 2u);
    r.client.Close();
}

// Until every lookup under way has ended on its thread and its answer has
// been handed to the client it was for.
void AnswerEveryLookup() {
    ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(30000));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// A host name's answer that comes after Close, or after the client is gone,
// is dropped: no attempt, no event.
TEST(QtTcpClient, ALookupAnsweredAfterCloseOrTheClientsEndIsDropped) {
    LoopbackDevice device;
    {
        RecordingClient r;
        r.client.RemoteHost("localhost");
        r.client.RemotePort(device.Port());
        r.client.Connect();
        EXPECT_EQ(r.client.State(), sckResolvingHost);
        r.client.Close();
        AnswerEveryLookup();
        EXPECT_TRUE(r.events.empty());
        EXPECT_EQ(r.client.Attempts(), 0u);
        EXPECT_EQ(device.connections, 0);
    }
    {
        auto gone = std::make_unique<RecordingClient>();
        gone->client.RemoteHost("localhost");
        gone->client.RemotePort(device.Port());
        gone->client.Connect();
        gone.reset();
        RecordingClient after;  // made while the answer may still be on its way
        AnswerEveryLookup();
        EXPECT_TRUE(after.events.empty());
        EXPECT_EQ(device.connections, 0);
    }
}

// An IPv6 address is connected to as it is given.
TEST(QtTcpClient, AnIPv6LoopbackAddress) {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no IPv6 loopback here";
    RecordingClient r;
    r.client.RemoteHost("::1");
    r.client.RemotePort(server.serverPort());
    r.client.Connect();
    ASSERT_TRUE(WaitUntil([&] { return !r.events.empty(); }, 5000));
    EXPECT_EQ(r.events.front(), "Connect");
    EXPECT_TRUE(server.hasPendingConnections() || server.waitForNewConnection(1000));
    EXPECT_GT(r.client.LocalPort(), 0);
    r.client.Close();
}

// The round trip ends when the first piece of the reply is read from the
// socket, not when the last is, nor when the reply is handed over: a reply in
// two pieces, the second 120 ms after the first, is handed over whole with
// the first piece's moment. Its data event is handled while the pieces come
// in two ways: the handler leaves the first piece unread and reads at the
// second piece's event, or it runs pending events (the second piece's read
// among them) before it reads.
TEST(QtTcpClient, TheRoundTripEndsAtTheFirstPieceOfTheReplyRead) {
    enum class Handler { ReadsAtTheSecondEvent, RunsPendingEventsFirst };
    for (const Handler how : {Handler::ReadsAtTheSecondEvent, Handler::RunsPendingEventsFirst}) {
        SCOPED_TRACE(how == Handler::ReadsAtTheSecondEvent ? "reads at the second event" : "runs pending events first");
        LoopbackDevice device(LoopbackDevice::Mode::Silent);
        QtTcpClient client;
        bool connected = false;
        int events = 0;
        bool inHandler = false, reentered = false;
        std::string data;
        std::int64_t readAtUs = -1;  // when the handler read, on the client's clock
        auto read = [&] {
            client.GetData(data);
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            readAtUs = std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
        };
        client.OnConnect({"Connect", [&] { connected = true; }});
        client.OnDataArrival({"DataArrival", [&](Long) {
                                  ++events;
                                  if (inHandler) {
                                      reentered = true;
                                      return;
                                  }
                                  if (how == Handler::ReadsAtTheSecondEvent) {
                                      if (events == 2) read();
                                      return;
                                  }
                                  inHandler = true;
                                  WaitUntil([&] { return reentered; }, 5000);
                                  inHandler = false;
                                  read();
                              }});
        client.RemoteHost("127.0.0.1");
        client.RemotePort(device.Port());
        client.Connect();
        ASSERT_TRUE(WaitUntil([&] { return connected && device.current; }, 5000));
        client.SendData("19256");
        ASSERT_TRUE(WaitUntil([&] { return !device.received.isEmpty(); }, 5000));
        QTcpSocket* peer = device.current;
        peer->write("12.");
        peer->flush();
        QTimer::singleShot(120, peer, [peer] {
            peer->write("5\r\n");
            peer->flush();
        });
        ASSERT_TRUE(WaitUntil([&] { return !data.empty(); }, 5000));
        EXPECT_EQ(data, "12.5\r\n") << "handed over whole";
        EXPECT_EQ(events, 2);
        const std::int64_t sent = client.SentAtUs(), received = client.ReceivedAtUs();
        ASSERT_GE(sent, 0);
        EXPECT_GE(received, sent);
        EXPECT_GE(readAtUs - sent, 100'000) << "read once the second piece was in";
        EXPECT_LT(received - sent, 60'000) << "the round trip ends at the first piece";
        client.Close();
    }
}
