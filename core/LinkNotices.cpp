// SPDX-License-Identifier: Apache-2.0
#include "core/LinkNotices.h"

#include <cstdio>

namespace tolvane {

// Turns monitor events into desktop notices, holding back those that come too soon after the last
// one. Handlers first call Due, which sends what has waited long enough, and then update the link
// state or the fault window; a change worth telling goes through Offer, which sends it or parks
// it. No timer runs here: time is the epochMs passed in, so a parked notice goes out only when a
// later event arrives.
LinkNotices::LinkNotices(Send send, std::int64_t gapMs, std::int64_t quietMs)
    : send_(std::move(send)), gapMs_(gapMs), quietMs_(quietMs) {}

std::string LinkNotices::Duration(std::int64_t ms) {
    // Rounds to the nearest second before the unit is chosen: 59,500 ms becomes 60 s and reads "1
    // min 0 s".
    const std::int64_t s = (ms + 500) / 1000;
    char text[48];
    if (s < 60) std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(s));
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    else
        std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    return text;
}

std::string LinkNotices::LinkName() const {
    if (settings_.host.empty()) return "the device";
    return settings_.host + ":" + std::to_string(settings_.port);
}

void LinkNotices::SettingsChanged(const MonitorSettings& settings, std::int64_t epochMs) {
    Due(epochMs);
    settings_ = settings;
}

void LinkNotices::ReplyReceived(const std::string&, std::int64_t, std::int64_t epochMs) {
    Due(epochMs);
    // A first reply from Unknown is silent, since no loss came before it.
    if (link_ == Link::Down)
        Offer({LinkNotice::Kind::Back, "Link to " + LinkName() + " back",
               "The device answers again, after " + Duration(epochMs - lostAtMs_) + " down."},
              epochMs);
    link_ = Link::Up;
}

void LinkNotices::ReceiveTimedOut(std::int64_t epochMs) {
    Due(epochMs);
    Lost("no reply within the time-out of " + std::to_string(settings_.timeOutMs) + " ms", epochMs);
}

void LinkNotices::SocketError(Integer number, const std::string& description, std::int64_t epochMs) {
    Due(epochMs);
    // The description may lead with the number already.
    const std::string code = std::to_string(number);
    std::string why = description.empty() ? code : description;
    // Puts the number in front only when the text does not start with it.
    if (why.rfind(code, 0) != 0) why = code + ": " + why;
    Lost("socket error " + why, epochMs);
}

void LinkNotices::DeviceClosed(std::int64_t epochMs) {
    Due(epochMs);
    Lost("the device closed the connection", epochMs);
}

void LinkNotices::WatchdogTicked(std::int64_t epochMs) {
    Due(epochMs);
}
void LinkNotices::Connected(std::int64_t epochMs) {
    Due(epochMs);
}

void LinkNotices::ConnectTicked(std::int64_t epochMs) {
    Due(epochMs);
    // Down is kept, so the next reply still reports the link as back.
    if (link_ == Link::Up) link_ = Link::Unknown;
}

void LinkNotices::Lost(const std::string& why, std::int64_t epochMs) {
    // Repeated time-outs or errors while Down keep the first lostAtMs_, from which the down time
    // is counted.
    if (link_ != Link::Up) return;
    link_ = Link::Down;
    lostAtMs_ = epochMs;
    Offer({LinkNotice::Kind::Lost, "Link to " + LinkName() + " lost", "Lost: " + why + "."}, epochMs);
}

void LinkNotices::ValueTested(Single, bool fault, std::int64_t epochMs) {
    Due(epochMs);
    // Runs before the new fault is stored, so a fault after a quiet spell counts as the first of a
    // new series.
    if (inBurst_ && faults_ > 0 && epochMs - faultTimes_[faults_ - 1] >= quietMs_) {
        inBurst_ = false;
        faults_ = 0;
    }
    if (!fault) return;
    // The window is full: drop the oldest time and shift the rest, keeping the order that the span
    // below relies on.
    if (faults_ == kBurstFaults) {
        for (int i = 1; i < kBurstFaults; ++i) faultTimes_[i - 1] = faultTimes_[i];
        --faults_;
    }
    faultTimes_[faults_++] = epochMs;
    // With the default 60 s, faults at 0, 30 and 60 s start no burst, as the span is not under 60
    // s; another at 70 s leaves 30, 60 and 70 s, a span of 40 s, and does.
    if (inBurst_ || faults_ < kBurstFaults || epochMs - faultTimes_[0] >= quietMs_) return;
    inBurst_ = true;
    char band[96];
    std::snprintf(band, sizeof band, "%g ± %g", static_cast<double>(settings_.target),
                  static_cast<double>(settings_.tolerance));
    Offer({LinkNotice::Kind::ValueFaults, "Value faults on " + LinkName(),
           std::to_string(kBurstFaults) + " replies outside " + band + " within " + Duration(epochMs - faultTimes_[0]) +
               "."},
          epochMs);
}

void LinkNotices::Offer(LinkNotice notice, std::int64_t epochMs) {
    const bool linkNotice = notice.kind != LinkNotice::Kind::ValueFaults;
    // A newer notice replaces the one parked in its slot; link and fault notices wait separately.
    if (toldAtMs_ && epochMs - *toldAtMs_ < gapMs_) {
        (linkNotice ? waitingLink_ : waitingFaults_) = std::move(notice);
        return;
    }
    if (linkNotice) toldLink_ = notice.kind;
    toldAtMs_ = epochMs;
    send_(notice);
}

void LinkNotices::Due(std::int64_t epochMs) {
    if (!toldAtMs_ || epochMs - *toldAtMs_ < gapMs_) return;
    // With a 30 s gap, Lost sent at 0 s, Back parked at 5 s and Lost parked over it at 10 s end in
    // silence at 30 s, because Lost was told last.
    if (waitingLink_) {
        LinkNotice notice = std::move(*waitingLink_);
        waitingLink_.reset();
        // Back where the operator was told it was: nothing to tell.
        if (notice.kind != toldLink_) {
            // Sending restarts the gap, so a parked fault notice stays for a later event.
            Offer(std::move(notice), epochMs);
            return;
        }
    }
    if (waitingFaults_) {
        LinkNotice notice = std::move(*waitingFaults_);
        waitingFaults_.reset();
        if (inBurst_) Offer(std::move(notice), epochMs);
    }
}

}  // namespace tolvane
