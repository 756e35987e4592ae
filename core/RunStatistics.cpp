// SPDX-License-Identifier: Apache-2.0
#include "core/RunStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolvane {
namespace {

// The logarithm of the ratio between neighbouring bucket edges. BucketOf and BucketMiddle must
// share it, or quantiles would be read from other buckets than the ones filled.
const double kLogRatio = std::log(1.01);

// Bucket 0 takes what is below 1 µs, where the logarithm is of no use. For 213 µs, ln 213 / ln
// 1.01 is about 538.8, which is cut to 538 and gives bucket 539. Longer times than the histogram
// covers share the last bucket.
int BucketOf(std::int64_t us) {
    if (us < 1) return 0;
    const int b = 1 + static_cast<int>(std::log(static_cast<double>(us)) / kLogRatio);
    return std::min(b, RoundTripSummary::kBuckets - 1);
}

// The middle of a bucket: bucket b > 0 holds [1.01^(b-1), 1.01^b).
double BucketMiddle(int b) {
    if (b == 0) return 0.0;
    // Half a step below the upper edge on the logarithmic scale: bucket 539 gives 1.01^538.5,
    // about 212.4 µs.
    return std::exp((static_cast<double>(b) - 0.5) * kLogRatio);
}

std::string Fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Ends without a newline, so that Text can set the space between its two blocks.
std::string FiguresText(const RunFigures& f, bool expecting) {
    std::string text = "  requests " + std::to_string(f.requests) + ", replies " + std::to_string(f.replies) +
                       ", time-outs " + std::to_string(f.timeOuts) + "\n  socket errors " +
                       std::to_string(f.socketErrors) + ", closes " + std::to_string(f.closes) + ", connections " +
                       std::to_string(f.connections) + "\n  availability " +
                       (f.requests ? Fixed(f.Availability(), 2) + " %" : std::string("-")) + "\n";
    // Faults already counted stay visible even when no pattern is in force any more.
    if (expecting || f.expectFaults > 0) text += "  expect faults " + std::to_string(f.expectFaults) + "\n";
    const RoundTripSummary& r = f.roundTrips;
    // Returning here keeps Min from being printed while it still holds its starting value, the
    // largest 64-bit number.
    if (r.Count() == 0) return text + "  round trip -";
    auto ms = [](double us) { return Fixed(us / 1000.0, 3); };
    return text + "  round trip last " + RoundTripMs(r.Last()) + ", min " + RoundTripMs(r.Min()) + ", mean " +
           ms(r.Mean()) + ",\n  median " + ms(r.Quantile(0.5)) + ", p99 " + ms(r.Quantile(0.99)) + ", max " +
           RoundTripMs(r.Max()) + " ms";
}

}  // namespace

// A negative time counts as 0, and a count of zero or less changes nothing. Bucket 539 lies in
// chunk 8 at index 27, since 8 * 64 + 27 = 539.
void RoundTripSummary::Add(std::int64_t us, std::int64_t times) {
    if (times <= 0) return;
    us = std::max<std::int64_t>(us, 0);
    if (chunks_.empty()) chunks_.resize(kChunks);
    const int b = BucketOf(us);
    std::vector<Bucket>& chunk = chunks_[static_cast<std::size_t>(b / kChunkBuckets)];
    if (chunk.empty()) chunk.resize(kChunkBuckets);
    Bucket& bucket = chunk[static_cast<std::size_t>(b % kChunkBuckets)];
    // Must read the count before it is raised below. A new bucket's least is 0, and taking the
    // minimum with that would hold it at 0 for good.
    bucket.least = bucket.count ? std::min(bucket.least, us) : us;
    bucket.most = bucket.count ? std::max(bucket.most, us) : us;
    bucket.count += static_cast<std::uint64_t>(times);
    count_ += times;
    last_ = us;
    sum_ += us * times;
    min_ = std::min(min_, us);
    max_ = std::max(max_, us);
}

