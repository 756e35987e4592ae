// SPDX-License-Identifier: Apache-2.0
#include "record/Recorder.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "record/Rows.h"

// The recorder's queue: the observers the monitor tells, which only append
// rows to a batch under one short lock, and the state the window shows. The
// writer thread (Writer.cpp) takes the batch from here.
namespace tolvane::record {

namespace {

std::int64_t SystemEpochMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

class Recorder::LinkObserver : public IMonitorObserver {
public:
    LinkObserver(Recorder& recorder, std::size_t run) : recorder_(recorder), run_(run) {}

    void LineAdded(LogList list, const std::string& line, const LineNote& note, std::int64_t epochMs) override {
        Guarded([&] {
            Row r = Make(RowKind::Line, epochMs);
            r.list = static_cast<std::uint8_t>(list);
            r.Line(line, note);
            r.flag = note.continuation;
            recorder_.Append(std::move(r));
        });
    }
    void RequestSent(const std::string& request, std::int64_t epochMs) override {
        Guarded([&] {
            Row r = Make(RowKind::Request, epochMs);
            r.Text(request);
            recorder_.Append(std::move(r));
        });
    }
    void ReplyReceived(const std::string& reply, std::int64_t roundTripUs, std::int64_t epochMs) override {
        Guarded([&] {
            Row r = Make(RowKind::Reply, epochMs);
            r.Text(reply);
            r.hasNumber = roundTripUs >= 0;
            r.number = roundTripUs;
            recorder_.Append(std::move(r));
        });
    }
    void ReceiveTimedOut(std::int64_t epochMs) override { Event(kEventReceiveTimeOut, epochMs); }
    void SocketError(Integer number, const std::string& description, std::int64_t epochMs) override {
        Guarded([&] {
            Row r = Make(RowKind::Event, epochMs);
            r.eventKind = kEventSocketError;
            r.hasNumber = true;
            r.number = number;
            r.Text(description);
            recorder_.Append(std::move(r));
        });
    }
    void DeviceClosed(std::int64_t epochMs) override { Event(kEventClosed, epochMs); }
    void Connected(std::int64_t epochMs) override { Event(kEventConnected, epochMs); }
    void Disconnected(std::int64_t epochMs) override { Event(kEventDisconnected, epochMs); }
    void WatchdogTicked(std::int64_t epochMs) override { Event(kEventWatchdog, epochMs); }
    void ConnectTicked(std::int64_t epochMs) override { Event(kEventTicked, epochMs); }
    // Only the tests that fail: a passing one says no more than its reply
    // (and the settings say the test was on), and it would be a row a cycle.
    void ValueTested(Single value, bool fault, std::int64_t epochMs) override {
        if (!fault) return;
        Guarded([&] {
            Row r = Make(RowKind::Event, epochMs);
            r.eventKind = kEventValueTest;
            r.hasValue = true;
            r.value = value;
            r.flag = fault;
            recorder_.Append(std::move(r));
        });
    }
    // A reply the expected pattern does not match, with why; the reply is in exchanges.
    void ExpectFault(const std::string&, const std::string& reason, std::int64_t epochMs) override {
        Guarded([&] {
            Row r = Make(RowKind::Event, epochMs);
            r.eventKind = kEventExpectFault;
            r.Text(reason);
            recorder_.Append(std::move(r));
        });
    }
    void SettingsChanged(const MonitorSettings& settings, std::int64_t epochMs) override {
        Guarded([&] {
            Row r = Make(RowKind::Settings, epochMs);
            r.settings = std::make_unique<MonitorSettings>(settings);
            recorder_.Append(std::move(r));
        });
    }
    std::string StatusText() const override { return recorder_.StatusText(); }

    std::size_t RunIndex() const { return run_; }
    const Recorder& Owner() const { return recorder_; }

private:
    Row Make(RowKind kind, std::int64_t epochMs) const {
        Row r;
        r.kind = kind;
        r.run = static_cast<std::uint32_t>(run_);
        r.epochMs = epochMs;
        return r;
    }
    void Event(const char* kind, std::int64_t epochMs) {
        Guarded([&] {
            Row r = Make(RowKind::Event, epochMs);
            r.eventKind = kind;
            recorder_.Append(std::move(r));
        });
    }
    // The monitor never sees the recording's trouble: a row that cannot even
    // be built (out of memory) is counted as dropped.
    template <class F>
    void Guarded(F&& f) noexcept {
        try {
            f();
        } catch (...) { recorder_.dropped_.fetch_add(1, std::memory_order_relaxed); }
    }

