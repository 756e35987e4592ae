// SPDX-License-Identifier: Apache-2.0
#include "core/LineEnding.h"

namespace tolvane {

namespace {

// Keeps one table that ties a line ending to its bytes, its names and its option word. The lookups
// by ending go through Spell, while ParseLineEnd searches the same rows by option word, so a word
// that is read and a word that is written cannot drift apart. The views point at string literals
// and stay valid for the whole run.
struct Spelling {
    LineEnding ending;
    std::string_view bytes, name, word, description;
};

// Each ending's bytes, name, option word and description, spelled out once.
constexpr Spelling kSpellings[] = {
    {LineEnding::CR, "\r", "CR", "cr", "Send a carriage return after the request"},
    {LineEnding::LF, "\n", "LF", "lf", "Send a line feed after the request"},
    {LineEnding::CRLF, "\r\n", "CRLF", "crlf", "Send a carriage return and a line feed after the request"},
};
constexpr std::string_view kNoLineEndWord = "none";

const Spelling& Spell(LineEnding ending) {
    for (const Spelling& s : kSpellings)
        if (s.ending == ending) return s;
    // Reached only by a value with no row; the returned reference then still has a row to bind to.
    return kSpellings[0];
}

}  // namespace

std::string_view LineEndingBytes(LineEnding ending) {
    return Spell(ending).bytes;
}
std::string_view LineEndingName(LineEnding ending) {
    return Spell(ending).name;
}
std::string_view LineEndingDescription(LineEnding ending) {
    return Spell(ending).description;
}

std::string LineEndingWords(LineEnding ending, bool ticked) {
    if (!ticked) return "no line end";
    if (ending == LineEnding::CRLF) return "CR LF";
    return std::string(LineEndingName(ending));
}

std::optional<LineEndChoice> ParseLineEnd(std::string_view text) {
    // With no line end the ending is fixed at CR, so two parses of "none" compare equal.
    if (text == kNoLineEndWord) return LineEndChoice{false, LineEnding::CR};
    for (const Spelling& s : kSpellings)
        if (text == s.word) return LineEndChoice{true, s.ending};
    return std::nullopt;
}

std::string_view LineEndWord(LineEndChoice choice) {
    return choice.ticked ? Spell(choice.ending).word : kNoLineEndWord;
}

}  // namespace tolvane
