// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// What a tick of the CR box appends to each request. CR is the box's own
// meaning; LF and CR LF are for devices that read lines.
enum class LineEnding { CR, LF, CRLF };

inline constexpr LineEnding kLineEndings[] = {LineEnding::CR, LineEnding::LF, LineEnding::CRLF};

// The bytes sent: "\r", "\n" or "\r\n".
std::string_view LineEndingBytes(LineEnding ending);
// The name shown on the box and in its menu: "CR", "LF" or "CRLF".
std::string_view LineEndingName(LineEnding ending);
// What the box's tooltip and accessible description say of it.
std::string_view LineEndingDescription(LineEnding ending);
// What a request ends with, in words: "CR", "LF", "CR LF", or "no line end"
// when the box is unticked.
std::string LineEndingWords(LineEnding ending, bool ticked);

// The option's words: "cr", "lf", "crlf" and "none" (no line end: the box
// unticked). Empty for any other text.
struct LineEndChoice {
    bool ticked;
    LineEnding ending;
    bool operator==(const LineEndChoice&) const = default;
};
std::optional<LineEndChoice> ParseLineEnd(std::string_view text);
// The option's word for a choice: ParseLineEnd's inverse.
std::string_view LineEndWord(LineEndChoice choice);

}  // namespace tolvane
