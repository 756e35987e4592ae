// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "record/Recorder.h"

// The rows the monitor's observers queue and the writer commits, and the
// runs they belong to: what the recorder's two halves share.
namespace tolvane::record {

inline std::size_t HeapBytes(const std::string& s) {
    return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

enum class RowKind : std::uint8_t { Line, Request, Reply, Settings, Event };

// Kept small, with its texts in one piece (in the row itself, or one
// allocation for a long text), since the observers build one for every
// event.
struct Recorder::Row {
    RowKind kind = RowKind::Event;
    std::uint8_t list = 0;
    bool flag = false;       // a line's continuation; a value test's fault
    bool hasNumber = false;  // a reply's round trip; an event's number
    bool hasValue = false;
    std::uint32_t run = 0;  // the slot of its run in the recorder's runs
    // The texts: the line (or the request, the reply, an error's
    // description), then a line's note time, round trip and reason.
    std::uint32_t textEnd = 0, timeEnd = 0, roundTripEnd = 0;
    const char* eventKind = nullptr;
    std::int64_t epochMs = 0;
    std::int64_t number = 0;
    double value = 0.0;
    std::unique_ptr<MonitorSettings> settings;
    // The texts' bytes: in the row itself up to kInline (a Receive line with
    // its note, a request, a reply), so that building a row allocates
    // nothing; a longer text on the heap.
    static constexpr std::size_t kInline = 72;
    std::uint32_t size = 0;
    std::unique_ptr<char[]> heap;
    char inlineText[kInline];

    char* Reserve(std::size_t n) {
        size = static_cast<std::uint32_t>(n);
        if (n <= kInline) return inlineText;
        heap = std::make_unique_for_overwrite<char[]>(n);
        return heap.get();
    }
    void Text(const std::string& text) {
        std::memcpy(Reserve(text.size()), text.data(), text.size());
        textEnd = timeEnd = roundTripEnd = static_cast<std::uint32_t>(text.size());
    }
    void Line(const std::string& line, const LineNote& note) {
        char* out = Reserve(line.size() + note.time.size() + note.roundTrip.size() + note.reason.size());
        auto put = [&](const std::string& piece) {
            std::memcpy(out, piece.data(), piece.size());
            out += piece.size();
        };
        put(line);
        textEnd = static_cast<std::uint32_t>(line.size());
        put(note.time);
        timeEnd = static_cast<std::uint32_t>(textEnd + note.time.size());
        put(note.roundTrip);
        roundTripEnd = static_cast<std::uint32_t>(timeEnd + note.roundTrip.size());
        put(note.reason);
    }
    std::string_view Data() const { return {heap ? heap.get() : inlineText, size}; }
    std::string_view TextPart() const { return Data().substr(0, textEnd); }
    std::string_view TimePart() const { return Data().substr(textEnd, timeEnd - textEnd); }
    std::string_view RoundTripPart() const { return Data().substr(timeEnd, roundTripEnd - timeEnd); }
    std::string_view ReasonPart() const { return Data().substr(roundTripEnd); }

    std::size_t Bytes() const {
        std::size_t n = sizeof(Row) + (heap ? size : 0);
        if (settings) n += sizeof(MonitorSettings) + HeapBytes(settings->host) + HeapBytes(settings->request);
        return n;
    }
};

// One link's run. The link, beginning and end are set under the recorder's
// mutex; the rest belongs to the writer thread.
struct Recorder::Run {
    std::string link;
    std::uint32_t slot = 0;
    std::int64_t beganMs = 0;
    std::int64_t endedMs = -1;
    std::uint64_t droppedIncoming = 0;  // rows the observers could not queue
    std::int64_t droppedIncomingMs = 0;
    bool touched = false;  // in the recorder's list of runs for the writer to look at

    std::int64_t endSeen = -1;   // endedMs as the writer last read it
    std::int64_t dbId = 0;       // 0 until the run's row is committed
    std::int64_t newId = 0;      // its row's id in the transaction under way
    std::int64_t newestMs = -1;  // its newest row in the transaction under way
    bool endWritten = false;
    std::uint64_t droppedWaiting = 0;  // dropped rows not yet recorded
    std::int64_t droppedAtMs = 0;      // the newest of them
    std::int64_t lastWritten = -1;     // runs.last_ms as committed
};

}  // namespace tolvane::record
