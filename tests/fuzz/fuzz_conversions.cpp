// SPDX-License-Identifier: Apache-2.0
// The conversions on arbitrary text: they either give a value or raise one
// of the errors the conversions raise, and what they give converts back consistently.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/Conversions.h"
#include "base/RuntimeError.h"

using namespace tolvane;

namespace {

bool ConversionError(const RuntimeError& e) {
    return e.Description() == kOverflow || e.Description() == kTypeMismatch;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const Integer i = TextToInteger(text);
        if (TextToInteger(IntegerToText(i)) != i) std::abort();
    } catch (const RuntimeError& e) {
        if (!ConversionError(e)) std::abort();
    }
    try {
        const Long l = TextToLong(text);
        if (TextToLong(IntegerToText(l)) != l) std::abort();
    } catch (const RuntimeError& e) {
        if (!ConversionError(e)) std::abort();
    }
    try {
        const Single s = TextToSingle(text);
        if (!std::isfinite(s)) std::abort();
        // Seven significant digits read back within a relative 1e-6.
        const Single back = TextToSingle(SingleToText(s));
        if (std::fabs(back - s) > std::fabs(s) * 1e-6f + 1e-37f) std::abort();
    } catch (const RuntimeError& e) {
        if (!ConversionError(e)) std::abort();
    }
    // Bytes from the wire come back as they were; any text's first
    // characters are a prefix of it, no longer than it.
    if (Latin1FromUtf8(Utf8FromLatin1(text)) != text) std::abort();
    const std::string_view first = FirstCharacters(text, 7);
    if (first.size() > text.size() || text.substr(0, first.size()) != first) std::abort();
    if (Latin1FromUtf8(text).size() > text.size()) std::abort();
    if (size >= 4) {
        Integer a, b;
        std::memcpy(&a, data, 2);
        std::memcpy(&b, data + 2, 2);
        try {
            if (AddInteger(a, b) != a + b) std::abort();
        } catch (const RuntimeError&) {
            if (a + b >= -32768 && a + b <= 32767) std::abort();
        }
    }
    return 0;
}
