// SPDX-License-Identifier: Apache-2.0
#include "lines/LineStore.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace tolvane::lines {
namespace {

// Hands the memory of an emptied store back to the system on a thread of its
// own: freeing the tens of thousands of pieces of a full list takes a while,
// which the operator's Clear should not wait for.
class Disposer {
public:
    struct Garbage {
        std::deque<LineStore::Block> blocks;
        std::deque<LineStore::Where> lines;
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

// Below this many blocks, freeing at once costs less than handing over.
constexpr std::size_t kDisposeLaterBlocks = 16;

}  // namespace

LineStore::LineStore(std::size_t maxLines, std::size_t maxTextBytes, std::size_t blockBytes)
    : maxLines_(std::max<std::size_t>(maxLines, 1)),
      maxTextBytes_(std::max<std::size_t>(maxTextBytes, 1)),
      blockBytes_(std::max<std::size_t>(blockBytes, 1)) {}

LineStore::~LineStore() {
    Clear();
}

std::string_view LineStore::Line(std::size_t index) const {
    const Where& w = lines_[index];
    const Block& b = blocks_[static_cast<std::size_t>(w.block - firstBlock_)];
    return std::string_view(b.data.get() + w.offset, w.length);
}

std::string_view LineStore::Note(std::size_t index) const {
    const Where& w = lines_[index];
    const Block& b = blocks_[static_cast<std::size_t>(w.block - firstBlock_)];
    return std::string_view(b.data.get() + w.offset + w.length, w.noteLength);
}

static_assert(sizeof(LineStore::Where) == 16, "a line's place in the store stays 16 bytes");

std::size_t LineStore::Append(std::string_view line, std::string_view note, bool continuation) {
    if (note.size() > kMaxNoteBytes) note = note.substr(0, kMaxNoteBytes);
    const std::size_t bytes = line.size() + note.size();
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes) {
        Block b;
        b.size = std::max(blockBytes_, bytes);
        b.data = std::make_unique_for_overwrite<char[]>(b.size);
        blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    if (!line.empty()) std::memcpy(b.data.get() + b.used, line.data(), line.size());
    if (!note.empty()) std::memcpy(b.data.get() + b.used + line.size(), note.data(), note.size());
    Where w{};
    w.block = static_cast<std::uint32_t>(firstBlock_ + blocks_.size() - 1);
    w.offset = static_cast<std::uint32_t>(b.used);
    w.length = static_cast<std::uint32_t>(line.size());
    w.noteLength = static_cast<std::uint32_t>(note.size());
    w.continuation = continuation && !lines_.empty() ? 1 : 0;
    lines_.push_back(w);
    b.used += bytes;
    textBytes_ += bytes;

    std::size_t dropped = 0;
    if (Count() > maxLines_) dropped += DropOldest(std::max<std::size_t>(maxLines_ / 10, 1));
    if (textBytes_ > maxTextBytes_) {
        // A tenth of the bound's worth of the oldest text, and more if the
        // newest entry needs it; the newest entry itself always stays.
        const std::size_t tenth = std::max<std::size_t>(maxTextBytes_ / 10, 1);
        std::size_t n = 0, cut = 0, kept = textBytes_;
        while (n + 1 < Count() && (cut < tenth || kept > maxTextBytes_)) {
            cut += lines_[n].length + lines_[n].noteLength;
            kept -= lines_[n].length + lines_[n].noteLength;
            ++n;
        }
        dropped += DropOldest(n);
    }
    return dropped;
}

std::size_t LineStore::DropOldest(std::size_t lines) {
    // The newest entry stays whole, however large it is.
    std::size_t newest = Count() - 1;
    while (newest > 0 && lines_[newest].continuation) --newest;
    lines = std::min(lines, newest);
    // On to the end of the last entry dropped: a kept line never continues
    // an entry whose first line went.
    while (lines > 0 && lines < newest && lines_[lines].continuation) ++lines;
    for (std::size_t i = 0; i < lines; ++i) {
        textBytes_ -= lines_.front().length + lines_.front().noteLength;
        lines_.pop_front();
    }
    first_ += lines;
    // Blocks that no kept line lies in go; the last block stays to be filled.
    const std::uint32_t keepFrom =
        lines_.empty() ? static_cast<std::uint32_t>(firstBlock_ + blocks_.size() - 1) : lines_.front().block;
    while (firstBlock_ < keepFrom) {
        blocks_.pop_front();
        ++firstBlock_;
    }
    return lines;
}

void LineStore::Clear() {
    first_ += Count();
    firstBlock_ += static_cast<std::uint32_t>(blocks_.size());
    textBytes_ = 0;
    Disposer::Garbage garbage{std::move(blocks_), std::move(lines_)};
    blocks_.clear();
    lines_.clear();
    if (garbage.blocks.size() >= kDisposeLaterBlocks) Disposer::Instance().Dispose(std::move(garbage));
}

}  // namespace tolvane::lines
