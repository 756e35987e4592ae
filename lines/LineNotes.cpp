// SPDX-License-Identifier: Apache-2.0
#include "lines/LineNotes.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tolvane::lines {
namespace {

constexpr char kSeparator = '\x1f';  // the unit separator, which no piece holds

// A separator inside a piece would shift every field after it when DecodeNote splits the text, so
// each one becomes a blank.
std::string WithoutSeparator(const std::string& piece) {
    std::string kept = piece;
    for (char& c : kept)
        if (c == kSeparator) c = ' ';
    return kept;
}

}  // namespace

// Joins time, round trip and reason with two separators, written even when a piece is empty,
// because DecodeNote finds the fields by position alone.
std::string EncodeNote(const LineNote& note) {
    // A note with nothing to keep becomes the empty string, which DecodeNote turns back into a
    // default note.
    if (note.time.empty() && note.roundTrip.empty() && note.reason.empty() && note.epochMs < 0) return {};
    std::string encoded = WithoutSeparator(note.time) + kSeparator + WithoutSeparator(note.roundTrip) + kSeparator +
                          WithoutSeparator(note.reason);
    // The moment is an optional fourth field: a negative one counts as none and is left out,
    // separator included.
    if (note.epochMs >= 0) encoded += kSeparator + std::to_string(note.epochMs);
    return encoded;
}

LineNote DecodeNote(std::string_view encoded) {
    LineNote note;
    if (encoded.empty()) return note;
    const std::size_t a = encoded.find(kSeparator);
    // With no first separator b is npos too, so the one test below covers both none and a single
    // one.
    const std::size_t b = a == std::string_view::npos ? a : encoded.find(kSeparator, a + 1);
    // Text with fewer than two separators was not built by EncodeNote; it is kept whole as the
    // reason rather than lost.
    if (b == std::string_view::npos) {
        note.reason = std::string(encoded);
        return note;
    }
    note.time = std::string(encoded.substr(0, a));
    note.roundTrip = std::string(encoded.substr(a + 1, b - a - 1));
    const std::size_t c = encoded.find(kSeparator, b + 1);
    // Without a third separator the count is npos, and the reason runs to the end of the text.
    note.reason = std::string(encoded.substr(b + 1, c == std::string_view::npos ? c : c - b - 1));
    if (c != std::string_view::npos) {
        std::int64_t ms = 0;
        // Nothing after the third separator is no number; nor is text with any character but a
        // digit, and epochMs then keeps its default.
        bool digits = c + 1 < encoded.size();
        for (const char d : encoded.substr(c + 1)) {
            if (d < '0' || d > '9') digits = false;
            else ms = ms * 10 + (d - '0');
        }
        if (digits) note.epochMs = ms;
    }
    return note;
}

std::string NoteText(const LineNote& note) {
    std::string text = note.time;
    // The comma goes in only between two pieces, so a note without a time does not open with one:
    // round trip 0.213 ms, then the reason.
    auto add = [&text](const std::string& piece) {
        if (piece.empty()) return;
        if (!text.empty()) text += ", ";
        text += piece;
    };
    if (!note.roundTrip.empty()) add("round trip " + note.roundTrip + " ms");
    add(note.reason);
    return text;
}

namespace {

// The bytes of the UTF-8 character at i, 0 when none begins there.
std::size_t CharacterLength(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    // Bytes 0x80 to 0xC1 and those above 0xF4 never begin a UTF-8 character, so n stays 0 for
    // them.
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    // A character cut off by the end of the text counts as none, which also keeps the loop below
    // within the text.
    if (n == 0 || i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

// A line's text holds one character per byte of a reply (Latin-1 in UTF-8):
// a character below 0x20 or from 0x7F to 0xFF is a byte that is no text and
// is written <xNN>, as is a byte that is no UTF-8. Characters beyond 0xFF
// come from no device (a date in the local script) and stay as they are.
// A text of the program's own (a reason, which may quote a reply) keeps
// every byte from 0x80 up as it is: only its control bytes are marked.
enum class Beyond { Marked, Kept };  // bytes from 0x80 up
std::string Marked(std::string_view line, bool lineEnds, Beyond beyond = Beyond::Marked) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(line.size());
    auto mark = [&](unsigned value) {
        text += "<x";
        text += kDigits[(value >> 4) & 15];
        text += kDigits[value & 15];
        text += '>';
    };
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            // Without lineEnds a CR or LF falls through to the last branch and is copied as it is,
            // never written as a number.
            if (lineEnds && c == '\r') text += "<CR>";
            else if (lineEnds && c == '\n') text += "<LF>";
            else if ((b < 0x20 && c != '\r' && c != '\n') || b == 0x7f) mark(b);
            else text += c;
            ++i;
            continue;
        }
        if (beyond == Beyond::Kept) {
            text += c;
            ++i;
            continue;
        }
        const std::size_t n = CharacterLength(line, i);
        // Only the one byte is marked and passed over, so reading picks up again at the very next
        // byte.
        if (n == 0) {
            mark(b);
            ++i;
        } else if (n == 2 && b <= 0xC3) {
            mark(((b & 0x03u) << 6) | (static_cast<unsigned char>(line[i + 1]) & 0x3Fu));
            i += 2;
        } else {
            text.append(line.substr(i, n));
            i += n;
        }
    }
    return text;
}

}  // namespace