double RoundTripSummary::Quantile(double q) const {
    // Also guards the loop, which indexes chunks_: that vector is empty until the first round
    // trip.
    if (count_ == 0) return 0.0;
    // The value at rank ceil(q * count), 1-based, as the nearest-rank method has it.
    const auto rank = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(q * static_cast<double>(count_))));
    // Counts upwards from the shortest bucket until the rank is covered. With five round trips and
    // q = 0.5, the rank is ceil(2.5) = 3, so the bucket holding the third shortest answers.
    std::int64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
        const std::vector<Bucket>& chunk = chunks_[static_cast<std::size_t>(b / kChunkBuckets)];
        if (chunk.empty()) {
            // Moves to the chunk's last bucket, and the loop's own increment then enters the next
            // chunk: from 64 to 127, then 128.
            b += kChunkBuckets - 1 - b % kChunkBuckets;  // none in this chunk
            continue;
        }
        const Bucket& bucket = chunk[static_cast<std::size_t>(b % kChunkBuckets)];
        seen += static_cast<std::int64_t>(bucket.count);
        // The middle of the bucket, or nearer: the true value is between the bucket's least and most.
        if (seen >= rank)
            return std::clamp(BucketMiddle(b), static_cast<double>(bucket.least), static_cast<double>(bucket.most));
    }
    return static_cast<double>(max_);
}

double RunFigures::Availability() const {
    if (requests == 0) return 0.0;
    // Replies without a paired request are counted too, so replies can exceed requests; the
    // minimum holds the result at 100 %.
    return 100.0 * static_cast<double>(std::min(replies, requests)) / static_cast<double>(requests);
}

void RunFigures::Reply(std::int64_t roundTripUs) {
    ++replies;
    if (roundTripUs >= 0) roundTrips.Add(roundTripUs);
}

namespace {

// Layout of a packed event: the round trip in bits 0 to 25, the kind in bits 26 to 28, the moment
// from bit 29 up. Pack and operator[] both depend on it.
constexpr int kKindShift = 26, kMsShift = 29;
constexpr std::uint64_t kTripMask = (std::uint64_t{1} << kKindShift) - 1, kKindMask = 7;

// Masks the kind but not the other two, so callers must bound them first: a round trip too large
// would spill into the kind. An event 2 ms after the base, of kind 1 with no round trip, packs to
// 2 * 2^29 + 2^26.
std::uint64_t Pack(std::int64_t ms, RoundTripPoint::Kind kind, std::uint64_t tripPlusOne) {
    return static_cast<std::uint64_t>(ms) << kMsShift | (static_cast<std::uint64_t>(kind) & kKindMask) << kKindShift |
           tripPlusOne;
}

}  // namespace

void RoundTripRecord::Add(const RoundTripPoint& point) {
    if (added_ == 0) baseMs_ = point.epochMs;
    ++added_;
    // Has to run before the offset is taken, since it changes baseMs_.
    if (point.epochMs - baseMs_ > kSpanMs) MoveBase(point.epochMs);
    // A moment before the base (the clock went back) is kept as the base.
    const std::int64_t ms = std::clamp<std::int64_t>(point.epochMs - baseMs_, 0, kSpanMs);
    // A round trip is kept plus one, so that 0 stands for none.
    const auto us =
        static_cast<std::uint64_t>(point.roundTripUs < 0 ? 0 : std::min(point.roundTripUs, kLongestUs - 1) + 1);
    const std::uint64_t packed = Pack(ms, point.kind, us);
    // While the ring is filling, start_ is 0 and events are appended; Capacity and MoveBase
    // restore that state. Once full, the new event overwrites the oldest at start_, and the next
    // slot becomes the oldest. With three slots and start_ at 0, slot 0 is rewritten and the order
    // becomes 1, 2, 0.
    if (points_.size() < capacity_) {
        if (points_.capacity() == 0) points_.reserve(capacity_);
        points_.push_back(packed);
        return;
    }
    points_[start_] = packed;
    start_ = (start_ + 1) % capacity_;
}

void RoundTripRecord::Capacity(std::size_t points) {
    // At least one slot, as Add takes a remainder by capacity_ once the ring is full.
    points = std::max<std::size_t>(points, 1);
    std::vector<std::uint64_t> kept;
    const std::size_t keep = std::min(points, points_.size());
    kept.reserve(points);
    // Copies the newest events in order of age, unrolling the ring so that start_ can go back to
    // 0. Going from five events to three copies indices 2 to 4.
    for (std::size_t i = points_.size() - keep; i < points_.size(); ++i)
        kept.push_back(points_[(start_ + i) % points_.size()]);
    points_ = std::move(kept);
    start_ = 0;
    capacity_ = points;
}