    Recorder& recorder_;
    const std::size_t run_;
};

// ---------------------------------------------------------------- the recorder

Recorder::Recorder(std::string path, std::int64_t limitMb, std::string version, RecorderOptions options)
    : path_(std::move(path)),
      limitBytes_(std::max<std::int64_t>(limitMb, 1) * 1024 * 1024),
      version_(std::move(version)),
      options_(std::move(options)) {
    incoming_.reserve(4096);
    wakeRows_ = std::clamp<std::size_t>(options_.maxWaitingRows / 2, 1, 256);
    wakeBytes_ = std::clamp<std::size_t>(options_.maxWaitingBytes / 2, 1, 1u << 20);
    thread_ = std::thread([this] { WriterMain(); });
}

Recorder::~Recorder() {
    Close();
}

IMonitorObserver* Recorder::Link(const std::string& linkName) {
    const std::int64_t now = options_.clock ? options_.clock() : SystemEpochMs();
    auto run = std::make_unique<Run>();
    run->link = linkName;
    run->beganMs = now;
    std::lock_guard lock(mutex_);
    if (closing_) run->endedMs = now;
    std::uint32_t slot;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(runs_.size());
        runs_.emplace_back();
        observers_.push_back(std::make_unique<LinkObserver>(*this, slot));
    }
    run->slot = slot;
    runs_[slot] = std::move(run);
    Touch(*runs_[slot]);
    return observers_[slot].get();
}

void Recorder::Touch(Run& run) {
    if (!run.touched) touched_.push_back(run.slot);
    run.touched = true;
    // Only a resting writer waits for the runs' news; one that waits to
    // commit takes them up with its rows. Links that start or stop by the
    // thousand wake it once.
    if (writerIdle_ && !runsChanged_) wake_.notify_one();
    runsChanged_ = true;
}

void Recorder::EndLink(IMonitorObserver* observer) {
    const auto* o = dynamic_cast<const LinkObserver*>(observer);
    if (!o || &o->Owner() != this) return;
    const std::int64_t now = options_.clock ? options_.clock() : SystemEpochMs();
    std::lock_guard lock(mutex_);
    Run* run = runs_[o->RunIndex()].get();
    if (!run || run->endedMs >= 0) return;
    run->endedMs = now;
    Touch(*run);
}

void Recorder::Append(Row&& row) {
    std::lock_guard lock(mutex_);
    Run* run = runs_[row.run].get();
    if (!run || run->endedMs >= 0) return;
    // Only a writer stuck in one long call lets the batch grow this far.
    if (incoming_.size() >= options_.maxWaitingRows || incomingBytes_ >= options_.maxWaitingBytes) {
        run->droppedIncoming++;
        run->droppedIncomingMs = row.epochMs;
        if (!run->touched) {
            touched_.push_back(run->slot);
            run->touched = true;
        }
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::size_t bytesBefore = incomingBytes_;
    incomingBytes_ += row.Bytes();
    incoming_.push_back(std::move(row));
    // The writer is woken by the first row after a rest, and once as many
    // rows wait as call for a commit (or for the bound while paused) unless
    // it waits for its commit interval already; no other row wakes it.
    if ((writerIdle_ && incoming_.size() == 1) ||
        (!writerBusy_ && (incoming_.size() == wakeRows_ || (bytesBefore < wakeBytes_ && incomingBytes_ >= wakeBytes_))))
        wake_.notify_one();
}

void Recorder::Close() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        const std::int64_t now = options_.clock ? options_.clock() : SystemEpochMs();
        for (auto& run : runs_) {
            if (!run || run->endedMs >= 0) continue;
            run->endedMs = now;
            Touch(*run);
        }
        closing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

bool Recorder::Flush(int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (closed_) return waiting_.load() == 0;
    const std::uint64_t ticket = ++flushAsked_;
    flushRequested_ = true;
    wake_.notify_one();
    flushed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return flushDone_ >= ticket; });
    return flushDone_ >= ticket && waiting_.load() == 0;
}

void Recorder::OnStateChange(std::function<void(const RecorderStatus&)> callback) {
    std::lock_guard lock(stateMutex_);
    onStateChange_ = std::move(callback);
}

RecorderStatus Recorder::Status() const {
    RecorderStatus s;
    {
        std::lock_guard lock(stateMutex_);
        s.paused = paused_;
        s.reason = reason_;
    }
    {
        std::lock_guard lock(mutex_);
        s.waiting = waiting_.load(std::memory_order_relaxed) + incoming_.size();
    }
    s.dropped = dropped_.load(std::memory_order_relaxed);
    s.committed = committed_.load(std::memory_order_relaxed);
    s.commits = commits_.load(std::memory_order_relaxed);
    s.tries = tries_.load(std::memory_order_relaxed);
    if (!s.paused) {
        s.text = "Recording to " + path_ + ": " + std::to_string(s.waiting) + " events waiting";
    } else {
        const int ms = options_.retryIntervalMs;
        const std::string every = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        s.text = "Recording paused: " + path_ + ": " + s.reason + "; " + std::to_string(s.waiting) +
                 " events waiting, " + std::to_string(s.dropped) + " dropped; retrying every " + every;
    }
    return s;
}

std::string Recorder::StatusText() const {
    return Status().text;
}

void Recorder::SetState(bool paused, std::string reason) {
    std::function<void(const RecorderStatus&)> callback;
    {
        std::lock_guard lock(stateMutex_);
        if (paused == paused_ && reason == reason_) return;
        paused_ = paused;
        reason_ = std::move(reason);
        callback = onStateChange_;
    }
    stateChanges_.fetch_add(1, std::memory_order_acq_rel);
    if (callback) callback(Status());
}

}  // namespace tolvane::record
