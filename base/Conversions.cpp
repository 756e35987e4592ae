// SPDX-License-Identifier: Apache-2.0
#include "base/Conversions.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/RuntimeError.h"

namespace tolvane {
namespace {

// Turns text into the shared number types and back, and recodes text between Latin-1 and UTF-8.
// Whole numbers pass through ParseWhole, which accumulates in 64 bits so that TextToInteger and
// TextToLong have only their own range to test. TextToSingle checks the grammar by hand, lets
// from_chars compute a double and narrows it in ToSingleChecked. Latin1FromUtf8 and
// FirstCharacters step through text by Utf8Length, whose 0 marks a byte to be taken alone. No
// state is shared, and a failed conversion leaves by exception, without a partial result.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The result is a view into the same characters, so it lives no longer than the caller's text.
std::string_view Trim(std::string_view text, bool lineBreaksToo) {
    auto skip = [&](char c) { return IsBlank(c) || (lineBreaksToo && (c == '\r' || c == '\n')); };
    while (!text.empty() && skip(text.front())) text.remove_prefix(1);
    while (!text.empty() && skip(text.back())) text.remove_suffix(1);
    return text;
}

// Parses [sign] digits, with blanks around the whole; returns the value or
// raises "Type mismatch". Values beyond 64 bits saturate, which the callers
// then report as "Overflow".
std::int64_t ParseWhole(std::string_view text) {
    text = Trim(text, false);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches empty text, blanks alone and a sign alone, which would otherwise come out as 0.
    if (text.empty()) throw RuntimeError(kTypeMismatch);
    // Growth stops once the value reaches 2^40, so the result stays below about 1.1E+13: far from
    // overflowing 64 bits, yet outside Long and Integer, so the callers' range tests still refuse
    // it. Later digits are still checked, which makes a letter after twenty digits a mismatch, not
    // an overflow.
    constexpr std::int64_t kCap = std::int64_t{1} << 40;
    std::int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) throw RuntimeError(kTypeMismatch);
        if (value < kCap) value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// Rough decimal exponent of a number already checked against the grammar:
// positive for numbers of 1 and more, otherwise zero or negative.
long DecimalMagnitude(std::string_view number) {
    std::size_t i = 0;
    long intDigits = 0, fractionZeros = 0;
    bool seenSignificant = false;
    while (i < number.size() && IsDigit(number[i])) {
        // Leading zeros add no magnitude: 007 counts one digit.
        if (number[i] != '0') seenSignificant = true;
        if (seenSignificant) ++intDigits;
        ++i;
    }
    if (i < number.size() && number[i] == '.') {
        ++i;
        while (i < number.size() && number[i] == '0' && !seenSignificant) ++fractionZeros, ++i;
        while (i < number.size() && IsDigit(number[i])) ++i;
    }
    long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        bool neg = false;
        // Reading past the e needs no bounds test, because the caller's grammar check has made
        // sure that a digit follows.
        if (number[i] == '+' || number[i] == '-') neg = number[i++] == '-';
        // The limit ends the loop at nine digits; a longer exponent could overflow the long.
        for (; i < number.size() && exponent < 100000000; ++i) exponent = exponent * 10 + (number[i] - '0');
        if (neg) exponent = -exponent;
    }
    return (intDigits > 0 ? intDigits : -fractionZeros) + exponent;
}

}  // namespace

Integer TextToInteger(std::string_view text) {
    const std::int64_t v = ParseWhole(text);
    if (v < std::numeric_limits<Integer>::min() || v > std::numeric_limits<Integer>::max())
        throw RuntimeError(kOverflow);
    return static_cast<Integer>(v);
}

Long TextToLong(std::string_view text) {
    const std::int64_t v = ParseWhole(text);
    if (v < std::numeric_limits<Long>::min() || v > std::numeric_limits<Long>::max()) throw RuntimeError(kOverflow);
    return static_cast<Long>(v);
}

