// SPDX-License-Identifier: Apache-2.0
#include "watch/Link.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "Version.h"
#include "platform/headless/HeadlessControls.h"
#include "platform/qt/QtRuntime.h"
#include "platform/qt/QtTcpClient.h"

namespace tolvane::watch {
namespace {

// The link whose handler runs, innermost first.
const std::string* g_current = nullptr;
// How many links' handlers run inside one another at this moment, and the
// most there have been.
int g_depth = 0;
int g_deepest = 0;
// Set once the probe is to stop: from then on no link's handler runs.
std::atomic<bool> g_ending{false};

class HandlerDepth {
public:
    HandlerDepth() { g_deepest = std::max(g_deepest, ++g_depth); }
    ~HandlerDepth() { --g_depth; }
    HandlerDepth(const HandlerDepth&) = delete;
    HandlerDepth& operator=(const HandlerDepth&) = delete;
};

class CurrentLink {
public:
    explicit CurrentLink(const std::string* name) : previous_(g_current) { g_current = name; }
    ~CurrentLink() { g_current = previous_; }
    CurrentLink(const CurrentLink&) = delete;
    CurrentLink& operator=(const CurrentLink&) = delete;

private:
    const std::string* previous_;
};

// A handler that runs as the link's own, so that what it reports names the link.
template <class... Args>
Event<Args...> AsLinks(const std::string* name, Event<Args...> handler) {
    if (!handler) return handler;
    auto fn = std::move(handler.fn);
    handler.fn = [name, fn = std::move(fn)](Args... args) {
        if (g_ending.load(std::memory_order_relaxed)) return;
        const HandlerDepth depth;
        const CurrentLink current(name);
        fn(std::forward<Args>(args)...);
    };
    return handler;
}

// A timer whose ticks run as the link's. The links' timers share the
// thread's one scheduler (a heap of due times on one kernel timer), so that
// thousands of links cost the loop what a few do.
class LinkTimer : public ITimer {
public:
    LinkTimer(const std::string* name, Long interval)
        : name_(name), timer_(interval, qt::PeriodicTicker::Timer::Shared) {}
    bool Enabled() const override { return timer_.Enabled(); }
    void Enabled(bool enabled) override { timer_.Enabled(enabled); }
    Long Interval() const override { return timer_.Interval(); }
    void Interval(Long ms) override { timer_.Interval(ms); }
    void OnTimer(Handler handler) override { timer_.OnTimer(AsLinks(name_, std::move(handler))); }

private:
    const std::string* name_;
    qt::QtTimer timer_;
};

// The TCP client, whose events run as the link's.
class LinkClient : public ITcpClient {
public:
    explicit LinkClient(const std::string* name) : name_(name) {}
    std::string RemoteHost() const override { return client_.RemoteHost(); }
    void RemoteHost(const std::string& host) override { client_.RemoteHost(host); }
    Long RemotePort() const override { return client_.RemotePort(); }
    void RemotePort(Long port) override { client_.RemotePort(port); }
    void Connect() override { client_.Connect(); }
    void Close() override { client_.Close(); }
    Integer State() const override { return client_.State(); }
    void SendData(const std::string& data) override { client_.SendData(data); }
    void GetData(std::string& data) override { client_.GetData(data); }
    Long LocalPort() const override { return client_.LocalPort(); }
    std::int64_t SentAtUs() const override { return client_.SentAtUs(); }
    std::int64_t ReceivedAtUs() const override { return client_.ReceivedAtUs(); }
    void OnConnect(Handler handler) override { client_.OnConnect(AsLinks(name_, std::move(handler))); }
    void OnDataArrival(Event<Long> handler) override { client_.OnDataArrival(AsLinks(name_, std::move(handler))); }
    void OnError(Event<WinsockErrorArgs&> handler) override { client_.OnError(AsLinks(name_, std::move(handler))); }
    void OnClose(Handler handler) override { client_.OnClose(AsLinks(name_, std::move(handler))); }

