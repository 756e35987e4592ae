#include "lines/LineNotes.h"

namespace tolvane::lines {
namespace {

constexpr char kSeparator = '\x1f';  // the unit separator, which no piece holds

std::string CsvField(std::string_view field) {
    // A spreadsheet reads a field that begins with one of these as a formula:
    // a leading single quote makes it text, and the field is quoted.
    const bool formula = !field.empty() && std::string_view("=+-@").find(field.front()) != std::string_view::npos;
    if (!formula && field.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(field);
    std::string quoted = formula ? "\"'" : "\"";
    for (const char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string WithoutSeparator(const std::string& piece) {
    std::string kept = piece;
    for (char& c : kept)
        if (c == kSeparator) c = ' ';
    return kept;
}

}  // namespace

std::string EncodeNote(const LineNote& note) {
    if (note.time.empty() && note.roundTrip.empty() && note.reason.empty()) return {};
    return WithoutSeparator(note.time) + kSeparator + WithoutSeparator(note.roundTrip) + kSeparator +
           WithoutSeparator(note.reason);
}

LineNote DecodeNote(std::string_view encoded) {
    LineNote note;
    if (encoded.empty()) return note;
    const std::size_t a = encoded.find(kSeparator);
    const std::size_t b = a == std::string_view::npos ? a : encoded.find(kSeparator, a + 1);
    if (b == std::string_view::npos) {
        note.reason = std::string(encoded);
        return note;
    }
    note.time = std::string(encoded.substr(0, a));
    note.roundTrip = std::string(encoded.substr(a + 1, b - a - 1));
    note.reason = std::string(encoded.substr(b + 1));
    return note;
}

std::string NoteText(const LineNote& note) {
    std::string text = note.time;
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
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    if (n == 0 || i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

// A line's text holds one character per byte of a reply (Latin-1 in UTF-8):
// a character below 0x20 or from 0x7F to 0xFF is a byte that is no text and
// is written <xNN>, as is a byte that is no UTF-8. Characters beyond 0xFF
// come from no device (a date in the local script) and stay as they are.
std::string Marked(std::string_view line, bool lineEnds) {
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
            if (lineEnds && c == '\r') text += "<CR>";
            else if (lineEnds && c == '\n') text += "<LF>";
            else if ((b < 0x20 && c != '\r' && c != '\n') || b == 0x7f) mark(b);
            else text += c;
            ++i;
            continue;
        }
        const std::size_t n = CharacterLength(line, i);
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

std::string TextFileLine(std::string_view line) { return Marked(line, true); }
std::string ShownBytes(std::string_view line) { return Marked(line, false); }

std::string CsvHeader() { return "time,round trip (ms),reason,line\r\n"; }

std::string CsvRow(std::string_view line, const LineNote& note) {
    return CsvField(note.time) + ',' + CsvField(note.roundTrip) + ',' + CsvField(note.reason) + ',' +
           CsvField(ShownBytes(line)) + "\r\n";
}

}  // namespace tolvane::lines
