// The probe at fleet scale: thousands of links failing at once, a reader of
// stdout that stalls, lists that would grow, reloads and stops of many links.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "ProbeSupport.h"
#include "watch/Link.h"

using testsupport::WaitUntil;
using namespace tolvane;

namespace {

// A port on 127.0.0.1 that is bound and not listened on: every attempt to
// connect to it is refused at once, and no one else takes it while it lives.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// As many descriptors as the system lets this process have; how many that is.
rlim_t RaiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// The links, as a configuration file: n links named l0, l1, ... to one port.
QByteArray Links(int n, int port, const char* extra = "") {
    QByteArray text;
    for (int i = 0; i < n; ++i)
        text += QString("[[link]]\nname = \"l%1\"\nhost = \"127.0.0.1\"\nport = %2\n%3")
                    .arg(i)
                    .arg(port)
                    .arg(extra)
                    .toUtf8();
    return text;
}

// How many links this machine lets a test run: wanted, or fewer where the
// descriptors are fewer (each link holds one while it tries).
int LinksThisMachineAllows(int wanted) {
    const rlim_t files = RaiseFileLimit();
    return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(wanted), files > 200 ? files - 200 : 0));
}

}  // namespace

// Thousands of links in this process refused at once: each one's forced
// reconnect runs no other link's handler inside its own.
TEST(ProbeFleet, RefusedLinksNeverRunInsideEachOther) {
    const int n = LinksThisMachineAllows(2000);
    ASSERT_GE(n, 1000) << "too few descriptors for the test";
    ClosedPort closed;
    std::vector<std::unique_ptr<watch::Link>> links;
    for (int i = 0; i < n; ++i) {
        LinkOptions o;
        TakeLinkOption(o, "--host", "127.0.0.1");
        TakeLinkOption(o, "--port", std::to_string(closed.Port()));
        links.push_back(std::make_unique<watch::Link>("l" + std::to_string(i), o));
    }
    for (auto& link : links) link->Start();
    // Each link is refused about once a second: three rounds of it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& link : links)
                if (link->Logic().State().intWinsockErrorCount < 3) return false;
            return true;
        },
        60000));
    EXPECT_EQ(watch::DeepestHandlerNesting(), 1) << "a link's handler ran inside another's";
    for (auto& link : links) link->Stop();
}

// A probe of thousands of links refused at once ends within a second of
// SIGTERM, however many of them fail in the same pass of its event loop.
TEST(ProbeFleet, SigtermEndsThousandsOfRefusedLinksAtOnce) {
    const int n = LinksThisMachineAllows(10000);
    ASSERT_GE(n, 2000) << "too few descriptors for the test";
    ClosedPort closed;
    QTemporaryDir dir;
    const QString path = WriteFile(dir, "probe.toml", Links(n, closed.Port()));
    ProbeProcess probe({"--config", path, "--quiet"});
    // Every link started and refused a few times over.
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"list=WinsockError"}) >= 3 * n; }, 60000));
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    probe.Signal(SIGTERM);
    ASSERT_EQ(probe.Finish(30000), 0);
    // A second is the promise; the bound is wide for a loaded machine, and far
    // below the many seconds a probe takes whose links run inside each other.
    EXPECT_LT(sinceSignal.elapsed(), 3000) << n << " links";
    EXPECT_EQ(probe.Err().count("stopped\n"), n);
}
