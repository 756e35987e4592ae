// SPDX-License-Identifier: Apache-2.0
#include "metrics/Html.h"

#include <cstdio>
#include <ctime>

namespace tolvane {

namespace {

// The length of the UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t Utf8Sequence(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t n;
    std::uint32_t value;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin an overlong form of a value below 0x80.
    if (c >= 0xC2 && c <= 0xDF) n = 2, value = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, value = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, value = c & 0x07;
    else return 0;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // gives 0.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 AF passes the loop with value 0x2F, and
    // ED A0 80 with the surrogate 0xD800.
    if ((n == 3 && value < 0x800) || (n == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return n;
}

}  // namespace

std::string HtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    // No step here: each branch moves i on by what it consumed, one byte or a whole sequence.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&':
                out += "&amp;";
                ++i;
                continue;
            case '<':
                out += "&lt;";
                ++i;
                continue;
            case '>':
                out += "&gt;";
                ++i;
                continue;
            case '"':
                out += "&quot;";
                ++i;
                continue;
            case '\'':
                out += "&#39;";
                ++i;
                continue;
            case '\r':
                out += "&lt;CR&gt;";
                ++i;
                continue;
            case '\n':
                out += "&lt;LF&gt;";
                ++i;
                continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            char hex[16];
            // At most 12 characters and the terminator, as in &lt;0x1B&gt;, so 16 bytes hold it.
            std::snprintf(hex, sizeof hex, "&lt;0x%02X&gt;", c);
            out += hex;
            ++i;
            continue;
        }
        const std::size_t n = Utf8Sequence(text, i);
        if (n == 0) {
            // Only one byte is passed over, so that reading picks up again at the next valid one:
            // E2 82 41 gives two U+FFFD and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string UtcTime(std::int64_t epochMs) {
    const std::time_t seconds = static_cast<std::time_t>(epochMs / 1000);
    std::tm tm{};
    // Fills the caller's own tm, where gmtime would share one between threads.
    gmtime_r(&seconds, &tm);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(epochMs % 1000));
    return text;
}

}  // namespace tolvane
