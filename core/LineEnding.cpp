#include "core/LineEnding.h"

namespace tolvane {

std::string_view LineEndingBytes(LineEnding ending) {
    switch (ending) {
        case LineEnding::LF: return "\n";
        case LineEnding::CRLF: return "\r\n";
        case LineEnding::CR: break;
    }
    return "\r";
}

std::string_view LineEndingName(LineEnding ending) {
    switch (ending) {
        case LineEnding::LF: return "LF";
        case LineEnding::CRLF: return "CRLF";
        case LineEnding::CR: break;
    }
    return "CR";
}

std::string_view LineEndingDescription(LineEnding ending) {
    switch (ending) {
        case LineEnding::LF: return "Send a line feed after the request";
        case LineEnding::CRLF: return "Send a carriage return and a line feed after the request";
        case LineEnding::CR: break;
    }
    return "Send a carriage return after the request";
}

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
