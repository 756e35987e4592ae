// SPDX-License-Identifier: Apache-2.0
#include "events/EventLines.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "lines/LineNotes.h"

namespace tolvane::events {

std::string KeyValue(std::string_view value) {
    bool plain = !value.empty();
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '=') {
            plain = false;
            break;
        }
    }
    if (plain) return std::string(value);
    std::string out = "\"";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", u);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string IsoTime(std::int64_t epochMs) {
    // The local time of a second is worked out once; its ms are added here.
    thread_local std::int64_t cachedSecond = INT64_MIN;
    thread_local std::string date, offset;
    const std::int64_t second = epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000;
    if (second != cachedSecond) {
        cachedSecond = second;
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
        date = text;
        const long off = local.tm_gmtoff;
        const long minutes = (off < 0 ? -off : off) / 60;
        std::snprintf(text, sizeof text, "%c%02ld:%02ld", off < 0 ? '-' : '+', minutes / 60, minutes % 60);
        offset = text;
    }
    const auto ms = static_cast<int>(epochMs - second * 1000);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", ms);
    return date + millis + offset;
}

namespace {
std::atomic<std::uint64_t> g_droppedTotal{0};
}  // namespace

std::uint64_t EventLinesDroppedTotal() {
    return g_droppedTotal.load(std::memory_order_relaxed);
}

// What the monitor's thread and the writer thread share: the batches of
// whole lines waiting, oldest first, each with its count of lines.
struct EventWriter::Shared {
    struct Batch {
        std::string text;
        std::uint64_t lines = 0;
    };
    int fd = 1;
    std::mutex mutex;
    std::condition_variable wake, drained;
    std::deque<Batch> waiting;
    std::size_t waitingBytes = 0;
    bool writing = false;  // the writer holds a batch it has taken
    bool idle = false;     // the writer waits for lines, to be woken when some come
    bool stop = false;
    // The errno that broke stdout, 0 while it is sound: once set, no line is
    // written, and lines handed over are counted lost.
    std::atomic<int> brokenBy{0};
    std::atomic<std::uint64_t> lost{0}, dropped{0}, written{0};

    void Run() {
        std::unique_lock lock(mutex);
        auto lastWrite = std::chrono::steady_clock::time_point::min();
        for (;;) {
            idle = true;
            wake.wait(lock, [this] { return stop || !waiting.empty(); });
            idle = false;
            if (waiting.empty()) return;
            while (!waiting.empty()) {
                Batch batch = std::move(waiting.front());
                waiting.pop_front();
                waitingBytes -= batch.text.size();
                writing = true;
                lock.unlock();
                Write(batch);
                lock.lock();
                writing = false;
            }
            drained.notify_all();
            // Lines that come often (a write within kBusyMs of the one
            // before) gather for kPaceMs before the next write, so that the
            // monitor's thread wakes this one at most once a pause; lines
            // that come now and then go out at once.
            const auto now = std::chrono::steady_clock::now();
            const bool busy = now - lastWrite < std::chrono::milliseconds(kBusyMs);
            lastWrite = now;
            if (busy) wake.wait_until(lock, now + std::chrono::milliseconds(kPaceMs), [this] { return stop; });
        }
    }

    void Write(const Batch& batch) {
        std::size_t done = 0;
        while (done < batch.text.size() && brokenBy.load() == 0) {
            const ssize_t n = ::write(fd, batch.text.data() + done, batch.text.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A descriptor made non-blocking by someone else: wait for room.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            } else {
                // The reader has gone, or the file cannot take more (a full
                // disk): no line is written from now on.
                brokenBy = n < 0 && errno != 0 ? errno : EIO;
            }
        }
        if (done < batch.text.size()) lost += batch.lines;  // counted whole, though part may have gone out
        else written += batch.lines;
    }
};

EventWriter::EventWriter(int fd, std::string program)
    : shared_(std::make_shared<Shared>()), program_(std::move(program)) {
    shared_->fd = fd;
    std::thread([shared = shared_] { shared->Run(); }).detach();
}

EventWriter::~EventWriter() {
    Flush();
    std::unique_lock lock(shared_->mutex);
    shared_->drained.wait_for(lock, std::chrono::milliseconds(kDrainMs),
                              [this] { return shared_->waiting.empty() && !shared_->writing; });
    // What still waits is lost: a reader that does not read must not hold up
    // the end of the program. The writer ends once it is done with its batch
    // (or with the program).
    for (const Shared::Batch& b : shared_->waiting) shared_->lost += b.lines;
    shared_->waiting.clear();
    shared_->waitingBytes = 0;
    shared_->stop = true;
    shared_->wake.notify_all();
}

