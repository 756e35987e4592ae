// SPDX-License-Identifier: Apache-2.0
// The window's --metrics: the built program, offscreen, serving its one link
// as "window" while it polls the device simulator on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <string>

#include "Exposition.h"
#include "HttpGet.h"
#include "e2e/DevSim.h"
#include "qt/QtTestSupport.h"

using testsupport::WaitUntil;
using tolvane::test::Exposition;

namespace {

// The built window, run headless as a user would start it from a shell.
class WindowProcess {
public:
    // Blocks for up to 5 s until the program has started. A failed start is not reported here; it
    // shows as Running() being false.
    explicit WindowProcess(const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_RUNTIME_DIR", TOLVANE_TEST_RUNTIME_DIR);
        process_.setProcessEnvironment(env);
        // Nothing of the user's remembered settings is read or kept.
        testsupport::EndsWithTheTest(process_);
        process_.start(QStringLiteral(TOLVANE_WINDOW_PATH), QStringList{"--no-remember"} + args);
        process_.waitForStarted(5000);
    }
    // An ASSERT that fails leaves the test early, so a window still running is killed here. After
    // a successful Finish() there is nothing left to do.
    ~WindowProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool Running() const { return process_.state() == QProcess::Running; }
    // Call it only while the program runs: processId() is 0 otherwise, and kill() with pid 0
    // signals the test's own process group.
    void Signal(int signal) { ::kill(static_cast<pid_t>(process_.processId()), signal); }
    // Waits for the end; -1 when it does not come in time or the program crashed.
    int Finish(int timeoutMs) {
        // waitForFinished() also returns false for a process already seen to have ended, so a
        // second call gives -1 whatever the exit code was.
        if (!process_.waitForFinished(timeoutMs)) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // Reading drains the pipe, so the text is gathered in err_ and each call returns everything
    // from the start.
    std::string Err() {
        err_ += process_.readAllStandardError();
        return err_.toStdString();
    }

private:
    QProcess process_;
    QByteArray err_;
};

// Any status but 200 gives an empty Exposition, in which Sample() finds nothing. A caller can
// therefore poll before the port is served.
Exposition Scrape(quint16 port, const char* host = "127.0.0.1") {
    const tolvane::test::HttpReply r = tolvane::test::HttpGet(port, "/metrics", 2000, host);
    return r.status == 200 ? tolvane::test::ParseExposition(r.body) : Exposition{};
}

// The series must match the sample's key exactly, labels and their order included. A missing one
// gives -1, which no count reaches, so waits for a minimum go on.
double Sample(const Exposition& e, const std::string& series) {
    const auto it = e.samples.find(series);
    return it == e.samples.end() ? -1 : it->second;
}

}  // namespace

// On IPv4 and on IPv6 loopback alike.
TEST(WindowMetrics, ServesItsLinkWhileConnectedAndStopsCleanly) {
    // On IPv6 with every series, on IPv4 with the lighter default set.
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        const bool detail = std::string(host) == "::1";
        DevSim sim({"--answer", "fixed:60.00", "--crlf"});
        ASSERT_TRUE(sim.Started());
        const quint16 port = testsupport::FreePortBelowEphemeralRange();
        ASSERT_NE(port, 0);
        const bool v6 = std::string(host).find(':') != std::string::npos;
        // An IPv6 host needs brackets to keep its colons apart from the port's: ::1 with port 9100
        // becomes [::1]:9100.
        const QString address = (v6 ? "[" + QString(host) + "]" : QString(host)) + ":" + QString::number(port);
        // Loopback only: the address is given before --connect ticks Connect.
        QStringList args{"--host",    "127.0.0.1", "--port", QString::number(sim.Port()), "--interval", "20",
                         "--connect", "--metrics", address};
        if (detail) args << "--metrics-detail";
        WindowProcess window(args);
        ASSERT_TRUE(window.Running()) << window.Err();

        const std::string replies = "tolvane_replies_total{link=\"window\"}";
        Exposition first;
        // The lambda stores each scrape in first, so the checks below see the very scrape that
        // ended the wait.
        ASSERT_TRUE(WaitUntil([&] { return Sample(first = Scrape(port, host), replies) >= 3; }, 10000))
            << "replies: " << Sample(first, replies) << "\n"
            << window.Err();
        EXPECT_TRUE(first.errors.empty()) << first.errors.front();
        Exposition later;
        // With 3 replies in first, later must show at least 7.
        EXPECT_TRUE(
            WaitUntil([&] { return Sample(later = Scrape(port, host), replies) > Sample(first, replies) + 3; }, 10000))
            << "replies grow: " << Sample(first, replies) << " then " << Sample(later, replies);
        EXPECT_EQ(Sample(later, "tolvane_connected{link=\"window\"}"), 1);
        // Exactly 1 also shows that the link has not reconnected since the start.
        EXPECT_EQ(Sample(later, "tolvane_connections_total{link=\"window\"}"), 1);
        EXPECT_EQ(Sample(later, "tolvane_receive_timeouts_total{link=\"window\"}"), 0);
        EXPECT_EQ(Sample(later, "tolvane_last_value{link=\"window\"}"), 60);
        // A request still awaiting its reply may be counted already, so the two need not be equal.
        EXPECT_GE(Sample(later, "tolvane_requests_total{link=\"window\"}"), Sample(later, replies));
        EXPECT_EQ(later.OfLink("window").size(), later.LinkSeriesCount()) << "the window serves its one link only";
        EXPECT_EQ(Sample(later, "tolvane_link_info{link=\"window\",host=\"127.0.0.1\",port=\"" +
                                    std::to_string(sim.Port()) + "\",line_end=\"none\"}"),
                  1);
        EXPECT_EQ(tolvane::test::HttpGet(port, "/-/ready", 2000, host).status, 200);
        int buckets = 0;
        // rfind() from position 0 matches only a prefix, and each match adds 1.
        for (const auto& [series, value] : later.samples)
            buckets += series.rfind("tolvane_round_trip_seconds_bucket{link=\"window\"", 0) == 0;
        EXPECT_EQ(buckets, detail ? 21 : 7);

        window.Signal(SIGTERM);
        // Exit code 0 needs the program to handle SIGTERM and exit by itself; death by the signal
        // would count as a crash and give -1.
        EXPECT_EQ(window.Finish(10000), 0) << window.Err();
        EXPECT_EQ(tolvane::test::HttpGet(port, "/metrics", 2000, host).status, 0) << "nothing served after the end";
    }
}

TEST(WindowMetrics, AnAddressAlreadyTakenEndsTheProgramNamingIt) {
    QTcpServer taken;
    // Port 0 lets the system choose a free port, which the listener holds until the test ends.
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const QString address = "127.0.0.1:" + QString::number(taken.serverPort());
    WindowProcess window({"--host", "127.0.0.1", "--metrics", address});
    // Code 2 tells this refusal from a time-out or crash, which give -1.
    EXPECT_EQ(window.Finish(15000), 2) << window.Err();
    const std::string err = window.Err();
    // Position 0 requires the message to be the first thing on stderr.
    EXPECT_EQ(err.rfind("tolvane: --metrics: ", 0), 0u) << err;
    EXPECT_NE(err.find(address.toStdString()), std::string::npos) << err;
    EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}
