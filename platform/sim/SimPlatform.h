// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Version.h"
#include "base/RuntimeError.h"
#include "platform/Controls.h"
#include "platform/Handlers.h"
#include "platform/headless/HeadlessControls.h"

// A simulated platform for the logic's tests: a virtual clock that fires due
// timers in order, a scripted TCP client that records every call, and an
// event queue that pending-event processing runs. Nothing here waits for real time.
namespace tolvane::sim {

class SimPlatform;

// An error raised in an unguarded handler, as the dispatcher caught it.
struct CaughtError {
    std::string handler;
    std::string description;
};

// The plain controls are the headless ones; the operator's clicks are
// dispatched as the event loop would, so that an error is caught and recorded.
using SimTextField = headless::TextField;
using SimShape = headless::Shape;
using SimListBox = headless::ListBox;

class SimCheckBox : public headless::CheckBox {
public:
    explicit SimCheckBox(SimPlatform& platform, std::string caption = {});
};

class SimCommandButton : public headless::CommandButton {
public:
    explicit SimCommandButton(SimPlatform& platform);
};

class SimTimer : public ITimer {
public:
    SimTimer(SimPlatform& platform, Long interval);
    ~SimTimer() override;
    bool Enabled() const override { return enabled_; }
    void Enabled(bool enabled) override;
    Long Interval() const override { return interval_; }
    void Interval(Long ms) override;
    void OnTimer(Handler handler) override { tick_ = std::move(handler); }

    // Virtual time of the next tick, in microseconds; empty while idle.
    std::optional<std::int64_t> NextTickUs() const;

private:
    friend class SimPlatform;
    void Schedule();
    SimPlatform& platform_;
    bool enabled_ = false;
    Long interval_;
    std::int64_t dueUs_ = 0;
    std::uint64_t order_ = 0;
    Handler tick_;
};

class SimWindow : public IWindow {
public:
    explicit SimWindow(SimPlatform& platform) : platform_(platform) {}
    std::string Caption() const override { return caption_; }
    void Caption(const std::string& caption) override { caption_ = caption; }
    void OnLoad(Handler handler) override { load_ = std::move(handler); }
    void OnUnload(Event<Integer&> handler) override { unload_ = std::move(handler); }
    void Load();
    // Returns the cancel flag as the handler left it.
    Integer Unload();

private:
    SimPlatform& platform_;
    std::string caption_ = "Tolvane";
    Handler load_;
    Event<Integer&> unload_;
};

class SimApp : public IApp {
public:
    explicit SimApp(SimPlatform& platform) : platform_(platform) {}
    void DoEvents() override;
    Integer Major() const override { return TOLVANE_VERSION_MAJOR; }
    Integer Minor() const override { return TOLVANE_VERSION_MINOR; }
    Integer Revision() const override { return TOLVANE_VERSION_PATCH; }
    int DoEventsCalls() const { return doEventsCalls_; }

private:
    SimPlatform& platform_;
    int doEventsCalls_ = 0;
};

// Date and time from the virtual clock, which starts at 2026-12-20 10:00:00.
class SimClock : public IClock {
public:
    explicit SimClock(SimPlatform& platform) : platform_(platform) {}
    std::string DateText() const override;
    std::string TimeText() const override;
    std::int64_t EpochMs() const override;
    std::string TimeOfDay(std::int64_t epochMs) const override;

private:
    SimPlatform& platform_;
};

// The scripted TCP client. The test raises its events; every call the logic
// makes is recorded in Calls(), e.g. "RemoteHost 127.0.0.1", "Connect",
// "SendData 19256\r".
class SimTcpClient : public ITcpClient {
public:
    explicit SimTcpClient(SimPlatform& platform) : platform_(platform) {}

    std::string RemoteHost() const override { return host_; }
    void RemoteHost(const std::string& host) override;
    Long RemotePort() const override { return port_; }
    void RemotePort(Long port) override;
    void Connect() override;
    void Close() override;
    Integer State() const override { return state_; }
    void SendData(const std::string& data) override;
    void GetData(std::string& data) override;
    Long LocalPort() const override { return localPort_; }
    // On the virtual clock: the moment of the SendData call, and the moment
    // the first of the data GetData returns was raised.
    std::int64_t SentAtUs() const override { return sentAtUs_; }
    std::int64_t ReceivedAtUs() const override { return receivedAtUs_; }

    void OnConnect(Handler handler) override { connect_ = std::move(handler); }
    void OnDataArrival(Event<Long> handler) override { dataArrival_ = std::move(handler); }
    void OnError(Event<WinsockErrorArgs&> handler) override { error_ = std::move(handler); }
    void OnClose(Handler handler) override { close_ = std::move(handler); }

    // Scripting: each of these sets the state and runs the event's handler now.
    void RaiseConnect(Long localPort = 50000);
    void RaiseDataArrival(const std::string& data);
    void RaiseError();
    void RaiseClose();
    // The same, queued for the event loop (or pending-event processing).
    void PostConnect(Long localPort = 50000);
    // An Error event already queued: it finds the state as it is when it runs.
    void PostError();

    void SetState(Integer state) { state_ = state; }
    // Makes the next calls fail with the given description until cleared.
    std::optional<std::string> sendDataFails;
    std::optional<std::string> getDataFails;

    const std::vector<std::string>& Calls() const { return calls_; }
    int Count(const std::string& call) const;
    // The texts given to SendData, in order.
    const std::vector<std::string>& Sent() const { return sent_; }
    void ClearCalls() { calls_.clear(); }

private:
    void DeliverError();
    SimPlatform& platform_;
    std::string host_;
    Long port_ = 0;
    Integer state_ = sckClosed;
    Long localPort_ = 0;
    std::string buffer_;
    std::int64_t bufferSinceUs_ = -1;
    std::int64_t sentAtUs_ = -1;
    std::int64_t receivedAtUs_ = -1;
    std::vector<std::string> calls_;
    std::vector<std::string> sent_;
    Handler connect_;
    Event<Long> dataArrival_;
    Event<WinsockErrorArgs&> error_;
    Handler close_;
};

class SimPlatform {
public:
    // Runs a handler as the event loop would: an unguarded error is caught
    // here and recorded in Errors().
    template <class... Args, class... Passed>
    void Dispatch(const Event<Args...>& handler, Passed&&... args) {
        RunDispatched(
            handler,
            [this](const std::string& name, const std::string& description) {
                errors_.push_back({name, description});
            },
            std::forward<Passed>(args)...);
    }

    // Queues an event; the event loop or pending-event processing runs it.
    void Post(std::function<void()> event) { pending_.push_back(std::move(event)); }
    // Runs every queued event, also those queued while running.
    void RunPending();
    std::size_t PendingCount() const { return pending_.size(); }

    // Advances the virtual clock, firing each timer tick at its moment, in order,
    // and running queued events at each moment, as the event loop would.
    void AdvanceUs(std::int64_t us);
    void AdvanceMs(std::int64_t ms) { AdvanceUs(ms * 1000); }
    std::int64_t NowUs() const { return nowUs_; }

    const std::vector<CaughtError>& Errors() const { return errors_; }
    void ClearErrors() { errors_.clear(); }

private:
    friend class SimTimer;
    std::uint64_t NextOrder() { return ++order_; }

    std::int64_t nowUs_ = 0;
    std::uint64_t order_ = 0;
    std::vector<SimTimer*> timers_;
    std::deque<std::function<void()>> pending_;
    std::vector<CaughtError> errors_;
};

}  // namespace tolvane::sim
