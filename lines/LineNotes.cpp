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

std::string TextFileLine(std::string_view line) {
    std::string text;
    text.reserve(line.size());
    for (const char c : line) {
        if (c == '\r') text += "<CR>";
        else if (c == '\n') text += "<LF>";
        else text += c;
    }
    return text;
}

std::string CsvHeader() { return "time,round trip (ms),reason,line\r\n"; }

std::string CsvRow(std::string_view line, const LineNote& note) {
    return CsvField(note.time) + ',' + CsvField(note.roundTrip) + ',' + CsvField(note.reason) + ',' +
           CsvField(line) + "\r\n";
}

}  // namespace tolvane::lines
