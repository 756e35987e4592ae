#include "report/Report.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "record/Schema.h"

namespace tolvane::report {

using namespace record;

namespace {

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
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// "0:02:20.503", with the days before it when there are any.
std::string Duration(std::int64_t ms) {
    if (ms < 0) ms = 0;
    char buf[64];
    const std::int64_t days = ms / 86'400'000;
    ms %= 86'400'000;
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

std::string PeriodName(std::int64_t ms) {
    if (ms % 86'400'000 == 0) return std::to_string(ms / 86'400'000) + "d";
    if (ms % 3'600'000 == 0) return std::to_string(ms / 3'600'000) + "h";
    if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
    return std::to_string(ms / 1000) + "s";
}

std::string Ms(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
    return buf;
}

class Reader {
public:
    explicit Reader(const std::string& path) : path_(path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            const std::string why = sqlite3_errmsg(db_);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw ReportError("cannot open " + path + ": " + why);
        }
        sqlite3_busy_timeout(db_, 2000);
        try {
            Validate();
        } catch (...) {
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw;
        }
    }
    ~Reader() { sqlite3_close_v2(db_); }

    void Validate() {
        std::int64_t appId = 0, version = 0;
        if (!Int("PRAGMA application_id", appId) || !Int("PRAGMA user_version", version)) {
            const int rc = sqlite3_errcode(db_);
            if (rc == SQLITE_NOTADB) throw ReportError(path_ + " is not a recording");
            throw ReportError("cannot read " + path_ + ": " + sqlite3_errmsg(db_));
        }
        if (appId != kApplicationId || version < 1) throw ReportError(path_ + " is not a recording");
        if (version > kSchemaVersion)
            throw ReportError(path_ + ": the recording's schema " + std::to_string(version) +
                              " is newer than this program's " + std::to_string(kSchemaVersion));
    }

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
        const int since = sqlite3_bind_parameter_index(st, ":since");
        const int until = sqlite3_bind_parameter_index(st, ":until");
        const int link = sqlite3_bind_parameter_index(st, ":link");
        if (since) sqlite3_bind_int64(st, since, o.sinceMs.value_or(INT64_MIN));
        if (until) sqlite3_bind_int64(st, until, o.untilMs.value_or(INT64_MAX));
        if (link) {
            if (o.link) sqlite3_bind_text(st, link, o.link->data(), static_cast<int>(o.link->size()), SQLITE_TRANSIENT);
            else sqlite3_bind_null(st, link);
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) f(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) throw ReportError("cannot read " + path_ + ": " + sqlite3_errstr(rc));
    }

private:
    std::string path_;
    sqlite3* db_ = nullptr;
};

std::string Text(sqlite3_stmt* st, int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return p ? std::string(p, sqlite3_column_bytes(st, i)) : std::string();
}

// The rows of a table in the moments asked for, of the runs of the link
// asked for.
std::string Where(const char* table) {
    return std::string(" FROM ") + table + " t JOIN runs r ON r.id = t.run_id WHERE t.time_ms >= :since AND "
           "t.time_ms < :until AND (:link IS NULL OR r.link = :link)";
}

struct Period {
    int offsetMin = 0;
    std::int64_t requests = 0, replies = 0, paired = 0, timeOuts = 0, closes = 0, connections = 0, valueFaults = 0;
    std::int64_t dropped = 0;
    std::map<std::int64_t, std::int64_t> socketErrors;  // by number
    std::vector<std::int64_t> roundTripsUs;
};

void WriteRuns(Reader& reader, const ReportOptions& o, std::ostream& out) {
    // The runs of the link, with their last event (for a run cut short).
    const std::string sql =
        "SELECT r.id, r.link, r.version, r.began_ms, r.began_utc_offset_min, r.ended_ms, "
        "CASE WHEN r.ended_ms IS NULL THEN (SELECT max(time_ms) FROM exchanges WHERE run_id = r.id) END, "
        "CASE WHEN r.ended_ms IS NULL THEN (SELECT max(time_ms) FROM lines WHERE run_id = r.id) END, "
        "CASE WHEN r.ended_ms IS NULL THEN (SELECT max(time_ms) FROM events WHERE run_id = r.id) END FROM runs r "
        "WHERE (:link IS NULL OR r.link = :link) AND coalesce(r.ended_ms, 9223372036854775807) >= :since AND "
        "r.began_ms < :until ORDER BY r.id";
    out << "Runs\n";
    int n = 0;
    reader.Each(sql, o, [&](sqlite3_stmt* st) {
        ++n;
        const std::int64_t began = sqlite3_column_int64(st, 3);
        const int offset = sqlite3_column_int(st, 4);
        out << "  run " << sqlite3_column_int64(st, 0) << ", link \"" << Text(st, 1) << "\", version " << Text(st, 2)
            << ": began " << LocalIsoTime(began, offset);
        if (sqlite3_column_type(st, 5) != SQLITE_NULL) {
            const std::int64_t ended = sqlite3_column_int64(st, 5);
            out << ", ended " << LocalIsoTime(ended, offset) << ", duration " << Duration(ended - began) << "\n";
        } else {
            std::int64_t last = began;
            for (int i = 6; i <= 8; ++i)
                if (sqlite3_column_type(st, i) != SQLITE_NULL) last = std::max<std::int64_t>(last, sqlite3_column_int64(st, i));
            out << ", no end (still running, or cut short); last event " << LocalIsoTime(last, offset)
                << ", duration at least " << Duration(last - began) << "\n";
        }
    });
    if (n == 0) out << "  none\n";
}

void WriteTable(Reader& reader, const ReportOptions& o, std::ostream& out) {
    std::map<std::int64_t, Period> periods;  // by their first moment
    std::map<std::int64_t, std::string> reasons;
    auto at = [&](sqlite3_stmt* st) -> Period& {
        const std::int64_t t = sqlite3_column_int64(st, 0);
        const int offset = sqlite3_column_int(st, 1);
        // Periods begin at whole multiples in local time (an hour at :00, a day at midnight).
        const std::int64_t local = t + offset * 60'000LL;
        const std::int64_t start = FloorDiv(local, o.everyMs) * o.everyMs - offset * 60'000LL;
        auto [it, added] = periods.try_emplace(start);
        if (added) it->second.offsetMin = offset;
        return it->second;
    };
    reader.Each("SELECT t.time_ms, t.utc_offset_min, t.direction, t.round_trip_us" + Where("exchanges"), o,
                [&](sqlite3_stmt* st) {
                    Period& p = at(st);
                    if (Text(st, 2) == "request") {
                        ++p.requests;
                        return;
                    }
                    ++p.replies;
                    if (sqlite3_column_type(st, 3) != SQLITE_NULL) {
                        ++p.paired;
                        p.roundTripsUs.push_back(sqlite3_column_int64(st, 3));
                    }
                });
    reader.Each("SELECT t.time_ms, t.utc_offset_min, t.kind, t.number, t.description, t.fault" + Where("events"), o,
                [&](sqlite3_stmt* st) {
                    const std::string kind = Text(st, 2);
                    Period& p = at(st);
                    if (kind == kEventReceiveTimeOut) ++p.timeOuts;
                    else if (kind == kEventClosed) ++p.closes;
                    else if (kind == kEventConnected) ++p.connections;
                    else if (kind == kEventValueTest && sqlite3_column_int(st, 5) == 1) ++p.valueFaults;
                    else if (kind == kEventDropped) p.dropped += sqlite3_column_int64(st, 3);
                    else if (kind == kEventSocketError) {
                        const std::int64_t number = sqlite3_column_int64(st, 3);
                        ++p.socketErrors[number];
                        reasons.try_emplace(number, Text(st, 4));
                    }
                });

    out << "\nEvery " << PeriodName(o.everyMs) << "\n";
    const std::vector<std::string> header = {"period",       "requests",      "replies", "availability",
                                             "rx time-outs", "socket errors", "closes",  "connections",
                                             "value faults", "rtt median ms", "rtt p99 ms", "rtt max ms"};
    std::vector<std::vector<std::string>> rows;
    std::int64_t dropped = 0;
    for (auto& [start, p] : periods) {
        std::vector<std::string> row;
        const std::string begin = LocalIsoTime(start, p.offsetMin);
        row.push_back(begin.substr(0, 16) + begin.substr(23));  // to the minute, with the offset
        row.push_back(std::to_string(p.requests));
        row.push_back(std::to_string(p.replies));
        if (p.requests > 0) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.2f%%", 100.0 * std::min(p.paired, p.requests) / p.requests);
            row.push_back(buf);
        } else {
            row.push_back("-");
        }
        row.push_back(std::to_string(p.timeOuts));
        std::string errors;
        for (const auto& [number, count] : p.socketErrors)
            errors += (errors.empty() ? "" : " ") + std::to_string(number) + " x" + std::to_string(count);
        row.push_back(errors.empty() ? "0" : errors);
        row.push_back(std::to_string(p.closes));
        row.push_back(std::to_string(p.connections));
        row.push_back(std::to_string(p.valueFaults));
        auto& rt = p.roundTripsUs;
        if (rt.empty()) {
            row.insert(row.end(), {"-", "-", "-"});
        } else {
            std::sort(rt.begin(), rt.end());
            // Nearest rank: the smallest value with at least that share of the values at or below it.
            auto rank = [&](double q) { return rt[static_cast<std::size_t>(std::ceil(q * rt.size())) - 1]; };
            row.insert(row.end(), {Ms(rank(0.5)), Ms(rank(0.99)), Ms(rt.back())});
        }
        rows.push_back(std::move(row));
        dropped += p.dropped;
    }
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
            text += i == 0 || i == 5 ? cells[i] + pad : pad + cells[i];  // text left, numbers right
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
    };
    line(header);
    for (const auto& row : rows) line(row);
    if (rows.empty()) out << "no events\n";
    if (!reasons.empty()) {
        out << "\nSocket errors\n";
        for (const auto& [number, text] : reasons) out << "  " << number << "  " << text << "\n";
    }
    if (dropped > 0)
        out << "\n" << dropped << " events were dropped while the recording could not be written\n";
}

