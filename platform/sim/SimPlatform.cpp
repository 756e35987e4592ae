// SPDX-License-Identifier: Apache-2.0
#include "platform/sim/SimPlatform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tolvane::sim {

// Runs the logic without real time or sockets: AdvanceUs moves a virtual clock from one timer tick
// to the next, and the date and time texts and the TCP client's time stamps come from that same
// clock. Clicks, ticks, window and socket events pass through SimPlatform::Dispatch, which records
// an unguarded error. Posted events wait in a queue until AdvanceUs or DoEvents runs it. The
// objects here keep a reference to their platform, so it must outlive them.
SimCheckBox::SimCheckBox(SimPlatform& platform, std::string caption)
    : headless::CheckBox(std::move(caption), [&platform](const Handler& h) { platform.Dispatch(h); }) {}

SimCommandButton::SimCommandButton(SimPlatform& platform)
    : headless::CommandButton([&platform](const Handler& h) { platform.Dispatch(h); }) {}

SimTimer::SimTimer(SimPlatform& platform, Long interval) : platform_(platform), interval_(interval) {
    platform_.timers_.push_back(this);
}

SimTimer::~SimTimer() {
    std::erase(platform_.timers_, this);
}

void SimTimer::Schedule() {
    dueUs_ = platform_.NowUs() + std::int64_t{interval_} * 1000;
    order_ = platform_.NextOrder();
}

void SimTimer::Enabled(bool enabled) {
    // Enabling a running timer again does not restart its wait.
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled_) Schedule();
}

void SimTimer::Interval(Long ms) {
    if (ms < 0) throw RuntimeError(kInvalidPropertyValue);
    interval_ = ms;
    // The new interval counts in full from now: set to 500 at 300 ms, the next tick comes at 800
    // ms.
    if (enabled_) Schedule();
}

std::optional<std::int64_t> SimTimer::NextTickUs() const {
    // An enabled timer with interval 0 must stay idle: its tick would be due again at the same
    // moment, and AdvanceUs would never end.
    if (!enabled_ || interval_ == 0) return std::nullopt;
    return dueUs_;
}

void SimWindow::Load() {
    platform_.Dispatch(load_);
}

Integer SimWindow::Unload() {
    Integer cancel = 0;
    platform_.Dispatch(unload_, cancel);
    return cancel;
}

void SimApp::DoEvents() {
    ++doEventsCalls_;
    platform_.RunPending();
}

std::string SimClock::DateText() const {
    // Virtual time zero is 10:00, so the date changes after 14 hours.
    const std::int64_t days = (platform_.NowUs() / 1000000 + 10 * 3600) / 86400;
    // Stays within December for the lengths of time the tests run.
    char text[16];
    std::snprintf(text, sizeof text, "%02d/12/2026", static_cast<int>(20 + days % 11));
    return text;
}

