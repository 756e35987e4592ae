// SPDX-License-Identifier: Apache-2.0
#include "platform/qt/SharedTimers.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "platform/qt/PeriodicTicker.h"
#include "platform/qt/QueuedTick.h"
#include "platform/qt/WakeUp.h"

namespace tolvane::qt {

namespace {

using detail::NowNs;

thread_local SharedTimers* t_scheduler = nullptr;

// A batch of ticks runs for at least this long, and for four passes of the
// loop where a pass costs more, before it lets the loop read what came in
// meanwhile: a link's reply is read soon after its request went out, however
// many links send at once, and where each pass of the loop is dear (polling
// thousands of sockets) the ticks still get most of the time.
constexpr std::int64_t kLeastSliceNs = 500'000;

}  // namespace

SharedTimers& SharedTimers::Join() {
    if (t_scheduler == nullptr) t_scheduler = new SharedTimers;
    ++t_scheduler->users_;
    return *t_scheduler;
}

void SharedTimers::Leave() {
    SharedTimers* s = t_scheduler;
    if (s == nullptr || --s->users_ > 0) return;
    // The last ticker went inside a tick of the batch that runs: the
    // scheduler stays, idle, for the thread's next ticker.
    if (s->delivering_ > 0) return;
    t_scheduler = nullptr;
    delete s;
}

SharedTimers::SharedTimers() {
    ticks_ = std::make_unique<detail::TickReceiver>([this](std::uint64_t) { Deliver(); });
    wake_ = std::make_unique<detail::WakeUp>(
        true, [this] { Expired(); }, true);
}

SharedTimers::~SharedTimers() = default;

SharedTimers::Slot SharedTimers::Add(PeriodicTicker* ticker) {
    Slot slot;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<Slot>(slots_.size());
        slots_.emplace_back();
    }
    slots_[slot].ticker = ticker;
    return slot;
}

void SharedTimers::Remove(Slot slot) {
    Unschedule(slot);
    // A tick of the ticker still in the queue finds another generation.
    slots_[slot].ticker = nullptr;
    ++slots_[slot].generation;
    free_.push_back(slot);
}

void SharedTimers::Place(std::size_t at, const Entry& e) {
    heap_[at] = e;
    slots_[e.slot].position = static_cast<std::uint32_t>(at);
}

void SharedTimers::SiftUp(std::size_t at) {
    const Entry e = heap_[at];
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!Before(e, heap_[parent])) break;
        Place(at, heap_[parent]);
        at = parent;
    }
    Place(at, e);
}

void SharedTimers::SiftDown(std::size_t at) {
    const Entry e = heap_[at];
    const std::size_t n = heap_.size();
    for (;;) {
        std::size_t child = 2 * at + 1;
        if (child >= n) break;
        if (child + 1 < n && Before(heap_[child + 1], heap_[child])) ++child;
        if (!Before(heap_[child], e)) break;
        Place(at, heap_[child]);
        at = child;
    }
    Place(at, e);
}

void SharedTimers::Schedule(Slot slot, std::int64_t dueNs) {
    const Entry e{dueNs, ++seq_, slot};
    const std::uint32_t at = slots_[slot].position;
    if (at == kNowhere) {
        heap_.push_back(e);
        Place(heap_.size() - 1, e);
        SiftUp(heap_.size() - 1);
    } else {
        const bool sooner = Before(e, heap_[at]);
        Place(at, e);
        if (sooner) SiftUp(at);
        else SiftDown(at);
    }
    Arm();
}

void SharedTimers::Unschedule(Slot slot) {
    const std::uint32_t at = slots_[slot].position;
    if (at == kNowhere) return;
    slots_[slot].position = kNowhere;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;  // it was the last
    Place(at, last);
    if (at > 0 && Before(last, heap_[(at - 1) / 2])) SiftUp(at);
    else SiftDown(at);
    // The timer stays set: a wake-up that finds nothing due sets it afresh.
}

void SharedTimers::Arm() {
    if (heap_.empty()) return;
    const std::int64_t due = heap_.front().due;
    if (armedDue_ >= 0 && armedDue_ <= due) return;  // it wakes the thread in time
    armedDue_ = due;
    wake_->At(due);
}

void SharedTimers::Expired() {
    if (!wake_->Take()) return;
    ++wakeUps_;
    armedDue_ = -1;  // a one-shot timer: off once it has gone off
    const std::int64_t now = NowNs();
    while (!heap_.empty() && heap_.front().due <= now) {
        const Slot slot = heap_.front().slot;
        PeriodicTicker* ticker = slots_[slot].ticker;
        const bool queue = ticker->SharedDue(now);
        Place(0, Entry{ticker->due_, ++seq_, slot});
        SiftDown(0);
        if (queue) pending_.push_back(Tick{slot, slots_[slot].generation, ticker->schedule_});
    }
    Arm();
    if (!pending_.empty()) Queue();
}

void SharedTimers::Queue() {
    if (deliveryQueued_) return;
    deliveryQueued_ = true;
    queuedAt_ = NowNs();
    static_cast<detail::TickReceiver*>(ticks_.get())->Queue(0);
}

void SharedTimers::Deliver() {
    deliveryQueued_ = false;
    const std::int64_t start = NowNs();
    // What a pass of the loop costs, the wait from queueing the batch to its
    // running (the sockets polled, and what came in handled), a mean over
    // the last passes.
    pass_ += (start - queuedAt_ - pass_) / 8;
    std::vector<Tick> batch;
    batch.swap(spare_);
    batch.swap(pending_);  // ticks that fall due while this batch runs make the next one
    ++delivering_;
    const std::int64_t until = start + std::max(kLeastSliceNs, 4 * pass_);
    std::size_t done = 0;
    while (done < batch.size()) {
        const Tick t = batch[done++];
        // Looked up afresh for each tick: an earlier tick's handler may have
        // destroyed this ticker, or made tickers that grew the slots.
        const SlotState& s = slots_[t.slot];
        if (s.ticker == nullptr || s.generation != t.generation) continue;
        s.ticker->Deliver(t.schedule);
        if (done < batch.size() && NowNs() >= until) break;
    }
    --delivering_;
    if (done < batch.size()) {
        // The rest waits behind what came in meanwhile (the replies to the
        // requests just sent), ahead of the ticks that fell due since.
        pending_.insert(pending_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(done), batch.end());
        Queue();
    }
    batch.clear();
    if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
    // A scheduler whose last ticker went in this batch stays, idle, for the
    // thread's next ticker: it cannot go while its own queued tick runs.
}

}  // namespace tolvane::qt
