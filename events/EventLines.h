// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/MonitorEvents.h"

// The probe's event lines: one line on stdout for each line a link adds to
// one of its lists, in a stable key=value form that journald and log
// shippers take as it is:
//
//   time=2026-12-20T17:05:09.123+01:00 link=plc1 list=Receive line="20/12/2026 17:05:09 ==>42.5<CR><LF>"
//   round_trip_ms=0.213
//
// Keys, in this order: time (local, with its offset from UTC), link, list,
// line (as the list shows it, a CR or LF written <CR> or <LF>), and where the
// line's note has them, round_trip_ms and reason; a ReconnectTimeOut line
// gives the address and port it tried as peer (peer=127.0.0.1:10000).
namespace tolvane::events {

// A value as it is written after its key: as it is, or, when it is empty or
// holds a blank, a quote, a backslash, an equals sign or a control character,
// in quotes with \" \\ \r \n \t and \xNN for the other control characters.
std::string KeyValue(std::string_view value);

// A moment as "2026-12-20T17:05:09.123+01:00", in local time.
std::string IsoTime(std::int64_t epochMs);

// Collects whole lines and hands them to a writer thread of their own that
// writes them to a file descriptor (stdout), so that a reader that falls
// behind or stops reading never holds the monitor up. Every write carries
// whole lines. Line only appends to what is held; Flush hands what is held
// to the writer without waiting, and the probe calls it at least once per
// pass of its event loop. The writer writes what waits at once; while lines
// come often (a write within kBusyMs of the one before) it then pauses for
// kPaceMs, and the lines handed over meanwhile go out together after it: at
// thousands of lines a second the writer wakes about a hundred times a
// second, not once a pass of the loop, and a line waits at most the pause
// longer. The lines waiting to be written are bounded
// (kQueueBytes): past the bound the oldest waiting lines go, counted in
// Dropped(), and stderr is told once when lines begin to go and once when
// the reader keeps up again. A reader that has gone (a closed pipe) ends the
// writing, not the program. The destructor hands over what is held and
// gives the writer kDrainMs to write what waits.
class EventWriter {
public:
    static constexpr std::size_t kFlushBytes = 64 * 1024;
    static constexpr std::size_t kQueueBytes = 8 * 1024 * 1024;
    static constexpr int kDrainMs = 500;
    static constexpr int kPaceMs = 10;
    static constexpr int kBusyMs = 20;

    // program: how messages on stderr begin ("tolvane-probe").
    explicit EventWriter(int fd = 1, std::string program = "tolvane-probe");
    ~EventWriter();
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Appends a line (without its line feed).
    void Line(std::string_view line);
    void Flush();
    // Lines that could not be written: the reader had gone, or stdout could
    // take no more (stderr says so once, with the cause).
    std::uint64_t Lost() const;
    // Lines that went unwritten because too many waited.
    std::uint64_t Dropped() const;
    // Lines written so far.
    std::uint64_t Written() const;

private:
    struct Shared;
    void Tell();
    std::shared_ptr<Shared> shared_;  // with the writer thread, which may outlive this
    std::string buffer_;
    std::uint64_t held_ = 0;  // lines in the buffer
    std::string program_;
    bool toldDropping_ = false;
    bool toldBroken_ = false;  // that stdout cannot be written, said once
};

// Event lines dropped by every writer of this process, since it started.
std::uint64_t EventLinesDroppedTotal();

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