std::string SimClock::TimeText() const {
    const std::int64_t seconds = (platform_.NowUs() / 1000000 + 10 * 3600) % 86400;
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

// The virtual clock starts at 2026-12-20 10:00:00 UTC, and its local time is UTC.
namespace {
constexpr std::int64_t kStartEpochMs = 1'797'760'800'000;
}

std::int64_t SimClock::EpochMs() const {
    return kStartEpochMs + platform_.NowUs() / 1000;
}

std::string SimClock::TimeOfDay(std::int64_t epochMs) const {
    const std::int64_t ms = epochMs % 86'400'000;
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", static_cast<int>(ms / 3'600'000),
                  static_cast<int>(ms / 60'000 % 60), static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    return text;
}

void SimTcpClient::RemoteHost(const std::string& host) {
    calls_.push_back("RemoteHost " + host);
    host_ = host;
}

void SimTcpClient::RemotePort(Long port) {
    // Recorded before the check, so a refused port still shows in Calls() while port_ keeps its
    // old value.
    calls_.push_back("RemotePort " + IntegerToText(port));
    if (port < 1 || port > 65535) throw RuntimeError(kInvalidPropertyValue);
    port_ = port;
}

void SimTcpClient::Connect() {
    calls_.push_back("Connect");
    // Nothing here opens a socket, but a test that would connect anywhere
    // but to this machine is wrong wherever it runs: it stops here.
    const bool loopback = host_.rfind("127.", 0) == 0 || host_ == "::1" || host_ == "localhost";
    // An empty host, as before RemoteHost is set, stops here too. A thrown error would only be
    // recorded by Dispatch, and the test would run on.
    if (!loopback) {
        std::fprintf(stderr, "simulated client: Connect to %s, which is not loopback\n", host_.c_str());
        std::abort();
    }
    state_ = sckConnecting;
}

void SimTcpClient::Close() {
    calls_.push_back("Close");
    state_ = sckClosed;
    buffer_.clear();
    bufferSinceUs_ = -1;
}

void SimTcpClient::SendData(const std::string& data) {
    calls_.push_back("SendData " + data);
    if (sendDataFails) throw RuntimeError(*sendDataFails);
    sent_.push_back(data);
    sentAtUs_ = platform_.NowUs();
}

void SimTcpClient::GetData(std::string& data) {
    calls_.push_back("GetData");
    // A failed read leaves the buffer as it is, so the data can still be read once getDataFails is
    // cleared.
    if (getDataFails) throw RuntimeError(*getDataFails);
    data = buffer_;
    buffer_.clear();
    receivedAtUs_ = bufferSinceUs_;
    bufferSinceUs_ = -1;
}

int SimTcpClient::Count(const std::string& call) const {
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

void SimTcpClient::RaiseConnect(Long localPort) {
    state_ = sckConnected;
    localPort_ = localPort;
    platform_.Dispatch(connect_);
}

void SimTcpClient::RaiseDataArrival(const std::string& data) {
    // Only data reaching an empty buffer sets the time: pieces raised at 100 and 250 µs and read
    // together count as received at 100.
    if (buffer_.empty()) bufferSinceUs_ = platform_.NowUs();
    buffer_ += data;
    // The handler gets the total waiting: 3 bytes unread and 4 new ones give 7.
    platform_.Dispatch(dataArrival_, static_cast<Long>(buffer_.size()));
}

void SimTcpClient::RaiseError() {
    state_ = sckError;
    DeliverError();
}

void SimTcpClient::DeliverError() {
    WinsockErrorArgs args;
    args.Number = 10061;
    args.Description = "Connection is forcefully rejected";
    platform_.Dispatch(error_, args);
}

void SimTcpClient::RaiseClose() {
    state_ = sckClosing;
    platform_.Dispatch(close_);
}

void SimTcpClient::PostConnect(Long localPort) {
    // The queued event holds a bare pointer to this client, which must still exist when it runs.
    platform_.Post([this, localPort] { RaiseConnect(localPort); });
}

void SimTcpClient::PostError() {
    platform_.Post([this] { DeliverError(); });
}

void SimPlatform::RunPending() {
    // Bounded: an event that keeps queueing others cannot spin for ever.
    for (int n = 0; !pending_.empty() && n < 1000000; ++n) {
        auto event = std::move(pending_.front());
        // Taken off the queue before it runs, since the event may call DoEvents and so enter
        // RunPending again, which would otherwise run it twice.
        pending_.pop_front();
        event();
    }
}

void SimPlatform::AdvanceUs(std::int64_t us) {
    const std::int64_t end = nowUs_ + us;
    RunPending();
    for (;;) {
        SimTimer* next = nullptr;
        std::int64_t due = std::numeric_limits<std::int64_t>::max();
        for (SimTimer* t : timers_) {
            const auto tick = t->NextTickUs();
            if (!tick || *tick > end) continue;
            // The earliest tick wins; at the same moment, the one planned first.
            if (*tick < due || (*tick == due && t->order_ < next->order_)) {
                due = *tick;
                next = t;
            }
        }
        if (next == nullptr) break;
        nowUs_ = std::max(nowUs_, due);
        // The next tick is planned before this one runs, so a handler that
        // disables the timer or changes its interval has the last word.
        next->dueUs_ = due + std::int64_t{next->interval_} * 1000;
        // Planning again puts the timer behind others due at the same moment. With 10 ms and 20 ms
        // timers enabled in that order at 0, the first is planned again at 10, so at 20 the second
        // runs before it.
        next->order_ = NextOrder();
        Dispatch(next->tick_);
        RunPending();
    }
    nowUs_ = end;
}

}  // namespace tolvane::sim
