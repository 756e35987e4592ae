// SPDX-License-Identifier: Apache-2.0
#include "report/Report.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "lines/LineNotes.h"
#include "record/Database.h"
#include "record/Schema.h"

namespace tolvane::report {

using namespace record;

namespace {

// Reads exactly n decimal digits of s from at into value, without sign or spaces. The length test
// comes first, so a text that is too short returns false instead of being indexed past its end. On
// a later failure value holds only part of the number, so callers use it only after true.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(int y, int m, int d) {
    // Counts years from March, so that a leap day falls at the end of the year and the month
    // lengths before it follow one formula. January and February therefore belong to the year
    // before.
    y -= m <= 2;
    // Rounds down for negative years too: January of year 0 has become year -1, which gives era -1
    // and yoe 399 rather than era 0 and a negative yoe.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date y
    // is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// The month must be 1 to 12, since it indexes the table; ParseMoment tests that range before it
// calls this.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// Division that rounds toward minus infinity for a positive or negative a, where C++ rounds toward
// zero. FloorDiv(-1, 60'000) is -1, not 0, so a moment before 1970 falls in the period that began
// before it.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// "0:02:20.503", with the days before it when there are any.
std::string Duration(std::int64_t ms) {
    // A span whose end lies before its beginning is written as 0:00:00.000.
    if (ms < 0) ms = 0;
    char buf[64];
    const std::int64_t days = ms / 86'400'000;
    ms %= 86'400'000;
    // The remainder below a day fills the clock part: 90'061'001 ms is written "1d 1:01:01.001".
    if (days > 0)
        std::snprintf(buf, sizeof buf, "%lldd %lld:%02lld:%02lld.%03lld", static_cast<long long>(days),
                      static_cast<long long>(ms / 3'600'000), static_cast<long long>(ms / 60'000 % 60),
                      static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3'600'000),
                      static_cast<long long>(ms / 60'000 % 60), static_cast<long long>(ms / 1000 % 60),
                      static_cast<long long>(ms % 1000));
    return buf;
}

// Takes the largest unit that divides the period evenly, so 90'000 is "90s" but 86'400'000 is
// "1d", even when it was asked for as "24h". The tests must run from days down to seconds for
// this.
std::string PeriodName(std::int64_t ms) {
    if (ms % 86'400'000 == 0) return std::to_string(ms / 86'400'000) + "d";
    if (ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
    if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
    return std::to_string(ms / 1000) + "s";
}

// Microseconds as milliseconds with three decimals, in whole-number arithmetic: 1234 gives "1.234"
// and 56 gives "0.056".
std::string Ms(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
    return buf;
}

class Reader {
public:
    // The try stands before the member initialisers so that a RecordingError from opening file_ is
    // caught as well; callers of the report then have to handle only ReportError.
    explicit Reader(const std::string& path) try : file_(path), db_(file_.Db()), path_(path) {
    } catch (const RecordingError& e) { throw ReportError(e.what()); }

    std::int64_t Version() const { return file_.Version(); }

    bool Int(const char* sql, std::int64_t& out) {
        sqlite3_stmt* st = nullptr;
        bool ok = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW;
        if (ok) out = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return ok;
    }

    // Runs the query, binding the moments and the link, and calls f for
    // every row.
    template <class F>
    void Each(const std::string& sql, const ReportOptions& o, F&& f) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw ReportError("cannot read " + path_ + ": " + sqlite3_errmsg(db_));
        // An index of 0 means that the query has no such parameter and nothing is bound, so
        // queries may leave out the ones they don't need.
        const int since = sqlite3_bind_parameter_index(st, ":since");
        const int until = sqlite3_bind_parameter_index(st, ":until");
        const int link = sqlite3_bind_parameter_index(st, ":link");
        // Without a limit the widest value is bound, so the SQL keeps the same comparisons whether
        // or not a moment was given.
        if (since) sqlite3_bind_int64(st, since, o.sinceMs.value_or(INT64_MIN));
        if (until) sqlite3_bind_int64(st, until, o.untilMs.value_or(INT64_MAX));
        // A null link switches the filter off, through the ":link IS NULL OR" test in the queries.
        if (link) {
            if (o.link) sqlite3_bind_text(st, link, o.link->data(), static_cast<int>(o.link->size()), SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, link);
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) f(st);
        // Finalized before the result is looked at, so the statement is released on an error as
        // well. The message is therefore made from rc, not from the statement.
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw ReportError("cannot read " + path_ + ": " + sqlite3_errstr(rc));
    }

private:
    // Must stay declared before db_: members are initialised in the order of declaration, and db_
    // is taken from file_.
    ReadOnlyRecording file_;
    sqlite3* db_;
    std::string path_;
};

// Copies the column, because SQLite's pointer lasts only until the next step or finalize. NULL
// becomes an empty string. The text is fetched before its size, so that the byte count is that of
// the converted text.
std::string Text(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, sqlite3_column_bytes(st, i)) : std::string();
}

// The rows of a table in the moments asked for, of the runs of the link
// asked for.
std::string Where(const char* table) {
    // Begins with a space so that it can follow a column list directly, and leaves the end open
    // for an ORDER BY. The interval is half open: a row exactly at :until is left out, so two
    // reports that share a boundary don't both count it. The table name is pasted into the SQL and
    // has to be a name from the code, not input.
    return std::string(" FROM ") + table +
           " t JOIN runs r ON r.id = t.run_id WHERE t.time_ms >= :since AND "
           "t.time_ms < :until AND (:link IS NULL OR r.link = :link)";
}

// The counts of one period, either of one link or summed over links. WriteTable fills it row by
// row and WritePeriods prints it.
struct Period {
    // The UTC offset of the first row that opened the period, used to print its beginning in local
    // time. Add leaves it alone.
    int offsetMin = 0;
    // Paired counts just the replies that have a round trip recorded, so it is never more than
    // replies.
    std::int64_t requests = 0, replies = 0, paired = 0, timeOuts = 0, closes = 0, connections = 0, valueFaults = 0;
    std::int64_t dropped = 0;
    std::int64_t expectFaults = 0;
    std::map<std::int64_t, std::int64_t> socketErrors;  // by number
    // Every value is kept, because the median and p99 of several links can't be worked out from
    // the medians and p99s of each.
    std::vector<std::int64_t> roundTripsUs;