    qt::QtTcpClient& Client() { return client_; }

private:
    const std::string* name_;
    qt::QtTcpClient client_;
};

// A link's pending-event processing: what is queued for the link itself
// (its client's deferred deliveries) and nothing else. The probe's links
// share one event loop; processing all of it here would run other links'
// handlers inside this one's, and theirs in turn, as deep as there are links
// failing at once. The forced reconnect calls this between closing and
// connecting again, and needs nothing more: the probe has no operator and
// draws nothing.
class LinkApp : public IApp {
public:
    explicit LinkApp(QObject& own) : own_(own) {}
    void DoEvents() override { QCoreApplication::sendPostedEvents(&own_); }
    Integer Major() const override { return TOLVANE_VERSION_MAJOR; }
    Integer Minor() const override { return TOLVANE_VERSION_MINOR; }
    Integer Revision() const override { return TOLVANE_VERSION_PATCH; }

private:
    QObject& own_;
};

}  // namespace

int DeepestHandlerNesting() {
    return g_deepest;
}

void EndHandlers() {
    g_ending.store(true, std::memory_order_relaxed);
}

const std::string& CurrentLinkName() {
    static const std::string none;
    return g_current ? *g_current : none;
}

void ReportLinkError(const std::string& handler, const std::string& description) {
    const std::string& link = CurrentLinkName();
    if (link.empty())
        std::fprintf(stderr, "tolvane-probe: %s (run-time error in %s)\n", description.c_str(), handler.c_str());
    else
        std::fprintf(stderr, "tolvane-probe: link '%s': %s (run-time error in %s)\n", link.c_str(), description.c_str(),
                     handler.c_str());
    std::fflush(stderr);
}

// The window's controls with their starting contents, as the window
// definition gives them.
//
// Nothing reads a link's lists back: each line goes to the observers (the
// event lines, the metrics, the recording) as it is added. So each list keeps
// only its newest whole entries, within kListLines lines and kListTextBytes
// of text, and the record of round trips its newest kRoundTripEvents events,
// so that a link costs the same memory after weeks of faults as at its start.
constexpr std::size_t kListLines = 16;
constexpr std::size_t kListTextBytes = 1024;
constexpr std::size_t kListBlockBytes = 512;
constexpr std::size_t kRoundTripEvents = 16;

struct Link::Parts {
    explicit Parts(const std::string* name)
        : Winsock1(name), tmrSendData(name, 1000), tmrReceiveTimeOut(name, 1000), tmrReConnectTimeOut(name, 7000) {}

    LinkClient Winsock1;  // first: the application's processing is confined to its events
    headless::Window Me;
    LinkApp App{Winsock1.Client().EventContext()};
    qt::QtClock Clock;
    headless::CheckBox chkConnect{"Connect"};
    // The probe has no device address of its own: a link names its host,
    // and a link without one never connects anywhere.
    headless::TextField txtIP{""};
    headless::TextField txtPort{"10000"};
    headless::TextField txtSendData{"19256"};
    headless::CheckBox chkWithCR{"CR"};
    headless::TextField txtInterval{"500"};
    headless::CommandButton cmdChangeTimeInterval;
    headless::TextField txtNewInterval{"500"};
    headless::TextField txtReceiveTimeOut{"5000"};
    headless::CommandButton cmdChangeTimeOut;
    headless::TextField txtNewReceiveTimeout{"5000"};
    headless::Shape shpRun{frmTolvane::kRunColourDark};
    headless::CheckBox chkTolvane{"Tolvane"};
    headless::TextField txtTolvane{"0"};
    headless::TextField txtValueRange{"1"};
    headless::CommandButton cmdClearCheckFault;
    headless::ListBox lstCheckFault{kListLines, kListTextBytes, kListBlockBytes};
    headless::CommandButton cmdClearReceive;
    headless::ListBox lstReceive{kListLines, kListTextBytes, kListBlockBytes};
    headless::ListBox lstReConnectTimeOut{kListLines, kListTextBytes, kListBlockBytes};
    headless::ListBox lstReceiveTimeOut{kListLines, kListTextBytes, kListBlockBytes};
    headless::ListBox lstWinsockError{kListLines, kListTextBytes, kListBlockBytes};
    headless::ListBox lstSubError{kListLines, kListTextBytes, kListBlockBytes};
    headless::CommandButton cmdClearReConnectTimeOut;
    headless::CommandButton cmdClearReceiveTimeOut;
    headless::CommandButton cmdWinsockError;
    headless::CommandButton cmdClearSubError;
    LinkTimer tmrSendData;
    LinkTimer tmrReceiveTimeOut;
    LinkTimer tmrReConnectTimeOut;

    frmTolvane logic{ControlsOf(*this)};
};

Link::Link(std::string name, LinkOptions options)
    : name_(std::move(name)), options_(std::move(options)), p_(std::make_unique<Parts>(&name_)) {
    const CurrentLink current(&name_);
    p_->logic.KeepRoundTripEvents(kRoundTripEvents);
    p_->Me.Load();
    ApplyLinkOptions(options_, p_->logic.Controls(), p_->logic);
}

Link::~Link() {
    try {
        Stop();
    } catch (const RuntimeError& e) { ReportLinkError(e.Handler(), e.Description()); }
}

void Link::Start() {
    if (running_ || stopped_) return;
    if (!options_.host || options_.host->empty()) throw RuntimeError("link '" + name_ + "': no host to connect to");
    const CurrentLink current(&name_);
    running_ = true;
    LinkOptions connect = options_;
    connect.connect = true;
    ConnectLink(connect, p_->logic.Controls());
}

void Link::Stop() {
    if (stopped_) return;
    stopped_ = true;
    running_ = false;
    const CurrentLink current(&name_);
    p_->chkConnect.Value(0);
    (void)p_->Me.Unload();
}

frmTolvane& Link::Logic() {
    return p_->logic;
}
frmTolvaneControls& Link::Controls() {
    return p_->logic.Controls();
}
qt::QtTcpClient& Link::Client() {
    return p_->Winsock1.Client();
}

}  // namespace tolvane::watch
