// SPDX-License-Identifier: Apache-2.0
#include "core/LinkOptions.h"

#include "core/ReplyPattern.h"

#include "base/RuntimeError.h"

namespace tolvane {
namespace {

std::string Quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// A conversion that raises RuntimeError leaves ms at -1, so the range check turns both bad text
// and a number out of range into one OptionError that quotes the value. "40000" converts but fails
// the check. The cast to Integer comes after it, with ms known to lie in 0 to 32767.
Integer Milliseconds(std::string_view name, std::string_view value) {
    Long ms = -1;
    try {
        ms = TextToLong(value);
    } catch (const RuntimeError&) {}
    if (ms < 0 || ms > 32767)
        throw OptionError(std::string(name) + ": " + Quoted(value) + " is not a number of ms from 0 to 32767");
    return static_cast<Integer>(ms);
}

// Converts the text just to test it and drops the result. The caller gets the text as typed, so
// "2.50" stays "2.50" and no rounding to Single enters the stored setting.
std::string Number(std::string_view name, std::string_view value) {
    try {
        (void)TextToSingle(value);
    } catch (const RuntimeError&) {
        throw OptionError(std::string(name) + ": " + Quoted(value) +
                          " is not a number (digits with a point, as in 2.5)");
    }
    return std::string(value);
}

}  // namespace

// The table is built at the first call and lives to the end of the program, so the reference stays
// valid. It also decides what IsLinkOption and LinkOptionTakesValue answer: a new option needs a
// row here and a branch in TakeLinkOption, which otherwise raises "no such option" for it.
const std::vector<LinkOptionHelp>& LinkOptionsHelp() {
    static const std::vector<LinkOptionHelp> help = {
        {"--host", "ADDRESS", "the device's address or host name"},
        {"--port", "PORT", "its TCP port (10000)"},
        {"--request", "TEXT", "the request sent at each interval (19256)"},
        {"--line-end", "cr|lf|crlf|none", "what follows each request (none)"},
        {"--interval", "MS", "the send interval in ms (500)"},
        {"--timeout", "MS", "the receive time-out in ms (5000)"},
        {"--target", "NUMBER", "the value test's target (0)"},
        {"--tolerance", "NUMBER", "the value test's tolerance (1)"},
        {"--value-test", "", "arm the value test"},
        {"--request-hex", "HEX", "the request as bytes in hex (02 31 03), in place of --request"},
        {"--value-pattern", "REGEX", "the value test's number: the first group the pattern finds in a reply"},
        {"--expect", "REGEX", "the pattern every reply must match, or it is an expect fault"},
        {"--reply-end", "HEX", "the bytes replies end with (03, 0D0A): each such frame is one reply"},
        {"--connect", "", "tick Connect once started"},
    };
    return help;
}

// Splits at the first '=', so "--request=a=b" gives "--request" and "a=b". "--host=" returns true
// with an empty value: the result tells a value given as empty from one not given.
bool SplitOption(const std::string& argument, std::string& name, std::string& value) {
    name = argument;
    value.clear();
    if (argument.rfind("--", 0) != 0) return false;
    const std::size_t eq = argument.find('=');
    if (eq == std::string::npos) return false;
    value = argument.substr(eq + 1);
    name.resize(eq);
    return true;
}

bool IsLinkOption(std::string_view name) {
    for (const LinkOptionHelp& h : LinkOptionsHelp())
        if (name == h.option) return true;
    return false;
}

// False for an unknown name as well as for a flag; IsLinkOption tells the two apart.
bool LinkOptionTakesValue(std::string_view name) {
    for (const LinkOptionHelp& h : LinkOptionsHelp())
        if (name == h.option) return *h.value != '\0';
    return false;
}

// Every check comes before the assignment it guards, so an OptionError leaves o as it was. An
// option given twice keeps its later value.
void TakeLinkOption(LinkOptions& o, std::string_view name, std::string_view value) {
    if (name == "--host") {
        if (value.empty()) throw OptionError("--host: the address is empty");
        o.host = std::string(value);
    } else if (name == "--port") {
        // 0 lies outside the accepted range, so a failed conversion ends in the same error as a
        // port of 0 or 70000.
        Long port = 0;
        try {
            port = TextToLong(value);
        } catch (const RuntimeError&) {}
        if (port < 1 || port > 65535)
            throw OptionError("--port: " + Quoted(value) + " is not a port: a number from 1 to 65535");
        o.port = port;
    } else if (name == "--request") {
        // The --request-hex branch makes the mirror check, so the pair is refused in either order.
        // An empty --request still counts as given, since the test is whether the optional holds a
        // value.
        if (o.requestHex) throw OptionError("--request: --request-hex gives the request already: give one of the two");
        o.request = std::string(value);
    } else if (name == "--line-end") {
        const std::optional<LineEndChoice> choice = ParseLineEnd(value);
        if (!choice) throw OptionError("--line-end: " + Quoted(value) + " is not one of cr, lf, crlf and none");
        o.lineEnd = choice;
    } else if (name == "--interval") {
        o.intervalMs = Milliseconds(name, value);
    } else if (name == "--timeout") {
        o.timeOutMs = Milliseconds(name, value);
    } else if (name == "--target") {
        o.target = Number(name, value);
    } else if (name == "--tolerance") {
        o.tolerance = Number(name, value);
    } else if (name == "--request-hex") {
        // BytesFromHex also refuses empty text and an odd digit count. Its bytes are dropped and
        // the typed text is kept, to be converted again when the request is built.
        if (!BytesFromHex(value))
            throw OptionError("--request-hex: " + Quoted(value) + " is not hex: two hex digits a byte, as in 02 31 03");
        if (o.request) throw OptionError("--request-hex: --request gives the request already: give one of the two");
        o.requestHex = std::string(value);
    } else if (name == "--value-pattern" || name == "--expect") {
        try {
            // Constructed for its check alone: the constructor compiles the expression and raises
            // RuntimeError if that fails. The compiled pattern is freed at the end of the block
            // and the text is stored.
            ReplyPattern pattern{std::string(value)};
        } catch (const RuntimeError& e) {
            throw OptionError(std::string(name) + ": " + Quoted(value) + " is not a pattern: " + e.Description());
        }
        (name == "--expect" ? o.expect : o.valuePattern) = std::string(value);
    } else if (name == "--reply-end") {
        // "0D0A" passes as two bytes, while "0D0" and empty text are refused. An empty frame end
        // would mean no framing at all.
        if (!BytesFromHex(value))
            throw OptionError("--reply-end: " + Quoted(value) + " is not hex: two hex digits a byte, as in 03 or 0D0A");
        o.replyEnd = std::string(value);
    } else if (name == "--value-test") {
        o.valueTest = true;
    } else if (name == "--connect") {
        o.connect = true;
    } else {
        throw OptionError(std::string(name) + ": no such option");
    }
}

}  // namespace tolvane
