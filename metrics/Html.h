// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Pieces of the metrics' HTML pages.
namespace tolvane {

// Text as HTML shows it, whatever it holds: the five characters HTML gives
// a meaning (& < > " ') as entities, control characters as <CR>, <LF> or
// <0xHH> (then escaped), and bytes that are not UTF-8 as U+FFFD. Safe in an
// element and in a quoted attribute.
std::string HtmlText(std::string_view text);

// A moment in ms since 1970-01-01 00:00 UTC as "2026-12-21 03:14:15.123 UTC".
std::string UtcTime(std::int64_t epochMs);

}  // namespace tolvane