void WriteCsv(Reader& reader, const ReportOptions& o, std::ostream& out) {
    out << "time,list,line,round_trip_ms,reason\r\n";
    reader.Each("SELECT t.time_ms, t.utc_offset_min, t.list, t.line, t.round_trip_ms, t.reason" + Where("lines") +
                    " ORDER BY t.id",
                o, [&](sqlite3_stmt* st) {
                    out << LocalIsoTime(sqlite3_column_int64(st, 0), sqlite3_column_int(st, 1)) << ','
                        << CsvField(Text(st, 2)) << ',' << CsvField(Text(st, 3)) << ',' << CsvField(Text(st, 4)) << ','
                        << CsvField(Text(st, 5)) << "\r\n";
                });
}

}  // namespace

std::optional<std::int64_t> ParsePeriod(std::string_view text) {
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
        if (n > 1'000'000) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    return n * unit;
}

std::optional<std::int64_t> ParseMoment(std::string_view s, bool wholeDay) {
    int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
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
                    if (digits < 3) ms = ms * 10 + (s[j] - '0');
                    ++digits;
                    ++j;
                }
                if (digits == 0) return std::nullopt;
                for (int k = digits; k < 3; ++k) ms *= 10;
                i = j;
            }
        }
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
            if (!Digits(s, j, 2, om) || j + 2 != s.size() || oh > 23 || om > 59) return std::nullopt;
            offsetMin = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
        } else {
            return std::nullopt;
        }
    }
    if (dateOnly && wholeDay) {
        // The first moment of the next day.
        const std::int64_t next = DaysFromCivil(y, mo, d) + 1;
        const std::time_t t = static_cast<std::time_t>(next * 86400);
        std::tm u{};
        gmtime_r(&t, &u);
        y = u.tm_year + 1900;
        mo = u.tm_mon + 1;
        d = u.tm_mday;
    }
    if (offsetMin) {
        const std::int64_t seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
        return (seconds - *offsetMin * 60LL) * 1000 + ms;
    }
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
    return static_cast<std::int64_t>(t) * 1000 + ms;
}

std::string LocalIsoTime(std::int64_t epochMs, int utcOffsetMin) {
    const std::int64_t local = epochMs + utcOffsetMin * 60'000LL;
    const std::int64_t days = FloorDiv(local, 86'400'000);
    const std::int64_t inDay = local - days * 86'400'000;
    const std::time_t t = static_cast<std::time_t>(days * 86400);
    std::tm u{};
    gmtime_r(&t, &u);
    const int off = std::abs(utcOffsetMin);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", u.tm_year + 1900, u.tm_mon + 1,
                  u.tm_mday, static_cast<int>(inDay / 3'600'000), static_cast<int>(inDay / 60'000 % 60),
                  static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000), utcOffsetMin < 0 ? '-' : '+',
                  off / 60, off % 60);
    return buf;
}

std::string CsvField(std::string_view text) {
    std::string field;
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) field = "'";
    field += text;
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void WriteReport(const std::string& path, const ReportOptions& options, std::ostream& out) {
    Reader reader(path);
    if (options.csv) {
        WriteCsv(reader, options, out);
        return;
    }
    WriteRuns(reader, options, out);
    WriteTable(reader, options, out);
}

}  // namespace tolvane::report
