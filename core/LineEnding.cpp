#include "core/LineEnding.h"

namespace tolvane {

namespace {

struct Spelling {
    std::string_view bytes, name, description;
};

// Each ending's bytes, name and description, spelled out once.
const Spelling& Spell(LineEnding ending) {
    static const Spelling cr{"\r", "CR", "Send a carriage return after the request"};
    static const Spelling lf{"\n", "LF", "Send a line feed after the request"};
    static const Spelling crlf{"\r\n", "CRLF", "Send a carriage return and a line feed after the request"};
    switch (ending) {
        case LineEnding::LF: return lf;
        case LineEnding::CRLF: return crlf;
        case LineEnding::CR: break;
    }
    return cr;
}

}  // namespace

std::string_view LineEndingBytes(LineEnding ending) { return Spell(ending).bytes; }
std::string_view LineEndingName(LineEnding ending) { return Spell(ending).name; }
std::string_view LineEndingDescription(LineEnding ending) { return Spell(ending).description; }

std::string LineEndingWords(LineEnding ending, bool ticked) {
    if (!ticked) return "no line end";
    if (ending == LineEnding::CRLF) return "CR LF";
    return std::string(LineEndingName(ending));
}

std::optional<LineEndChoice> ParseLineEnd(std::string_view text) {
    if (text == "none") return LineEndChoice{false, LineEnding::CR};
    if (text == "cr") return LineEndChoice{true, LineEnding::CR};
    if (text == "lf") return LineEndChoice{true, LineEnding::LF};
    if (text == "crlf") return LineEndChoice{true, LineEnding::CRLF};
    return std::nullopt;
}

}  // namespace tolvane