void RoundTripRecord::MoveBase(std::int64_t newestMs) {
    // Runs at most once per event that comes a span after the base: with the
    // ring full at one event a millisecond, once in a year.
    const std::int64_t from = newestMs - kSpanMs;
    // Events are unpacked to full moments while the old base still holds, then packed again
    // against the new one. If the span were 100, events at 0, 30 and 90 and a new one at 120 would
    // drop the first and set the base to 30. With nothing left to keep, the new event's moment
    // becomes the base.
    std::vector<RoundTripPoint> kept;
    kept.reserve(points_.size());
    std::int64_t base = newestMs;
    for (std::size_t i = 0; i < points_.size(); ++i) {
        const RoundTripPoint p = (*this)[i];
        if (p.epochMs < from) continue;
        kept.push_back(p);
        base = std::min(base, p.epochMs);
    }
    points_.clear();
    start_ = 0;
    baseMs_ = base;
    for (const RoundTripPoint& p : kept) {
        const auto us = static_cast<std::uint64_t>(p.roundTripUs + 1);
        points_.push_back(Pack(p.epochMs - baseMs_, p.kind, us));
    }
}

// Needs i below Size(); on an empty record the remainder would divide by zero. Taking one off the
// stored round trip turns 0 back into -1.
RoundTripPoint RoundTripRecord::operator[](std::size_t i) const {
    const std::uint64_t p = points_[(start_ + i) % points_.size()];
    const auto us = static_cast<std::int32_t>(p & kTripMask);
    return RoundTripPoint{baseMs_ + static_cast<std::int64_t>(p >> kMsShift), us - 1,
                          static_cast<RoundTripPoint::Kind>(p >> kKindShift & kKindMask)};
}

// Counted in both sets of figures but not put on the record, which has no kind for a request.
void RunStatistics::Request() {
    ++sinceOpen.requests;
    ++sinceTick.requests;
}

void RunStatistics::Reply(std::int64_t epochMs, std::int64_t roundTripUs) {
    sinceOpen.Reply(roundTripUs);
    sinceTick.Reply(roundTripUs);
    // Clipped before narrowing to 32 bits, so a very long round trip cannot wrap to a negative one
    // and pass for none. The figures above get the full value, and -1 goes through unchanged.
    const auto clipped = static_cast<std::int32_t>(std::min<std::int64_t>(roundTripUs, INT32_MAX));
    record.Add({epochMs, clipped, RoundTripPoint::kReply});
}

void RunStatistics::TimeOut(std::int64_t epochMs) {
    ++sinceOpen.timeOuts;
    ++sinceTick.timeOuts;
    record.Add({epochMs, -1, RoundTripPoint::kTimeOut});
}

void RunStatistics::SocketError(std::int64_t epochMs) {
    ++sinceOpen.socketErrors;
    ++sinceTick.socketErrors;
    record.Add({epochMs, -1, RoundTripPoint::kSocketError});
}

void RunStatistics::Close(std::int64_t epochMs) {
    ++sinceOpen.closes;
    ++sinceTick.closes;
    record.Add({epochMs, -1, RoundTripPoint::kClose});
}

void RunStatistics::Connection(std::int64_t epochMs) {
    ++sinceOpen.connections;
    ++sinceTick.connections;
    record.Add({epochMs, -1, RoundTripPoint::kConnected});
}

// Leaves the reply count alone; counting the reply is up to Reply.
void RunStatistics::ExpectFault(std::int64_t epochMs) {
    ++sinceOpen.expectFaults;
    ++sinceTick.expectFaults;
    record.Add({epochMs, -1, RoundTripPoint::kExpectFault});
}

std::string RunStatistics::Text() const {
    return "Since the window opened:\n" + FiguresText(sinceOpen, expecting) + "\n\nSince Connect was ticked:\n" +
           FiguresText(sinceTick, expecting);
}

std::string RoundTripMs(std::int64_t us) {
    // Written out by hand: this runs for every reply.
    us = std::max<std::int64_t>(us, 0);
    // Digits are written from the end of the buffer backwards. The longest 64-bit value needs 20
    // characters, so 32 are enough.
    char text[32];
    char* end = text + sizeof text;
    char* p = end;
    std::int64_t part = us % 1000, whole = us / 1000;
    // Three turns whatever the value, so leading zeros are kept: 5 µs gives "005" and the result
    // "0.005".
    for (int i = 0; i < 3; ++i, part /= 10) *--p = static_cast<char>('0' + part % 10);
    *--p = '.';
    // Runs at least once, which puts the 0 before the point for times under 1 ms.
    do {
        *--p = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    return std::string(p, end);
}

}  // namespace tolvane