Single TextToSingle(std::string_view text) {
    text = Trim(text, true);
    // Check the grammar first: from_chars alone would accept "inf", "nan" and hex.
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t numberStart = i;
    // Counts the digits on both sides of the point together, so "5." and ".5" pass while a lone
    // point fails.
    std::size_t digits = 0;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && IsDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) throw RuntimeError(kTypeMismatch);
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < n && IsDigit(text[j])) ++j, ++expDigits;
        if (expDigits == 0) throw RuntimeError(kTypeMismatch);
        i = j;
    }
    if (i != n) throw RuntimeError(kTypeMismatch);

    double value = 0.0;
    // from_chars takes no plus sign, so it starts after the sign, and the minus is put back at the
    // end.
    const char* first = text.data() + numberStart;
    const char* last = text.data() + n;
    const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
    // from_chars reports both ends of the range with the same error, so the text has to tell them
    // apart: 1e400 has magnitude 1 + 400 = 401, 1e-400 has 1 - 400 = -399.
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: a large number overflows, a tiny one is 0.
        if (DecimalMagnitude(text.substr(numberStart)) > 0) throw RuntimeError(kOverflow);
        value = 0.0;
    } else if (ec != std::errc() || ptr != last) {
        throw RuntimeError(kTypeMismatch);
    }
    // The Single range is narrower than the double's: 1e39 parses well and is refused only here.
    const Single s = ToSingleChecked(value);
    return negative ? -s : s;
}

std::string IntegerToText(std::int64_t value) {
    return std::to_string(value);
}

Single ToSingleChecked(double value) {
    // The range is tested on the double, before rounding, so a value barely above the largest
    // Single overflows even if it would round back to it.
    if (std::isnan(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<Single>::max()))
        throw RuntimeError(kOverflow);
    const Single s = static_cast<Single>(value);
    if (std::isinf(s)) throw RuntimeError(kOverflow);
    return s;
}

std::string SingleToText(Single value) {
    // Minus zero equals zero and ends here too, so it never shows a sign.
    if (value == 0.0f || std::isnan(value)) return "0";
    if (std::isinf(value)) return value < 0 ? "-1.#INF" : "1.#INF";

    // Seven significant digits, in scientific form first: d.dddddde±XX.
    std::array<char, 32> buf{};
    // Precision 6 counts the digits after the point, which makes seven in all. Rounding happens
    // here, before the exponent is read, so a carry into the next power of ten is already in it.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific, 6);
    std::string sci(buf.data(), res.ptr);
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    const auto ePos = sci.find('e');
    std::string mantissa = sci.substr(0, ePos);  // "d.dddddd"
    const int exponent = std::stoi(sci.substr(ePos + 1));
    std::string digits;
    for (char c : mantissa)
        if (IsDigit(c)) digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (exponent >= 7 || exponent < -5) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        const int mag = exponent < 0 ? -exponent : exponent;
        out += exponent < 0 ? "E-" : "E+";
        // The exponent shows at least two digits: 7 becomes E+07.
        if (mag < 10) out += "0";
        out += std::to_string(mag);
        return out;
    }
    std::string out = sign;
    if (exponent < 0) {
        // 0.00123 has the digits 123 and exponent -3, so two zeros follow the point.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // 1234.5 has the digits 12345 and exponent 3, so four go before the point. 1200 has only
        // 12 left and gets its two stripped zeros back.
        const auto intDigits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= intDigits) {
            out += digits + std::string(intDigits - digits.size(), '0');
        } else {
            out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
        }
    }
    return out;
}

Integer AddInteger(Integer a, Integer b) {
    // The sum is formed in int: 32767 + 1 is 32768 there and fails the test instead of wrapping.
    const int sum = int{a} + int{b};
    if (sum < std::numeric_limits<Integer>::min() || sum > std::numeric_limits<Integer>::max())
        throw RuntimeError(kOverflow);
    return static_cast<Integer>(sum);
}

namespace {

// The length of the UTF-8 character at text[i], or 0 where none starts there.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only encode characters below 0x80, which take one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
    else return 0;
    // A character cut off by the end of the text counts as none.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string Utf8FromLatin1(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            text += c;
        } else {
            // The top two bits go into the lead byte, the low six into the second: E9 becomes C3
            // A9.
            text += static_cast<char>(0xC0 | (b >> 6));
            text += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return text;
}

std::string Latin1FromUtf8(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8Length(text, i);
        if (n == 0 || n == 1) {
            bytes += text[i];
            ++i;
            continue;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        // Leads C2 and C3 cover exactly 80 to FF: C3 A9 gives back E9.
        if (n == 2 && lead <= 0xC3)
            bytes += static_cast<char>(((lead & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        else bytes += '?';
        i += n;
    }
    return bytes;
}

std::string_view FirstCharacters(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    // Advancing by at least 1 keeps a stray byte from stalling the loop. A cut never falls inside
    // a character.
    for (std::size_t count = 0; count < n && i < text.size(); ++count)
        i += std::max<std::size_t>(Utf8Length(text, i), 1);
    return text.substr(0, i);
}

}  // namespace tolvane
