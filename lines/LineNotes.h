// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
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

// A line as a line of a text file, as the list shows it: a carriage return
// or line feed in it written as <CR> or <LF>, and every other byte of a
// reply that is not printable ASCII (below 0x20, or above 0x7E; in the
// line's text, a character of that number) as <xNN>, its value in two hex
// digits. No line end is added.
std::string TextFileLine(std::string_view line);
// The same with the carriage returns and line feeds left as they are.
std::string ShownBytes(std::string_view line);

// The one CSV form of everything the tool writes as CSV (a list's lines, a
// recording's lines, the Round trips window's events): RFC 4180, UTF-8, a
// header and one row per line or event, each ending in CR LF, always these
// columns in this order, a column that does not apply left empty:
//
//   time,link,list,kind,line,round_trip_ms,reason
//
// time: ISO 8601 local time with the date, milliseconds and offset
// ("2026-12-20T14:05:09.123+01:00"); link: "window" or the probe's link;
// list: the list's name ("Receive", "CheckFault", ...); kind: an event's kind
// ("reply", "time-out", "socket error", "close", "connected", "expect fault");
// line: the line as the list shows it, <CR> and <LF> for its line ends and
// <xNN> for the other bytes that are no text; round_trip_ms: in ms
// to the microsecond ("0.213"); reason: the line's or the event's reason,
// with <CR>, <LF> and <xNN> for the control bytes of a reply it quotes.
struct CsvRecord {
    std::string time, link, list, kind, line, roundTripMs, reason;
};
std::string CsvHeader();
// One row of the form; the line is written as TextFileLine writes it, and
// the reason with its control bytes marked.
std::string CsvRow(const CsvRecord& record);
// A list's line: its time from its note's moment (the note's time of day
// when the moment is unknown), its round trip and reason from its note.
std::string CsvRow(std::string_view link, std::string_view list, std::string_view line, const LineNote& note);
// One field: quoted when it holds a comma, a quote or a line end. A field
// that begins with =, +, -, @, a tab or a carriage return, which a
// spreadsheet would take for a formula, is quoted with a single quote before
// its text, so that it opens as text.
std::string CsvField(std::string_view field);

// "2026-12-20T14:05:09.123+01:00": the moment in the local time of the
// offset given (minutes east of UTC).
std::string IsoTime(std::int64_t epochMs, int utcOffsetMin);
// The local time zone's offset from UTC at that moment, in minutes.
int LocalUtcOffsetMin(std::int64_t epochMs);
// The moment in the local time in force then.
std::string IsoLocalTime(std::int64_t epochMs);

}  // namespace tolvane::lines
