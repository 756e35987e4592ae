// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tolvane {

// Round trips in µs, summed up as they come at a fixed cost each and in
// fixed memory: the count, the last, the least, the mean and the most
// exactly, and any quantile from a histogram whose buckets are 1 % wide, so
// that a quantile is within 0.5 % of the true one. Each bucket keeps the
// least and the most round trip in it, so that a quantile that falls in a
// bucket of one value, as it does in a short run, is that value.
//
// Every count is 64-bit: ten years of a round trip each millisecond is 3.2e11
// of them, and the sum of their µs is at most the time they took, 3.2e14,
// since a request waits for its reply before the next one goes.
class RoundTripSummary {
public:
    void Add(std::int64_t us) { Add(us, 1); }
    // The same round trip, `times` times over.
    void Add(std::int64_t us, std::int64_t times);
    std::int64_t Count() const { return count_; }
    std::int64_t Last() const { return last_; }
    std::int64_t Min() const { return min_; }
    std::int64_t Max() const { return max_; }
    double Mean() const { return count_ ? static_cast<double>(sum_) / static_cast<double>(count_) : 0.0; }
    // q from 0 to 1; 0 while there is no round trip.
    double Quantile(double q) const;

    static constexpr int kBuckets = 2400;  // 1 µs to beyond 4 hours

private:
    std::int64_t count_ = 0, last_ = 0, sum_ = 0;
    std::int64_t min_ = std::numeric_limits<std::int64_t>::max(), max_ = 0;
    struct Bucket {
        std::uint64_t count = 0;
        std::int64_t least = 0, most = 0;
    };
    // The buckets in chunks, each made with its first round trip: a link's
    // round trips lie in a few chunks, so a summary costs a few KB, not 58.
    static constexpr int kChunkBuckets = 64;
    static constexpr int kChunks = (kBuckets + kChunkBuckets - 1) / kChunkBuckets;
    std::vector<std::vector<Bucket>> chunks_;  // made with the first round trip
};

// The run's figures, from one moment on.
struct RunFigures {
    std::int64_t requests = 0;
    std::int64_t replies = 0;
    std::int64_t timeOuts = 0;
    std::int64_t socketErrors = 0;
    std::int64_t closes = 0;
    std::int64_t connections = 0;
    std::int64_t expectFaults = 0;  // replies that did not match the expected pattern
    RoundTripSummary roundTrips;

    // Replies per request sent, in %; 0 before the first request.
    double Availability() const;
    void Reply(std::int64_t roundTripUs);  // -1: a reply with no request to pair
};

// One event on the round-trip record, for the plot.
struct RoundTripPoint {
    // kConnected: a connection was made, so that a plot can tell one
    // connection's round trips from the next one's.
    // kExpectFault: a reply that did not match the expected pattern.
    enum Kind : std::uint8_t { kReply, kTimeOut, kSocketError, kClose, kConnected, kExpectFault };
    std::int64_t epochMs;
    std::int32_t roundTripUs;  // -1 where the event has none
    Kind kind;
};

// The latest events, oldest first, in a ring that holds kCapacity of them,
// eight bytes each: the moment in ms from a base (35 bits, a year and a
// month), the kind (3 bits), and the round trip in µs up to 67 s (26 bits;
// longer ones are kept as 67 s).
//
// The base is the first event's moment. An event more than kSpanMs after it
// moves the base up to the oldest event within kSpanMs of the new one; the
// events older than that go. So the record keeps each moment exactly for as
// long as it runs.
class RoundTripRecord {
public:
    static constexpr std::size_t kCapacity = 100'000;
    static constexpr std::int32_t kLongestUs = (1 << 26) - 1;
    static constexpr std::int64_t kSpanMs = (std::int64_t{1} << 35) - 1;
    // How many of the latest events the ring holds: kCapacity for a window
    // that plots them, fewer where nothing reads them. A smaller capacity
    // keeps the newest of the events already held.
    void Capacity(std::size_t points);
    std::size_t Capacity() const { return capacity_; }
    void Add(const RoundTripPoint& point);
    std::size_t Size() const { return points_.size(); }
    // i from 0, the oldest kept.
    RoundTripPoint operator[](std::size_t i) const;
    // Changes with every event added, so that a reader can tell whether it has anything new.
    std::uint64_t Added() const { return added_; }

private:
    void MoveBase(std::int64_t newestMs);

    std::vector<std::uint64_t> points_;
    std::size_t capacity_ = kCapacity;
    std::size_t start_ = 0;
    std::uint64_t added_ = 0;
    std::int64_t baseMs_ = 0;
};

// The figures since the window opened and since Connect was last ticked, and the record.
class RunStatistics {
public:
    RunFigures sinceOpen;
    RunFigures sinceTick;
    RoundTripRecord record;

    void Ticked() { sinceTick = RunFigures{}; }
    void Request();
    void Reply(std::int64_t epochMs, std::int64_t roundTripUs);
    void TimeOut(std::int64_t epochMs);
    void SocketError(std::int64_t epochMs);
    void Close(std::int64_t epochMs);
    void Connection(std::int64_t epochMs);
    void ExpectFault(std::int64_t epochMs);
    // An expected pattern is in force: the figures tell its faults.
    bool expecting = false;

    // What the run indicator's tooltip says.
    std::string Text() const;
};

// A round trip in ms with its µs: 213 -> "0.213".
std::string RoundTripMs(std::int64_t us);

}  // namespace tolvane
