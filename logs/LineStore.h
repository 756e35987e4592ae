#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

namespace tolvane::logs {

// The lines of one log list, oldest first, kept within bounds so that a list
// that runs for weeks costs the same to append to as a new one: at most
// kMaxLines lines and kMaxTextBytes bytes of line text. When an append passes
// either bound, the oldest lines go, a tenth of that bound at a time. A
// line's text is kept as it was given.
//
// The text lies back to back in one buffer, with the start of each line
// beside it, so that a line costs its text and eight bytes, and emptying the
// store hands back two blocks of memory, not one per line.
class LineStore {
public:
    static constexpr std::size_t kMaxLines = 1'000'000;
    static constexpr std::size_t kMaxTextBytes = 32u * 1024 * 1024;

    explicit LineStore(std::size_t maxLines = kMaxLines, std::size_t maxTextBytes = kMaxTextBytes);

    // Appends a line; returns how many of the oldest lines went to make room.
    std::size_t Append(std::string_view line);
    void Clear();

    std::size_t Count() const { return starts_.size() - head_; }
    bool Empty() const { return Count() == 0; }
    std::string_view Line(std::size_t index) const;
    std::size_t TextBytes() const { return text_.size() - dead_; }

    // Every line appended since the store was made has a number of its own,
    // which does not change as older lines go: line index is number First() + index.
    std::uint64_t First() const { return first_; }

private:
    void DropOldest(std::size_t lines);

    std::size_t maxLines_;
    std::size_t maxTextBytes_;
    std::string text_;                 // the lines' text, after a prefix of dropped text
    std::size_t dead_ = 0;             // bytes of dropped text at the front of text_
    std::vector<std::uint64_t> starts_;  // where each line starts in text_, counted from its very beginning
    std::size_t head_ = 0;              // starts_ of dropped lines at its front
    std::uint64_t base_ = 0;           // what of text_'s very beginning has been cut away
    std::uint64_t first_ = 0;
};

}  // namespace tolvane::logs