void EventWriter::Line(std::string_view line) {
    if (!buffer_.empty() && buffer_.size() + line.size() + 1 > kFlushBytes) Flush();
    buffer_.append(line);
    buffer_ += '\n';
    ++held_;
}

void EventWriter::Flush() {
    if (held_ > 0) {
        std::uint64_t dropped = 0;
        bool wake = false;
        bool appended = false;
        {
            const std::lock_guard lock(shared_->mutex);
            if (shared_->brokenBy.load() != 0) {
                shared_->lost += held_;
            } else {
                shared_->waitingBytes += buffer_.size();
                if (!shared_->waiting.empty() && shared_->waiting.back().text.size() + buffer_.size() <= kFlushBytes) {
                    // Behind the newest batch still waiting, in it: the buffer keeps its room.
                    Shared::Batch& last = shared_->waiting.back();
                    last.text += buffer_;
                    last.lines += held_;
                    appended = true;
                } else {
                    shared_->waiting.push_back({std::move(buffer_), held_});
                }
                // The oldest waiting lines go; the newest batch always stays.
                while (shared_->waitingBytes > kQueueBytes && shared_->waiting.size() > 1) {
                    dropped += shared_->waiting.front().lines;
                    shared_->waitingBytes -= shared_->waiting.front().text.size();
                    shared_->waiting.pop_front();
                }
            }
            // A writer that waits out its pause takes these with it: only
            // one that waits for lines is woken.
            wake = shared_->idle;
            shared_->idle = false;
        }
        if (wake) shared_->wake.notify_one();
        if (dropped > 0) {
            shared_->dropped += dropped;
            g_droppedTotal += dropped;
        }
        if (appended) {
            buffer_.clear();
        } else {
            buffer_ = std::string();
            buffer_.reserve(std::min<std::size_t>(kFlushBytes, 4096));
        }
        held_ = 0;
    }
    Tell();
}

void EventWriter::Tell() {
    if (const int cause = shared_->brokenBy.load(); cause != 0 && !toldBroken_) {
        toldBroken_ = true;
        std::fprintf(stderr, "%s: event lines: stdout cannot be written (%s): no more of them are written\n",
                     program_.c_str(), std::strerror(cause));
        std::fflush(stderr);
    }
    const std::uint64_t dropped = shared_->dropped.load();
    if (!toldDropping_ && dropped > 0) {
        toldDropping_ = true;
        std::fprintf(stderr,
                     "%s: event lines dropped: the reader of stdout falls behind, and the oldest lines waiting "
                     "for it go (%llu so far)\n",
                     program_.c_str(), static_cast<unsigned long long>(dropped));
        std::fflush(stderr);
    } else if (toldDropping_) {
        bool caughtUp = false;
        {
            const std::lock_guard lock(shared_->mutex);
            caughtUp = shared_->waiting.empty() && !shared_->writing;
        }
        if (!caughtUp) return;
        toldDropping_ = false;
        std::fprintf(stderr, "%s: the reader of stdout keeps up again: %llu event lines dropped in all\n",
                     program_.c_str(), static_cast<unsigned long long>(dropped));
        std::fflush(stderr);
    }
}

std::uint64_t EventWriter::Lost() const {
    return shared_->lost.load();
}
std::uint64_t EventWriter::Dropped() const {
    return shared_->dropped.load();
}
std::uint64_t EventWriter::Written() const {
    return shared_->written.load();
}

void EventLines::LineAdded(LogList list, const std::string& line, const LineNote& note, std::int64_t epochMs) {
    if (quiet_ && list == LogList::Receive) return;
    std::string text = "time=" + IsoTime(epochMs) + " link=" + link_ + " list=" + std::string(LogListName(list)) +
                       " line=" + KeyValue(lines::TextFileLine(line));
    if (!note.roundTrip.empty()) text += " round_trip_ms=" + KeyValue(note.roundTrip);
    // A Reconnect TimeOut line's note holds the address and port tried: not a reason.
    if (!note.reason.empty())
        text += (list == LogList::ReconnectTimeOut ? " peer=" : " reason=") + KeyValue(note.reason);
    out_.Line(text);
}

}  // namespace tolvane::events