std::string TextFileLine(std::string_view line) {
    return Marked(line, true);
}
std::string ShownBytes(std::string_view line) {
    return Marked(line, false);
}

std::string CsvHeader() {
    return "time,link,list,kind,line,round_trip_ms,reason\r\n";
}

std::string CsvField(std::string_view field) {
    // A spreadsheet may run a field that opens with one of these as a formula. An apostrophe put
    // before it makes it text, so -5 goes out as '-5 within quotes, negative numbers included.
    const bool formula = !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
    if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string quoted = formula ? "\"'" : "\"";
    for (const char c : field) {
        // A quote inside a quoted field is doubled, as CSV readers expect.
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The line and the reason have their line ends marked before they are quoted, so neither can break
// a row in two.
std::string CsvRow(const CsvRecord& r) {
    return CsvField(r.time) + ',' + CsvField(r.link) + ',' + CsvField(r.list) + ',' + CsvField(r.kind) + ',' +
           CsvField(TextFileLine(r.line)) + ',' + CsvField(r.roundTripMs) + ',' +
           CsvField(Marked(r.reason, true, Beyond::Kept)) + "\r\n";
}

// The kind column stays empty here. The time is in ISO form when the note has its moment,
// otherwise the note's own time text.
std::string CsvRow(std::string_view link, std::string_view list, std::string_view line, const LineNote& note) {
    return CsvRow(CsvRecord{note.epochMs >= 0 ? IsoLocalTime(note.epochMs) : note.time, std::string(link),
                            std::string(list), "", std::string(line), note.roundTrip, note.reason});
}

std::string IsoTime(std::int64_t epochMs, int utcOffsetMin) {
    // The moment is moved by the offset first, so that reading it as UTC below yields local date
    // and time.
    const std::int64_t local = epochMs + utcOffsetMin * 60'000LL;
    std::int64_t days = local / 86'400'000;
    // Division rounds toward zero, so a moment before 1970 needs one day less: -1 ms gives day -1
    // and 86399999 ms into it, which is 23:59:59.999.
    if (local % 86'400'000 < 0) --days;
    const std::int64_t inDay = local - days * 86'400'000;
    const std::time_t t = static_cast<std::time_t>(days * 86400);
    std::tm u{};
    gmtime_r(&t, &u);
    // The sign is written on its own, since -30 / 60 is 0 and would lose it: -30 gives -00:30.
    const int off = std::abs(utcOffsetMin);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", u.tm_year + 1900, u.tm_mon + 1,
                  u.tm_mday, static_cast<int>(inDay / 3'600'000), static_cast<int>(inDay / 60'000 % 60),
                  static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000), utcOffsetMin < 0 ? '-' : '+',
                  off / 60, off % 60);
    return buf;
}

int LocalUtcOffsetMin(std::int64_t epochMs) {
    std::int64_t seconds = epochMs / 1000;
    // Rounds down before 1970 as well: -1 ms belongs to second -1, not to second 0.
    if (epochMs % 1000 < 0) --seconds;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    return static_cast<int>(local.tm_gmtoff / 60);
}

// The offset is the one in force at that moment, not now, so times on either side of a clock
// change each carry their own.
std::string IsoLocalTime(std::int64_t epochMs) {
    return IsoTime(epochMs, LocalUtcOffsetMin(epochMs));
}

}  // namespace tolvane::lines
