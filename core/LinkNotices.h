// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/MonitorEvents.h"

namespace tolvane {

// A notice for the operator's desktop.
struct LinkNotice {
    enum class Kind { Lost, Back, ValueFaults };
    Kind kind;
    std::string summary;  // "Link to 127.0.0.1:10000 lost"
    std::string body;     // what happened, in a sentence
};

// Decides when the operator hears of the link, from the monitor's events:
// - lost: a receive time-out, a socket error or a close by the device after
//   the device had answered;
// - back: the device's first reply after that, with how long it was down;
// - value faults: a burst begins, kBurstFaults replies outside the band
//   within the quiet time, none of them in a burst already; the burst ends
//   once the quiet time passes without a fault.
// The operator's own tick of Connect starts afresh: a device that does not
// answer then was not lost (one that was lost is still told when it is back).
// Each change is told once. Two notices are at least the gap apart: a change
// within the gap is told with the first event after it, as the state then
// stands, and not at all when the link is back in the state told last.
class LinkNotices : public IMonitorObserver {
public:
    static constexpr int kBurstFaults = 3;
    using Send = std::function<void(const LinkNotice&)>;
    explicit LinkNotices(Send send, std::int64_t gapMs = 30'000, std::int64_t quietMs = 60'000);

    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t epochMs) override;
    void ReceiveTimedOut(std::int64_t epochMs) override;
    void SocketError(Integer number, const std::string& description, std::int64_t epochMs) override;
    void DeviceClosed(std::int64_t epochMs) override;
    void WatchdogTicked(std::int64_t epochMs) override;
    void Connected(std::int64_t epochMs) override;
    void ConnectTicked(std::int64_t epochMs) override;
    void ValueTested(Single value, bool fault, std::int64_t epochMs) override;
    void SettingsChanged(const MonitorSettings& settings, std::int64_t epochMs) override;

    // How long the link was down, in words: "45 s", "2 min 5 s", "3 h 20 min".
    static std::string Duration(std::int64_t ms);

private:
    enum class Link { Unknown, Up, Down };
    void Lost(const std::string& why, std::int64_t epochMs);
    // Tells what waits once the gap is over.
    void Due(std::int64_t epochMs);
    void Offer(LinkNotice notice, std::int64_t epochMs);
    std::string LinkName() const;

    Send send_;
    std::int64_t gapMs_, quietMs_;
    MonitorSettings settings_;
    Link link_ = Link::Unknown;
    std::int64_t lostAtMs_ = 0;
    std::optional<LinkNotice::Kind> toldLink_;  // the link's state told last
    std::optional<std::int64_t> toldAtMs_;      // when the last notice went
    std::optional<LinkNotice> waitingLink_, waitingFaults_;
    bool inBurst_ = false;
    std::int64_t faultTimes_[kBurstFaults] = {};  // the latest faults' moments, oldest first
    int faults_ = 0;                              // how many of them are set
};

}  // namespace tolvane
