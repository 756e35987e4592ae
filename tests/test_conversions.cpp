// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/Conversions.h"
#include "base/RuntimeError.h"

using namespace tolvane;

namespace {

// Runs a conversion and renders its outcome as text: the value, or "!" and
// the error description.
template <class F>
std::string Outcome(F f) {
    // Only RuntimeError becomes text, for example "!Overflow". Anything else thrown leaves the
    // function and fails the test.
    try {
        return f();
    } catch (const RuntimeError& e) { return std::string("!") + e.Description(); }
}

struct Case {
    const char* input;
    // The rendered result, not the input echoed: "0500" expects "500".
    const char* expected;
};

}  // namespace

// Form and range are judged apart. Text that is not blanks, an optional sign and digits is a type
// mismatch, while well-formed digits outside -32768 to 32767 overflow, however many there are. A
// line end does not count as a blank here, unlike in TextToSingle, and no blank may stand between
// sign and digits.
TEST(TextToInteger, AcceptsBlanksSignAndDigitsOnly) {
    const Case cases[] = {
        {"0", "0"},
        {"500", "500"},
        {"  42  ", "42"},
        {"-7", "-7"},
        {"+7", "7"},
        {" - 12", "!Type mismatch"},
        {"32767", "32767"},
        {"-32768", "-32768"},
        {"32768", "!Overflow"},
        {"-32769", "!Overflow"},
        {"99999999999999999999", "!Overflow"},
        {"", "!Type mismatch"},
        {"   ", "!Type mismatch"},
        {"abc", "!Type mismatch"},
        {"12a", "!Type mismatch"},
        {"1.5", "!Type mismatch"},
        {"-", "!Type mismatch"},
        {"1 2", "!Type mismatch"},
        {"0500", "500"},
        {"5000\r\n", "!Type mismatch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Outcome([&] { return IntegerToText(TextToInteger(c.input)); }), c.expected) << '"' << c.input << '"';
}

// 65535, the highest port number, fits here but would overflow TextToInteger.
TEST(TextToLong, CoversThe32BitRange) {
    const Case cases[] = {
        {"65535", "65535"},          {"2147483647", "2147483647"}, {"-2147483648", "-2147483648"},
        {"2147483648", "!Overflow"}, {"x", "!Type mismatch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Outcome([&] { return IntegerToText(TextToLong(c.input)); }), c.expected) << c.input;
}

// Line ends around the number are dropped. A value too large for a float overflows, also when it
// is beyond a double as in -1e400, but one too small, such as 1e-400, quietly becomes 0. "inf",
// "nan" and "0x10" are listed because the C library's strtod accepts them and this conversion must
// not.
TEST(TextToSingle, AcceptsFractionsExponentsAndLineEnds) {
    const Case cases[] = {
        {"0", "0"},
        {"19256", "19256"},
        {"-12", "-12"},
        {"1.5", "1.5"},
        {".5", "0.5"},
        {"5.", "5"},
        {"  0.25  ", "0.25"},
        {"12.5\r\n", "12.5"},
        {"\r\n7\r\n", "7"},
        {"1e3", "1000"},
        {"1.5E-3", "0.0015"},
        {"-2.5e+2", "-250"},
        {"123.456", "123.456"},
        {"1234567", "1234567"},
        {"3.4e38", "3.4E+38"},
        {"1e39", "!Overflow"},
        {"-1e400", "!Overflow"},
        {"1e-400", "0"},
        {"", "!Type mismatch"},
        {"\r\n", "!Type mismatch"},
        {"ABC", "!Type mismatch"},
        {"12ab", "!Type mismatch"},
        {"1e", "!Type mismatch"},
        {".", "!Type mismatch"},
        {"inf", "!Type mismatch"},
        {"nan", "!Type mismatch"},
        {"0x10", "!Type mismatch"},
        {"1,5", "!Type mismatch"},
        {"1 2", "!Type mismatch"},
        {"--1", "!Type mismatch"},
    };
    // The result passes through SingleToText, so the expected text follows that function's format:
    // "3.4e38" comes back as "3.4E+38".
    for (const auto& c : cases)
        EXPECT_EQ(Outcome([&] { return SingleToText(TextToSingle(c.input)); }), c.expected) << '"' << c.input << '"';
}

// Up to seven digits before the point are written plainly; 12345678 has eight, so it is rounded to
// 1.234568 and given an exponent. 99999999 has no exact float and is stored as 100000000, hence
// "1E+08". On the small side 0.00001 is still plain and 1E-06 is not. Exponents have at least two
// digits, and negative zero loses its sign.
TEST(SingleToText, ShortestFormWithSevenSignificantDigits) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {0.0f, "0"},
        {-0.0f, "0"},
        {-12.0f, "-12"},
        {1.5f, "1.5"},
        {0.001f, "0.001"},
        {1234567.0f, "1234567"},
        {12345678.0f, "1.234568E+07"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.3333333"},
        {123.456f, "123.456"},
        {1e-5f, "0.00001"},
        {1e-6f, "1E-06"},
        {-2.5e-7f, "-2.5E-07"},
        {1e10f, "1E+10"},
        {9999999.0f, "9999999"},
        {99999999.0f, "1E+08"},
        {3.4028235e38f, "3.402823E+38"},
    };
    for (const auto& c : cases) EXPECT_EQ(SingleToText(c.value), c.text) << c.value;
}

TEST(IntegerArithmetic, CheckedAdditionAndPlainText) {
    EXPECT_EQ(AddInteger(32766, 1), 32767);
    EXPECT_EQ(AddInteger(-32768, 0), -32768);
    // Exactly at the limit; starting one higher, 31768 + 1000 gives 32768 and overflows.
    EXPECT_EQ(AddInteger(31767, 1000), 32767);
    EXPECT_EQ(Outcome([] { return IntegerToText(AddInteger(32767, 1)); }), "!Overflow");
    EXPECT_EQ(Outcome([] { return IntegerToText(AddInteger(31768, 1000)); }), "!Overflow");
    EXPECT_EQ(Outcome([] { return IntegerToText(AddInteger(-32768, -1)); }), "!Overflow");
    EXPECT_EQ(IntegerToText(-5), "-5");
    // Only the addition is bound to 16 bits. The text function takes wider values, as counters
    // past 32767 need.
    EXPECT_EQ(IntegerToText(33000), "33000");
}

TEST(ToSingleChecked, OverflowBeyondTheSingleRange) {
    EXPECT_EQ(ToSingleChecked(1.5), 1.5f);
    // 6.8e38 is an ordinary double but about twice the largest float. NaN, which compares false
    // with every bound, must be reported as an overflow too.
    EXPECT_EQ(Outcome([] { return SingleToText(ToSingleChecked(6.8e38)); }), "!Overflow");
    EXPECT_EQ(Outcome([] { return SingleToText(ToSingleChecked(std::numeric_limits<double>::quiet_NaN())); }),
              "!Overflow");
}

TEST(WireText, OneBytePerCharacterBothWays) {
    // Every byte comes back as the byte it was.
    std::string bytes;
    // The zero byte is included: appending a char keeps it, where building from a C string would
    // stop there.
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    EXPECT_EQ(Latin1FromUtf8(Utf8FromLatin1(bytes)), bytes);
    // Bytes from 0x80 up become two-byte UTF-8 characters of the same number, so 0xE9 turns into
    // U+00E9; lower bytes stay as they are.
    EXPECT_EQ(Utf8FromLatin1("19256\r\xe9\xff"), "19256\r\u00e9\u00ff");
    const struct {
        std::string text, bytes;
    } cases[] = {
        {"19256\r", "19256\r"},    {"\u00e9t\u00e9", "\xe9t\xe9"},
        {"\ud55c\uae00", "??"},     // beyond Latin-1, one "?" a character
        {"\xf0\x9f\x98\x80", "?"},  // four bytes, one character
        {"50\xe9", "50\xe9"},       // no UTF-8: the byte as it is
        {"\xc3", "\xc3"},           // a character cut short
        {"\xe2\x82", "\xe2\x82"},
    };
    // Valid characters above U+00FF cannot fit in one byte and become a single "?", whatever their
    // length in UTF-8. Bytes that form no valid character pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(Latin1FromUtf8(c.text), c.bytes) << c.text;
}

TEST(WireText, TheFirstCharacters) {
    const struct {
        std::string text;
        // Counts characters, not bytes. With 7, an accented letter and six digits are kept, which
        // is eight bytes. Text with fewer characters than this comes back whole.
        std::size_t n;
        std::string first;
    } cases[] = {
        {"42.5\r\n", 7, "42.5\r\n"},
        {"1234567890", 7, "1234567"},
        {"\u00e9123456789", 7, "\u00e9123456"},
        {"12\ud55c45678", 4, "12\ud55c4"},
        {"\xe9\xe9\xe9", 2, "\xe9\xe9"},  // no UTF-8: a byte a character
        {"", 7, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstCharacters(c.text, c.n), c.first) << c.text;
}
