#pragma once
#include <string>
#include <string_view>

#include "platform/Controls.h"

// A line's note: how a list keeps it beside the line, the text of its
// tooltip and accessible description, and the lines written out as text or CSV.
namespace tolvane::lines {

// The note as one piece of text, to be kept beside its line, and back.
std::string EncodeNote(const LineNote& note);
LineNote DecodeNote(std::string_view encoded);

// "14:05:09.123, round trip 0.213 ms" or "14:05:09.123, 10061: Connection refused":
// the pieces the note has, in that order. Empty for an empty note.
std::string NoteText(const LineNote& note);

// A line as a line of a text file: a carriage return or line feed in it
// written as <CR> or <LF>, as the list shows them. No line end is added.
std::string TextFileLine(std::string_view line);

// CSV (RFC 4180): the header, and one row per line, each ending in CR LF.
// A field with a comma, a quote or a line end in it is quoted. A field that
// begins with =, +, - or @, which a spreadsheet would take for a formula, is
// quoted with a single quote before its text, so that it opens as text.
std::string CsvHeader();
std::string CsvRow(std::string_view line, const LineNote& note);

}  // namespace tolvane::lines
