// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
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

// Kept small, with its texts in one string (one allocation at most), since
// the observers build one for every event.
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
    std::string data;
    std::unique_ptr<MonitorSettings> settings;

    void Text(const std::string& text) {
        data = text;
        textEnd = timeEnd = roundTripEnd = static_cast<std::uint32_t>(data.size());
    }
    void Line(const std::string& line, const LineNote& note) {
        data.reserve(line.size() + note.time.size() + note.roundTrip.size() + note.reason.size());
        data += line;
        textEnd = static_cast<std::uint32_t>(data.size());
        data += note.time;
        timeEnd = static_cast<std::uint32_t>(data.size());
        data += note.roundTrip;
        roundTripEnd = static_cast<std::uint32_t>(data.size());
        data += note.reason;
    }
    std::string_view TextPart() const { return std::string_view(data).substr(0, textEnd); }
    std::string_view TimePart() const { return std::string_view(data).substr(textEnd, timeEnd - textEnd); }
    std::string_view RoundTripPart() const { return std::string_view(data).substr(timeEnd, roundTripEnd - timeEnd); }
    std::string_view ReasonPart() const { return std::string_view(data).substr(roundTripEnd); }

    std::size_t Bytes() const {
        std::size_t n = sizeof(Row) + HeapBytes(data);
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
