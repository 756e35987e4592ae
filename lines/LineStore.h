// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace tolvane::lines {

// The lines of one log list, oldest first, kept within bounds so that a list
// that runs for weeks costs the same to append to as a new one: at most
// kMaxLines lines and kMaxTextBytes bytes of line text. When an append passes
// either bound, the oldest lines go, a tenth of that bound at a time, and
// more where the newest line needs it; the newest entry always stays whole. A line may continue the entry begun
// by the line before it: the oldest lines go by whole entries, so that the
// store never begins with a line whose entry's first line has gone. A line's
// text is kept as it was given.
//
// The text lies back to back in blocks of kBlockBytes (a longer line has a
// block of its own), so that no append ever moves what is already stored,
// and dropping lines or emptying the store hands back whole blocks.
class LineStore {
public:
    static constexpr std::size_t kMaxLines = 1'000'000;
    static constexpr std::size_t kMaxTextBytes = 32u * 1024 * 1024;
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    // blockBytes: the size of the blocks the text lies in (a store kept
    // small takes smaller blocks, so that its few lines do not hold 64 KB).
    explicit LineStore(std::size_t maxLines = kMaxLines, std::size_t maxTextBytes = kMaxTextBytes,
                       std::size_t blockBytes = kBlockBytes);
    ~LineStore();
    LineStore(const LineStore&) = delete;
    LineStore& operator=(const LineStore&) = delete;

    // Appends a line and its note (what the line says beyond its text, kept
    // beside it and counted with it), as the first line of an entry or as one
    // that continues the entry before it; returns how many of the oldest
    // lines went to make room.
    std::size_t Append(std::string_view line, std::string_view note = {}, bool continuation = false);
    void Clear();

    std::size_t Count() const { return lines_.size(); }
    bool Empty() const { return lines_.empty(); }
    std::string_view Line(std::size_t index) const;
    std::string_view Note(std::size_t index) const;
    // Whether the line continues the entry of the line before it.
    bool Continues(std::size_t index) const { return lines_[index].continuation != 0; }
    std::size_t TextBytes() const { return textBytes_; }

    // Every line appended since the store was made has a number of its own,
    // which does not change as older lines go: line index is number First() + index.
    std::uint64_t First() const { return first_; }

    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
        std::size_t used = 0;
    };
    // A line's text lies at offset in its block, its note right after it.
    struct Where {
        std::uint32_t block;  // counted from the store's first block ever
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t noteLength : 31;
        std::uint32_t continuation : 1;
    };
    static constexpr std::size_t kMaxNoteBytes = (std::size_t{1} << 31) - 1;

private:
    // Drops at least that many of the oldest lines, and the lines after them
    // that continue the last entry dropped; the newest entry always stays
    // whole, also when it alone passes the bounds.
    // Returns how many went.
    std::size_t DropOldest(std::size_t lines);

    std::size_t maxLines_;
    std::size_t maxTextBytes_;
    std::size_t blockBytes_;
    std::deque<Block> blocks_;
    std::uint32_t firstBlock_ = 0;  // the number of blocks_.front()
    std::deque<Where> lines_;
    std::size_t textBytes_ = 0;
    std::uint64_t first_ = 0;
};

}  // namespace tolvane::lines
