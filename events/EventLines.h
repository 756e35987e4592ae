#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/MonitorEvents.h"

// The probe's event lines: one line on stdout for each line a link adds to
// one of its lists, in a stable key=value form that journald and log
// shippers take as it is:
//
//   time=2026-12-20T17:05:09.123+01:00 link=plc1 list=Receive line="20/12/2026 17:05:09 ==>42.5<CR><LF>" round_trip_ms=0.213
//
// Keys, in this order: time (local, with its offset from UTC), link, list,
// line (as the list shows it, a CR or LF written <CR> or <LF>), and where the
// line's note has them, round_trip_ms and reason.
namespace tolvane::events {

// A value as it is written after its key: as it is, or, when it is empty or
// holds a blank, a quote, a backslash, an equals sign or a control character,
// in quotes with \" \\ \r \n \t and \xNN for the other control characters.
std::string KeyValue(std::string_view value);

// A moment as "2026-12-20T17:05:09.123+01:00", in local time.
std::string IsoTime(std::int64_t epochMs);

// Collects whole lines and writes them to a file descriptor (stdout). Every
// write carries whole lines; Flush writes what is held, and the probe calls
// it at least once per pass of its event loop. A reader that has gone (a
// closed pipe) ends the writing, not the program.
class EventWriter {
public:
    static constexpr std::size_t kFlushBytes = 64 * 1024;

    explicit EventWriter(int fd = 1) : fd_(fd) {}
    ~EventWriter() { Flush(); }
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Appends a line (without its line feed).
    void Line(std::string_view line);
    void Flush();
    // Lines that could not be written.
    std::uint64_t Lost() const { return lost_; }

private:
    int fd_;
    std::string buffer_;
    std::uint64_t held_ = 0;  // lines in the buffer
    std::uint64_t lost_ = 0;
    bool broken_ = false;
};

// Writes one link's lines. Quiet: only the anomalies, every list but Receive.
class EventLines : public IMonitorObserver {
public:
    EventLines(std::string link, EventWriter& out, bool quiet) : link_(KeyValue(link)), out_(out), quiet_(quiet) {}
    void LineAdded(LogList list, const std::string& line, const LineNote& note, std::int64_t epochMs) override;

private:
    std::string link_;  // as written
    EventWriter& out_;
    bool quiet_;
};

}  // namespace tolvane::events
