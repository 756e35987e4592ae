#include "logs/LineStore.h"

#include <algorithm>

namespace tolvane::logs {

LineStore::LineStore(std::size_t maxLines, std::size_t maxTextBytes)
    : maxLines_(std::max<std::size_t>(maxLines, 1)), maxTextBytes_(std::max<std::size_t>(maxTextBytes, 1)) {}

std::string_view LineStore::Line(std::size_t index) const {
    const std::size_t begin = static_cast<std::size_t>(starts_[index] - base_);
    const std::size_t end =
        index + 1 < starts_.size() ? static_cast<std::size_t>(starts_[index + 1] - base_) : text_.size();
    return std::string_view(text_).substr(begin, end - begin);
}

std::size_t LineStore::Append(std::string_view line) {
    starts_.push_back(base_ + text_.size());
    text_.append(line);
    std::size_t dropped = 0;
    if (starts_.size() > maxLines_) {
        const std::size_t n = std::max<std::size_t>(maxLines_ / 10, 1);
        DropOldest(n);
        dropped += n;
    }
    if (TextBytes() > maxTextBytes_) {
        // A tenth of the bound's worth of the oldest text, and more if the
        // newest line needs it; the newest line itself always stays.
        const std::size_t tenth = std::max<std::size_t>(maxTextBytes_ / 10, 1);
        std::size_t n = 0, cut = 0, kept = TextBytes();
        while (n + 1 < starts_.size() && (cut < tenth || kept > maxTextBytes_)) {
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
    lines = std::min(lines, starts_.size());
    if (lines == 0) return;
    const std::size_t cut = lines < starts_.size() ? static_cast<std::size_t>(starts_[lines] - base_) : text_.size();
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(lines));
    first_ += lines;
    dead_ = cut;
    // The dropped text goes once it is as much as what is kept, so that
    // moving the rest down costs no more than the appends that made it.
    if (dead_ > text_.size() - dead_) {
        text_.erase(0, dead_);
        base_ += dead_;
        dead_ = 0;
    }
}

void LineStore::Clear() {
    first_ += starts_.size();
    starts_.clear();
    base_ += text_.size();
    std::string().swap(text_);  // the memory goes back with the lines
    std::deque<std::uint64_t>().swap(starts_);
    dead_ = 0;
}

}  // namespace tolvane::logs
