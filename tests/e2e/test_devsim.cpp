// SPDX-License-Identifier: Apache-2.0
// The device simulator itself, spoken to over a plain socket: what it takes
// for one request, and the answers it writes.
#include <gtest/gtest.h>

#include <QTcpSocket>
#include <memory>
#include <string>
#include <vector>

#include "../qt/QtTestSupport.h"
#include "DevSim.h"

using testsupport::WaitUntil;

namespace {

struct Connection {
    explicit Connection(const DevSim& sim) {
        socket.connectToHost(QHostAddress::LocalHost, sim.Port());
        connected = socket.waitForConnected(5000);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll().toStdString(); });
    }
    void Write(const std::string& bytes) {
        socket.write(bytes.data(), static_cast<qint64>(bytes.size()));
        socket.flush();
    }
    QTcpSocket socket;
    bool connected = false;
    std::string received;
};

}  // namespace

// A request is what precedes a CR, an LF or a CR LF, or what a read brings
// with no line end; a CR LF is one line end, also when the network splits it.
TEST(DevSimRequests, ALineEndEndsOneRequestWhateverItIs) {
    struct Piece {
        std::string bytes;
        std::size_t loggedAfter;  // requests logged once the simulator has read it
    };
    const struct {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<std::string> requests;
    } cases[] = {
        {"CR", {{"19256\r", 1}}, {"19256"}},
        {"LF", {{"19256\n", 1}}, {"19256"}},
        {"CR LF", {{"19256\r\n", 1}}, {"19256"}},
        {"no line end", {{"19256", 1}}, {"19256"}},
        {"two in one read", {{"1\r\n2\r\n", 2}}, {"1", "2"}},
        {"CR LF split after the CR", {{"19256\r", 1}, {"\n", 1}}, {"19256"}},
        {"split before the CR LF", {{"19256", 1}, {"\r\n", 1}}, {"19256"}},
        {"an empty line after an LF", {{"1\n\n", 2}}, {"1", ""}},
        {"an empty line after a CR LF", {{"1\r\n\r\n", 2}}, {"1", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevSim sim({"--answer", "fixed:42.5", "--crlf"});
        ASSERT_TRUE(sim.Started());
        Connection link(sim);
        ASSERT_TRUE(link.connected);
        for (const Piece& piece : c.pieces) {
            link.Write(piece.bytes);
            ASSERT_TRUE(WaitUntil([&] { return sim.Requests().size() >= piece.loggedAfter; }, 5000));
        }
        // A last request of its own: once it is logged, everything before it has been read.
        link.Write("Z\r");
        const std::size_t total = c.requests.size() + 1;
        ASSERT_TRUE(
            WaitUntil([&] { return sim.Requests().size() >= total && link.received.size() >= 6 * total; }, 5000));
        std::vector<std::string> expected = c.requests;
        expected.push_back("Z");
        EXPECT_EQ(sim.Requests(), expected);
        std::string answers;
        for (std::size_t i = 0; i < total; ++i) answers += "42.5\r\n";
        // Nothing more comes: the last request's answer is the last answer.
        EXPECT_EQ(link.received, answers);
    }
}

// The answers in bytes and in templates, as they go out.
TEST(DevSimAnswers, BytesAndTemplates) {
    const struct {
        QStringList args;
        std::string answer;
    } cases[] = {
        {{"--answer", "hex:02 31 32 03"},
         "\x02"
         "12\x03"},
        {{"--answer", "hex:00ff"}, std::string("\x00\xff", 2)},
        {{"--answer", "fixed:42.5", "--template", "VAL=%s"}, "VAL=42.5"},
        {{"--answer", "fixed:42.5", "--template", "+%08.2f V", "--crlf"}, "+00042.50 V\r\n"},
        {{"--answer", "fixed:7", "--template", "\\x02%s\\x03%%"},
         "\x02"
         "7\x03%"},
        {{"--answer", "fixed:OK", "--template", "%s\\r\\n"}, "OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        DevSim sim(c.args);
        ASSERT_TRUE(sim.Started());
        Connection link(sim);
        ASSERT_TRUE(link.connected);
        link.Write("19256\r");
        ASSERT_TRUE(WaitUntil([&] { return link.received.size() >= c.answer.size(); }, 5000));
        EXPECT_EQ(link.received, c.answer);
    }
}

// SIGTERM and SIGINT end the simulator cleanly, its summary written, also
// with connections open: a device of one connection, and one of many.
TEST(DevSimRun, ASignalEndsItCleanlyWithConnectionsOpen) {
    const struct {
        const char* name;
        QStringList args;
        int connections;
        int signal;
    } cases[] = {
        {"no connection, SIGTERM", {}, 0, SIGTERM},
        {"one connection, SIGTERM", {}, 1, SIGTERM},
        {"one connection, SIGINT", {}, 1, SIGINT},
        {"one connection after another, SIGTERM", {}, 2, SIGTERM},
        {"many connections, SIGTERM", {"--many"}, 3, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevSim sim(c.args);
        ASSERT_TRUE(sim.Started());
        std::vector<std::unique_ptr<Connection>> links;
        for (int i = 0; i < c.connections; ++i) {
            links.push_back(std::make_unique<Connection>(sim));
            ASSERT_TRUE(links.back()->connected);
            ASSERT_TRUE(WaitUntil([&] { return sim.Count("connection") == i + 1; }, 5000));
            links.back()->Write("19256\r");
            ASSERT_TRUE(WaitUntil([&] { return links.back()->received == "19256"; }, 5000));
        }
        const QJsonObject summary = sim.Stop(c.signal);
        EXPECT_EQ(sim.Status(), 0);
        EXPECT_EQ(summary["connections"].toInt(), c.connections);
    }
}
