#include "events/EventLines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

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

void EventWriter::Line(std::string_view line) {
    if (broken_) {
        ++lost_;
        return;
    }
    if (!buffer_.empty() && buffer_.size() + line.size() + 1 > kFlushBytes) Flush();
    buffer_.append(line);
    buffer_ += '\n';
    ++held_;
}

void EventWriter::Flush() {
    std::size_t done = 0;
    while (done < buffer_.size() && !broken_) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A reader that is slow: wait a while for it, then give the lines up.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
        } else {
            broken_ = true;  // the reader has gone
        }
    }
    if (done < buffer_.size()) lost_ += held_;  // counted whole, though part may have gone out
    buffer_.clear();
    held_ = 0;
}

void EventLines::LineAdded(LogList list, const std::string& line, const LineNote& note, std::int64_t epochMs) {
    if (quiet_ && list == LogList::Receive) return;
    std::string text = "time=" + IsoTime(epochMs) + " link=" + link_ + " list=" + std::string(LogListName(list)) +
                       " line=" + KeyValue(lines::TextFileLine(line));
    if (!note.roundTrip.empty()) text += " round_trip_ms=" + KeyValue(note.roundTrip);
    if (!note.reason.empty()) text += " reason=" + KeyValue(note.reason);
    out_.Line(text);
}

}  // namespace tolvane::events
