// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Conversions and arithmetic of the shared number types. Every failure raises
// a RuntimeError with its description: "Type mismatch" or "Overflow".
namespace tolvane {

using Integer = std::int16_t;  // 16-bit signed
using Long = std::int32_t;     // 32-bit signed
using Single = float;          // IEEE 754 32-bit

// Text to Integer: blanks around an optional sign and decimal digits.
// "Type mismatch" when the text is no such number, "Overflow" when the number
// lies outside -32768..32767.
Integer TextToInteger(std::string_view text);

// Text to 32-bit integer, same grammar; "Overflow" outside the 32-bit range.
Long TextToLong(std::string_view text);

// Text to Single: an optional sign, digits with an optional fraction (or a
// fraction alone) and an optional exponent, with blanks, carriage returns and
// line feeds around it. The decimal separator is ".". "Type mismatch" when the
// text is no number, "Overflow" when it lies beyond the Single range.
Single TextToSingle(std::string_view text);

// Plain decimal text: no leading zeros or blanks, a minus sign only when negative.
std::string IntegerToText(std::int64_t value);

// A Single as text in its shortest form with at most 7 significant digits:
// -12, 1.5, 0.001, 1234567, 1.234568E+07, 1E-05.
std::string SingleToText(Single value);

// Checked 16-bit addition: "Overflow" when the sum leaves -32768..32767.
Integer AddInteger(Integer a, Integer b);

// Rounds a double result to Single, checked: "Overflow" when it leaves the
// Single range or is not a number.
Single ToSingleChecked(double value);

// Text is UTF-8; the wire carries one byte per character, and those bytes
// are Latin-1. Every byte becomes the character of that number:
std::string Utf8FromLatin1(std::string_view bytes);
// and every character one byte: one beyond Latin-1 becomes "?", and a byte
// that is not part of a UTF-8 character is taken as it is.
std::string Latin1FromUtf8(std::string_view text);

// The first n characters of a UTF-8 text (a byte that is not part of a
// UTF-8 character counts as one).
std::string_view FirstCharacters(std::string_view text, std::size_t n);

}  // namespace tolvane
