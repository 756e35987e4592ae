#include "logs/LineStore.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvane::logs {
namespace {

// Hands large blocks of memory back to the system on a thread of its own:
// giving back the tens of megabytes of a full list takes milliseconds, which
// the operator's Clear should not wait for.
class Disposer {
public:
    struct Garbage {
        std::string text;
        std::vector<std::uint64_t> starts;
    };

    static Disposer& Instance() {
        static Disposer disposer;
        return disposer;
    }

    void Dispose(Garbage garbage) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(std::move(garbage));
        }
        wake_.notify_one();
    }

    ~Disposer() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    Disposer() : thread_([this] { Run(); }) {}

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Garbage garbage = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            garbage = Garbage{};  // freed here, off the caller's thread
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Garbage> queue_;
    bool stop_ = false;
    std::thread thread_;
};

// Below this much, freeing at once costs less than handing over.
constexpr std::size_t kDisposeLaterBytes = 1u << 20;

}  // namespace

LineStore::LineStore(std::size_t maxLines, std::size_t maxTextBytes)
    : maxLines_(std::max<std::size_t>(maxLines, 1)), maxTextBytes_(std::max<std::size_t>(maxTextBytes, 1)) {}

std::string_view LineStore::Line(std::size_t index) const {
    const std::size_t at = head_ + index;
    const std::size_t begin = static_cast<std::size_t>(starts_[at] - base_);
    const std::size_t end = at + 1 < starts_.size() ? static_cast<std::size_t>(starts_[at + 1] - base_) : text_.size();
    return std::string_view(text_).substr(begin, end - begin);
}

std::size_t LineStore::Append(std::string_view line) {
    starts_.push_back(base_ + text_.size());
    text_.append(line);
    std::size_t dropped = 0;
    if (Count() > maxLines_) {
        const std::size_t n = std::max<std::size_t>(maxLines_ / 10, 1);
        DropOldest(n);
        dropped += n;
    }
    if (TextBytes() > maxTextBytes_) {
        // A tenth of the bound's worth of the oldest text, and more if the
        // newest line needs it; the newest line itself always stays.
        const std::size_t tenth = std::max<std::size_t>(maxTextBytes_ / 10, 1);
        std::size_t n = 0, cut = 0, kept = TextBytes();
        while (n + 1 < Count() && (cut < tenth || kept > maxTextBytes_)) {
            const std::size_t size = Line(n).size();
            cut += size;
            kept -= size;
            ++n;
        }
        DropOldest(n);
        dropped += n;
    }
    return dropped;
}

void LineStore::DropOldest(std::size_t lines) {
    lines = std::min(lines, Count());
    if (lines == 0) return;
    head_ += lines;
    first_ += lines;
    dead_ = head_ < starts_.size() ? static_cast<std::size_t>(starts_[head_] - base_) : text_.size();
    // What was dropped goes once it is as much as what is kept, so that
    // moving the rest down costs no more than the appends that made it.
    if (dead_ > text_.size() - dead_) {
        text_.erase(0, dead_);
        base_ += dead_;
        dead_ = 0;
    }
    if (head_ > starts_.size() - head_) {
        starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void LineStore::Clear() {
    first_ += Count();
    base_ += text_.size();
    // The memory goes back with the lines.
    Disposer::Garbage garbage{std::move(text_), std::move(starts_)};
    text_ = std::string();
    starts_ = std::vector<std::uint64_t>();
    if (garbage.text.capacity() + garbage.starts.capacity() * sizeof(std::uint64_t) >= kDisposeLaterBytes)
        Disposer::Instance().Dispose(std::move(garbage));
    head_ = 0;
    dead_ = 0;
}

}  // namespace tolvane::logs
