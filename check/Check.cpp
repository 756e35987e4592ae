#include "check/Check.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/RuntimeError.h"
#include "platform/qt/QtTcpClient.h"
#include "watch/Link.h"

namespace tolvane::check {

using watch::Link;
namespace {

bool ParseNumber(std::string_view text, double& value) {
    if (text.empty()) return false;
    const std::string s(text);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(value);
}

// A number for perfdata: at most two decimals, without trailing zeros.
std::string Figure(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The p-th percentile by nearest rank.
std::int64_t Percentile(std::vector<std::int64_t> sorted, double p) {
    std::sort(sorted.begin(), sorted.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
    rank = std::clamp<std::size_t>(rank, 1, sorted.size());
    return sorted[rank - 1];
}

const char* StateName(CheckState state) {
    switch (state) {
        case CheckState::Ok: return "OK";
        case CheckState::Warning: return "WARNING";
        case CheckState::Critical: return "CRITICAL";
        case CheckState::Unknown: return "UNKNOWN";
    }
    return "UNKNOWN";
}

// Counts what the link does, poll by poll: a request, then its reply, its
// time-out or the loss of its connection.
class CheckObserver : public IMonitorObserver {
public:
    CheckObserver(int count, const CheckOptions& options, std::function<void()> done)
        : count_(count), options_(options), done_(std::move(done)) {}

    const CheckFigures& Figures() const { return f_; }
    void Fail(const std::string& why) {
        if (!f_.connected && f_.connectFailure.empty()) f_.connectFailure = why;
        Finish();
    }

    void Connected(std::int64_t) override { f_.connected = true; }
    void RequestSent(const std::string&, std::int64_t) override {
        ++f_.polls;
        outstanding_ = true;
    }
    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t) override {
        if (!outstanding_) return;
        outstanding_ = false;
        ++f_.replies;
        if (roundTripUs >= 0) f_.roundTripsUs.push_back(roundTripUs);
        try {
            const Single v = ReplyValue(reply);
            f_.lastValueKnown = true;
            f_.lastValue = v;
            if (options_.valueRange && options_.valueRange->Alerts(v)) {
                if (f_.valuesOutside++ == 0) f_.firstOutside = v;
            }
        } catch (const RuntimeError&) {
            if (options_.valueRange) ++f_.notNumbers;
        }
        Progress();
    }
    void ReceiveTimedOut(std::int64_t) override { Lost(); }
    void SocketError(Integer, const std::string& description, std::int64_t) override { Ended(description); }
    void DeviceClosed(std::int64_t) override { Ended("closed by the device"); }
    void ValueTested(Single, bool fault, std::int64_t) override {
        if (fault) ++f_.valueFaults;
    }

private:
    void Ended(const std::string& why) {
        if (!f_.connected) return Fail(why);
        Lost();
    }
    void Lost() {
        if (!outstanding_) return;
        outstanding_ = false;
        ++f_.lost;
        Progress();
    }
    void Progress() {
        if (f_.replies + f_.lost >= count_) Finish();
    }
    void Finish() {
        if (finished_) return;
        finished_ = true;
        done_();
    }

    int count_;
    const CheckOptions& options_;
    std::function<void()> done_;
    CheckFigures f_;
    bool outstanding_ = false;
    bool finished_ = false;
};

}  // namespace

Range Range::Parse(std::string_view text) {
    Range r;
    r.text_ = std::string(text);
    std::string_view t = text;
    if (!t.empty() && t.front() == '@') {
        r.inside_ = true;
        t.remove_prefix(1);
    }
    if (t.empty()) throw std::invalid_argument("it is empty");
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) {
        if (!ParseNumber(t, r.end_)) throw std::invalid_argument("not a number");
        r.endInfinite_ = false;
    } else {
        const std::string_view start = t.substr(0, colon), end = t.substr(colon + 1);
        if (start == "~")
            r.startInfinite_ = true;
        else if (!start.empty() && !ParseNumber(start, r.start_))
            throw std::invalid_argument("its start is no number");
        if (!end.empty()) {
            if (!ParseNumber(end, r.end_)) throw std::invalid_argument("its end is no number");
            r.endInfinite_ = false;
        }
    }
    if (!r.startInfinite_ && !r.endInfinite_ && r.start_ > r.end_)
        throw std::invalid_argument("its start is above its end");
    return r;
}

bool Range::Alerts(double value) const {
    const bool in = (startInfinite_ || value >= start_) && (endInfinite_ || value <= end_);
    return inside_ ? in : !in;
}

CheckResult Unknown(const std::string& message) {
    return {CheckState::Unknown, std::string("TOLVANE UNKNOWN - ") + message};
}

CheckResult Judge(const CheckFigures& f, int count, const CheckOptions& o) {
    const std::string thresholds = ";" + o.warning.Text() + ";" + o.critical.Text();
    if (!f.connected) {
        return {CheckState::Critical,
                "TOLVANE CRITICAL - no connection: " + f.connectFailure + "|availability=0%" + thresholds};
    }
    const int replies = std::min(f.replies, count);
    const double availability = count > 0 ? 100.0 * replies / count : 0.0;
    CheckState state = CheckState::Ok;
    if (o.critical.Alerts(availability))
        state = CheckState::Critical;
    else if (o.warning.Alerts(availability))
        state = CheckState::Warning;

    std::string text = std::to_string(replies) + "/" + std::to_string(count) + " replies, availability " +
                       Format("%.2f", availability) + " %";
    std::string perf = "availability=" + Figure(availability) + "%" + thresholds;
    if (!f.roundTripsUs.empty()) {
        const double p50 = static_cast<double>(Percentile(f.roundTripsUs, 50)) / 1e6;
        const double p99 = static_cast<double>(Percentile(f.roundTripsUs, 99)) / 1e6;
        text += ", round trip p50 " + Format("%.3f", p50 * 1e3) + " ms p99 " + Format("%.3f", p99 * 1e3) + " ms";
        perf += " rtt_p50=" + Format("%.6f", p50) + "s;;;0 rtt_p99=" + Format("%.6f", p99) + "s;;;0";
    } else {
        text += ", no round trip";
        perf += " rtt_p50=U rtt_p99=U";
    }
    if (f.lastValueKnown) {
        text += ", last value " + SingleToText(f.lastValue);
        perf += " last_value=" + SingleToText(f.lastValue);
    } else {
        text += ", no value";
    }
    if (f.valuesOutside > 0) {
        state = CheckState::Critical;
        text += ", " + std::to_string(f.valuesOutside) + (f.valuesOutside == 1 ? " value" : " values") + " outside " +
                o.valueRange->Text() + " (first " + SingleToText(f.firstOutside) + ")";
    }
    if (f.notNumbers > 0) {
        state = CheckState::Critical;
        text += ", " + std::to_string(f.notNumbers) + (f.notNumbers == 1 ? " reply" : " replies") + " with no number";
    }
    if (f.valueFaults > 0) {
        state = CheckState::Critical;
        text += ", " + std::to_string(f.valueFaults) + (f.valueFaults == 1 ? " value fault" : " value faults");
    }
    return {state, std::string("TOLVANE ") + StateName(state) + " - " + text + "|" + perf};
}

CheckResult RunCheck(const std::string& name, const LinkOptions& options, const CheckOptions& check) {
    std::unique_ptr<Link> link;
    try {
        link = std::make_unique<Link>(name, options);
    } catch (const RuntimeError& e) {
        return Unknown(e.Description());
    }
    QEventLoop loop;
    bool finished = false;
    CheckObserver observer(check.count, check, [&] {
        finished = true;
        loop.quit();
    });
    link->Logic().AddObserver(&observer);

    const std::int64_t interval = options.intervalMs.value_or(500), timeOut = options.timeOutMs.value_or(5000);
    // A connection must come within the time-out (and the least time a
    // refused attempt takes to tell); then each poll may take an interval
    // and a time-out.
    const std::int64_t connectMs = timeOut + qt::QtTcpClient::kAttemptPacingMs;
    const std::int64_t totalMs = connectMs + check.count * (interval + timeOut);
    const std::string peer = options.host.value_or("") + ":" + std::to_string(options.port.value_or(10000));
    QTimer connectWait, deadline;
    connectWait.setSingleShot(true);
    deadline.setSingleShot(true);
    QObject::connect(&connectWait, &QTimer::timeout, [&] {
        if (!observer.Figures().connected) observer.Fail(peer + ": none within " + std::to_string(connectMs) + " ms");
    });
    QObject::connect(&deadline, &QTimer::timeout, [&] { observer.Fail(peer + ": none within the check's time"); });
    connectWait.start(static_cast<int>(connectMs));
    deadline.start(static_cast<int>(std::min<std::int64_t>(totalMs, 24LL * 3600 * 1000)));

    try {
        link->Start();
    } catch (const RuntimeError& e) {
        link->Logic().RemoveObserver(&observer);
        return Unknown(e.Description());
    }
    if (!finished) loop.exec();
    CheckFigures figures = observer.Figures();
    if (!figures.connected && figures.connectFailure.rfind(peer, 0) != 0)
        figures.connectFailure = peer + ": " + figures.connectFailure;
    link->Logic().RemoveObserver(&observer);
    link->Stop();
    return Judge(figures, check.count, check);
}

}  // namespace tolvane::check