    void Add(const Period& p) {
        requests += p.requests;
        replies += p.replies;
        paired += p.paired;
        timeOuts += p.timeOuts;
        closes += p.closes;
        connections += p.connections;
        valueFaults += p.valueFaults;
        expectFaults += p.expectFaults;
        dropped += p.dropped;
        for (const auto& [number, count] : p.socketErrors) socketErrors[number] += count;
        roundTripsUs.insert(roundTripsUs.end(), p.roundTripsUs.begin(), p.roundTripsUs.end());
    }
};

// A socket error's number in plain words.
std::string SocketErrorName(std::int64_t number) {
    switch (number) {
        case 10061: return "connection refused";
        case 10054: return "reset by the device";
        case 10053: return "connection aborted";
        case 10060: return "no answer to connect";
        case 10051: return "network unreachable";
        case 10065: return "host unreachable";
        case 11001: return "host not found";
        case 10049: return "address not available";
        case 10048: return "address in use";
        case 10047: return "address family not supported";
        case 10013: return "permission denied";
        case 10055: return "out of buffer space";
        default: return "error " + std::to_string(number);
    }
}

// The links of the recording's runs, in the order of their first run: of
// every run, or of the runs in the moments and of the link asked for.
std::vector<std::string> Links(Reader& reader, const ReportOptions& o, bool all) {
    std::vector<std::string> links;
    // With all set, the moments and the link asked for are both dropped, which lets WriteReport
    // check a link's name against the whole recording.
    ReportOptions asked = all ? ReportOptions{} : o;
    // A run counts when it overlaps the moments, not only when it began in them: one from 100 to
    // 200 is listed for since 150 and until 300. A run without an end is taken to last to the
    // largest 64-bit value.
    reader.Each(
        "SELECT r.link FROM runs r WHERE (:link IS NULL OR r.link = :link) AND "
        "coalesce(r.ended_ms, 9223372036854775807) >= :since AND r.began_ms < :until "
        "GROUP BY r.link ORDER BY min(r.id)",
        asked, [&](sqlite3_stmt* st) { links.push_back(Text(st, 0)); });
    return links;
}

void WriteRuns(Reader& reader, const ReportOptions& o, std::ostream& out) {
    // The runs of the link, with their last event (for a run cut short):
    // kept in the run from schema 2 on, found in its rows before.
    const std::string last =
        reader.Version() >= 2
            ? "CASE WHEN r.ended_ms IS NULL THEN r.last_ms END, NULL, NULL FROM runs r "
            : "CASE WHEN r.ended_ms IS NULL THEN (SELECT max(time_ms) FROM exchanges WHERE run_id = r.id) END, "
              "CASE WHEN r.ended_ms IS NULL THEN (SELECT max(time_ms) FROM lines WHERE run_id = r.id) END, "
              "CASE WHEN r.ended_ms IS NULL THEN (SELECT max(time_ms) FROM events WHERE run_id = r.id) END FROM runs "
              "r ";
    const std::string sql =
        "SELECT r.id, r.link, r.version, r.began_ms, r.began_utc_offset_min, r.ended_ms, " + last +
        "WHERE (:link IS NULL OR r.link = :link) AND coalesce(r.ended_ms, 9223372036854775807) >= :since AND "
        "r.began_ms < :until ORDER BY r.id";
    out << "Runs\n";
    int n = 0;
    reader.Each(sql, o, [&](sqlite3_stmt* st) {
        ++n;
        const std::int64_t began = sqlite3_column_int64(st, 3);
        const int offset = sqlite3_column_int(st, 4);
        out << "  run " << sqlite3_column_int64(st, 0) << ", link \"" << Text(st, 1) << "\", version " << Text(st, 2)
            << ": began " << lines::IsoTime(began, offset);
        if (sqlite3_column_type(st, 5) != SQLITE_NULL) {
            const std::int64_t ended = sqlite3_column_int64(st, 5);
            out << ", ended " << lines::IsoTime(ended, offset) << ", duration " << Duration(ended - began) << "\n";
        } else {
            // Starts from the beginning of the run, so a run with no rows still gets a last event
            // and a duration of zero.
            std::int64_t last = began;
            for (int i = 6; i <= 8; ++i)
                if (sqlite3_column_type(st, i) != SQLITE_NULL)
                    last = std::max<std::int64_t>(last, sqlite3_column_int64(st, i));
            out << ", no end (still running, or cut short); last event " << lines::IsoTime(last, offset)
                << ", duration at least " << Duration(last - began) << "\n";
        }
    });
    if (n == 0) out << "  none\n";
}

// Periods begin at whole multiples in local time (an hour at :00, a day at midnight).
using Periods = std::map<std::int64_t, Period>;  // by their first moment

void WritePeriods(const Periods& periods, const ReportOptions& o, std::ostream& out) {
    std::vector<std::string> header = {"period",        "requests",  "replies",     "availability", "receive time-outs",
                                       "socket errors", "closes",    "connections", "value faults", "rtt median ms",
                                       "rtt p99 ms",    "rtt max ms"};
    // A column of expect faults, when the recording has any.
    const bool expecting =
        std::any_of(periods.begin(), periods.end(), [](const auto& p) { return p.second.expectFaults > 0; });
    // Position 9 is just after "value faults". The cell for it is pushed at the same place in each
    // row below; the two must move together, or the figures end up under the wrong headings.
    if (expecting) header.insert(header.begin() + 9, "expect faults");
    // A period under a whole minute is named to the second.
    const bool seconds = o.everyMs % 60'000 != 0;
    std::vector<std::vector<std::string>> rows;
    for (const auto& [start, period] : periods) {
        // A copy, because the round trips are sorted below and the caller's periods are const.
        Period p = period;
        std::vector<std::string> row;
        const std::string begin = lines::IsoTime(start, p.offsetMin);
        // Cuts by position: 16 characters reach to the minute, 19 to the second, and the offset
        // starts at 23, after the milliseconds. A change in the layout of IsoTime would break
        // this.
        row.push_back(begin.substr(0, seconds ? 19 : 16) + begin.substr(23));  // with the offset
        row.push_back(std::to_string(p.requests));
        row.push_back(std::to_string(p.replies));
        if (p.requests > 0) {
            // Only replies paired with a request answer one.
            char buf[32];
            // The minimum keeps the share at 100% or less when a reply falls in the period after
            // its request. With 200 requests and 199 paired replies it is 99.50%; with 2 requests
            // and 3 paired it is 100.00%.
            std::snprintf(buf, sizeof buf, "%.2f%%", 100.0 * std::min(p.paired, p.requests) / p.requests);
            row.push_back(buf);
        } else {
            row.push_back("-");
        }
        row.push_back(std::to_string(p.timeOuts));
        std::string errors;
        for (const auto& [number, count] : p.socketErrors)
            errors += (errors.empty() ? "" : ", ") + std::to_string(count) + " " + SocketErrorName(number);
        row.push_back(errors.empty() ? "0" : errors);
        row.push_back(std::to_string(p.closes));
        row.push_back(std::to_string(p.connections));
        row.push_back(std::to_string(p.valueFaults));
        if (expecting) row.push_back(std::to_string(p.expectFaults));
        auto& rt = p.roundTripsUs;
        if (rt.empty()) {
            // Three cells, one for each rtt column, so that the row stays as long as the header.
            row.insert(row.end(), {"-", "-", "-"});
        } else {
            // The ranks below index into sorted values. With 4 values the median is ceil(2) = 2,
            // the second, and p99 is ceil(3.96) = 4, the last. At least one value is needed, or
            // the index would drop below zero.
            std::sort(rt.begin(), rt.end());
            // Nearest rank: the smallest value with at least that share of the values at or below it.
            auto rank = [&](double q) { return rt[static_cast<std::size_t>(std::ceil(q * rt.size())) - 1]; };
            row.insert(row.end(), {Ms(rank(0.5)), Ms(rank(0.99)), Ms(rt.back())});
        }
        rows.push_back(std::move(row));
    }
    // Each column is as wide as its longest cell, header included. Every row must have as many
    // cells as the header, since both are indexed alike.
    std::vector<std::size_t> width(header.size());
    for (std::size_t i = 0; i < header.size(); ++i) {
        width[i] = header[i].size();
        for (const auto& row : rows) width[i] = std::max(width[i], row[i].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const std::string pad(width[i] - cells[i].size(), ' ');
            if (i > 0) text += "  ";
            // Column 5 holds the socket errors; it keeps that place with the expect faults
            // present, because they are inserted after it.
            text += i == 0 || i == 5 ? cells[i] + pad : pad + cells[i];  // text left, numbers right
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
    if (rows.empty()) out << "no events\n";
}

// Gathers exchanges and events into periods by link, then adds the links up by period. The result
// is one table for a single link, or one for each link followed by one for all.
void WriteTable(Reader& reader, const ReportOptions& o, std::ostream& out) {
    std::map<std::string, Periods> links;  // by link
    std::vector<std::string> order;        // the links in the order of their first run
    std::map<std::int64_t, std::string> reasons;
    // Finds the period of the current row, making it when it is new. It reads the time, the offset
    // and the link from columns 0 to 2, so both queries must select these first and in that order.
    auto at = [&](sqlite3_stmt* st) -> Period& {
        const std::int64_t t = sqlite3_column_int64(st, 0);
        const int offset = sqlite3_column_int(st, 1);
        const std::string link = Text(st, 2);
        const std::int64_t local = t + offset * 60'000LL;
        // Rounds down in local time, then goes back to UTC for the key. With days and an offset of
        // 60 minutes, t = 84'600'000 is 88'200'000 local, rounds to 86'400'000 and gives
        // 82'800'000, which is local midnight.
        const std::int64_t start = FloorDiv(local, o.everyMs) * o.everyMs - offset * 60'000LL;
        auto [it, added] = links[link].try_emplace(start);
        if (added) it->second.offsetMin = offset;
        return it->second;
    };
    for (const std::string& link : Links(reader, o, false)) {
        order.push_back(link);
        // Makes an empty entry, so that a link with a run but no rows in the moments still gets
        // its table, with "no events".
        links[link];
    }
    reader.Each("SELECT t.time_ms, t.utc_offset_min, r.link, t.direction, t.round_trip_us" + Where("exchanges"), o,
                [&](sqlite3_stmt* st) {
                    Period& p = at(st);
                    // Any direction other than "request" is counted as a reply.
                    if (Text(st, 3) == "request") {
                        ++p.requests;
                        return;
                    }
                    ++p.replies;
                    // A NULL round trip marks a reply not paired with a request: it counts among
                    // the replies but not toward availability or the rtt columns.
                    if (sqlite3_column_type(st, 4) != SQLITE_NULL) {
                        ++p.paired;
                        p.roundTripsUs.push_back(sqlite3_column_int64(st, 4));
                    }
                });
    reader.Each(
        "SELECT t.time_ms, t.utc_offset_min, r.link, t.kind, t.number, t.description, t.fault" + Where("events"), o,
        [&](sqlite3_stmt* st) {
            const std::string kind = Text(st, 3);
            // Called before the kind is looked at, so an event that no column counts, such as a
            // value test without a fault, still opens a row for its period.
            Period& p = at(st);
            if (kind == kEventReceiveTimeOut) ++p.timeOuts;
            else if (kind == kEventClosed) ++p.closes;
            else if (kind == kEventConnected) ++p.connections;
            else if (kind == kEventValueTest && sqlite3_column_int(st, 6) == 1) ++p.valueFaults;
            else if (kind == kEventDropped) p.dropped += sqlite3_column_int64(st, 4);
            else if (kind == kEventExpectFault) ++p.expectFaults;
            else if (kind == kEventSocketError) {
                const std::int64_t number = sqlite3_column_int64(st, 4);
                ++p.socketErrors[number];
                // Keeps the description from the first row read with this number; later ones with
                // other words are ignored.
                reasons.try_emplace(number, Text(st, 5));
            }
        });

    Periods sums;
    std::int64_t dropped = 0;
    for (const auto& [link, periods] : links)
        for (const auto& [start, p] : periods) {
            dropped += p.dropped;
            // The first link to have this period gives a full copy, offset included; the others
            // are added to it. Periods match when they begin at the same moment in UTC.
            auto [sum, added] = sums.try_emplace(start, p);
            if (!added) sum->second.Add(p);
        }

    // With one link the sums equal its own table, so it is printed once and without a name. With
    // no link at all the table says "no events".
    if (order.size() <= 1) {
        out << "\nEvery " << PeriodName(o.everyMs) << "\n";
        WritePeriods(sums, o, out);
    } else {
        for (const std::string& link : order) {
            out << "\nLink \"" << link << "\", every " << PeriodName(o.everyMs) << "\n";
            WritePeriods(links[link], o, out);
        }
        out << "\nAll " << order.size() << " links, every " << PeriodName(o.everyMs) << "\n";
        WritePeriods(sums, o, out);
    }
    if (!reasons.empty()) {
        out << "\nSocket errors\n";
        for (const auto& [number, text] : reasons) out << "  " << SocketErrorName(number) << ": " << text << "\n";
    }
    if (dropped > 0) out << "\n" << dropped << " events were dropped while the recording could not be written\n";
}

// Writes the rows of the lines table in the order of their ids, under the same moments and link
// filter as the tables. The round trip is read as text, so a NULL one becomes an empty field.
void WriteCsv(Reader& reader, const ReportOptions& o, std::ostream& out) {
    out << lines::CsvHeader();
    reader.Each("SELECT t.time_ms, t.utc_offset_min, r.link, t.list, t.line, t.round_trip_ms, t.reason" +
                    Where("lines") + " ORDER BY t.id",
                o, [&](sqlite3_stmt* st) {
                    lines::CsvRecord row;
                    row.time = lines::IsoTime(sqlite3_column_int64(st, 0), sqlite3_column_int(st, 1));
                    row.link = Text(st, 2);
                    row.list = Text(st, 3);
                    row.line = Text(st, 4);
                    row.roundTripMs = Text(st, 5);
                    row.reason = Text(st, 6);
                    out << lines::CsvRow(row);
                });
}

}  // namespace

std::optional<std::int64_t> ParsePeriod(std::string_view text) {
    // The shortest period is one digit and its unit; a bare "5" or "s" is refused.
    if (text.size() < 2) return std::nullopt;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's': unit = 1000; break;
        case 'm': unit = 60'000; break;
        case 'h': unit = 3'600'000; break;
        case 'd': unit = 86'400'000; break;
        default: return std::nullopt;
    }
    std::int64_t n = 0;
    for (char c : text.substr(0, text.size() - 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + (c - '0');
        // Tested after each digit, so a long run of digits can't overflow n. The largest result,
        // 1'000'000 days, is 86'400'000'000'000 ms and fits easily.
        if (n > 1'000'000) return std::nullopt;
    }
    // Zero is refused because the period is used as a divisor when rows are sorted into periods.
    if (n == 0) return std::nullopt;
    return n * unit;
}

// Turns a date, optionally with a time, a fraction and an offset, into milliseconds since 1970.
// Text with an offset or "Z" is computed directly; text without one is taken as local time through
// mktime. Anything malformed or left over at the end gives nullopt.
std::optional<std::int64_t> ParseMoment(std::string_view s, bool wholeDay) {
    int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
    // The order matters: the size is tested before s[4] and s[7] are read.
    if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
        !Digits(s, 8, 2, d))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return std::nullopt;
    std::size_t i = 10;
    const bool dateOnly = s.size() == 10;
    if (!dateOnly) {
        if ((s[i] != 'T' && s[i] != ' ') || !Digits(s, i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' ||
            !Digits(s, i + 4, 2, mi))
            return std::nullopt;
        i += 6;
        if (i < s.size() && s[i] == ':') {
            if (!Digits(s, i + 1, 2, sec)) return std::nullopt;
            i += 3;
            if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                std::size_t j = i + 1;
                int digits = 0;
                while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
                    // Digits after the third are read but dropped, so ".1239" gives 123 ms, cut
                    // and not rounded.
                    if (digits < 3) ms = ms * 10 + (s[j] - '0');
                    ++digits;
                    ++j;
                }
                if (digits == 0) return std::nullopt;
                // Scales a short fraction up to milliseconds: ".5" has read 5 and becomes 500.
                for (int k = digits; k < 3; ++k) ms *= 10;
                i = j;
            }
        }
        // Second 60 is let through for leap seconds; the arithmetic carries it into the next
        // minute.
        if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    }
    std::optional<int> offsetMin;
    if (i < s.size()) {
        if (dateOnly) return std::nullopt;
        if (s[i] == 'Z' && i + 1 == s.size()) {
            offsetMin = 0;
        } else if (s[i] == '+' || s[i] == '-') {
            int oh, om;
            if (!Digits(s, i + 1, 2, oh)) return std::nullopt;
            std::size_t j = i + 3;
            if (j < s.size() && s[j] == ':') ++j;
            // Minutes are required and must end the text: "+05:30" and "+0530" are both taken,
            // "+05" is not.
            if (!Digits(s, j, 2, om) || j + 2 != s.size() || oh > 23 || om > 59) return std::nullopt;
            offsetMin = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
        } else {
            return std::nullopt;
        }
    }
    // Gives a bare date the midnight after it, so that as an exclusive limit it takes in the whole
    // day.
    if (dateOnly && wholeDay) {
        // The first moment of the next day.
        const std::int64_t next = DaysFromCivil(y, mo, d) + 1;
        const std::time_t t = static_cast<std::time_t>(next * 86400);
        std::tm u{};
        // Used only as calendar arithmetic, to carry over month and year ends: January 31 becomes
        // February 1. UTC has no clock changes that could shift the date.
        gmtime_r(&t, &u);
        y = u.tm_year + 1900;
        mo = u.tm_mon + 1;
        d = u.tm_mday;
    }
    if (offsetMin) {
        const std::int64_t seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
        // Local time less its offset is UTC: "1970-01-02T01:00+01:00" is 90'000 - 3'600 = 86'400
        // seconds, or 86'400'000 ms.
        return (seconds - *offsetMin * 60LL) * 1000 + ms;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // Lets mktime work out from the time zone whether summer time applies at that date; 0 would
    // claim that it does not.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
    return static_cast<std::int64_t>(t) * 1000 + ms;
}

void WriteReport(const std::string& path, const ReportOptions& options, std::ostream& out) {
    Reader reader(path);
    // Done before anything is written, so a mistyped link ends in an error that lists the known
    // ones instead of an empty report. A link that exists but has no run in the moments passes.
    if (options.link) {
        const std::vector<std::string> links = Links(reader, options, true);
        if (std::find(links.begin(), links.end(), *options.link) == links.end()) {
            std::string names;
            for (const std::string& link : links) names += (names.empty() ? "" : ", ") + ("\"" + link + "\"");
            throw ReportError(path + " holds no link \"" + *options.link + "\"; " +
                              (links.empty() ? std::string("it holds no run") : "its links: " + names));
        }
    }
    // The CSV stands alone: the runs and the tables are left out, so the output holds only the
    // header and its rows.
    if (options.csv) {
        WriteCsv(reader, options, out);
        return;
    }
    WriteRuns(reader, options, out);
    WriteTable(reader, options, out);
}

}  // namespace tolvane::report
