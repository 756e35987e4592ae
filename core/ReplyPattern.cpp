// SPDX-License-Identifier: Apache-2.0
#include "core/ReplyPattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/Conversions.h"
#include "base/RuntimeError.h"

namespace tolvane {
namespace {

// How deep the matcher may backtrack, and the memory it may take for it:
// enough for a group repeated over a whole 64 KB reply.
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKb = 32 * 1024;

struct Budget {
    std::uint64_t steps = 0;
};

// Called by the matcher before each item of the pattern: the steps are
// counted over the whole match, every start position included, and the match
// ends once they reach the limit.
int CountStep(pcre2_callout_block*, void* data) {
    Budget& budget = *static_cast<Budget*>(data);
    return ++budget.steps > ReplyPattern::kStepLimit ? PCRE2_ERROR_CALLOUT : 0;
}

std::string ErrorText(int code) {
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(code, text, sizeof text) < 0) return "error " + std::to_string(code);
    return reinterpret_cast<const char*>(text);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

struct ReplyPattern::Impl {
    pcre2_code* code = nullptr;
    pcre2_match_context* context = nullptr;
    pcre2_match_data* data = nullptr;
    ~Impl() {
        pcre2_match_data_free(data);
        pcre2_match_context_free(context);
        pcre2_code_free(code);
    }
};

ReplyPattern::ReplyPattern(std::string pattern) : text_(std::move(pattern)), impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE at = 0;
    // Bytes, not UTF-8: a reply is bytes, and any byte may be in it.
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text_.data()), text_.size(), PCRE2_AUTO_CALLOUT, &error,
                                &at, nullptr);
    if (!impl_->code) throw RuntimeError(ErrorText(error) + " (at " + std::to_string(at) + ")");
    impl_->context = pcre2_match_context_create(nullptr);
    impl_->data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!impl_->context || !impl_->data) throw RuntimeError("Out of memory");
    pcre2_set_match_limit(impl_->context, kStepLimit);
    pcre2_set_depth_limit(impl_->context, kDepthLimit);
    pcre2_set_heap_limit(impl_->context, kHeapLimitKb);
}

ReplyPattern::~ReplyPattern() = default;

ReplyPattern::Result ReplyPattern::Find(std::string_view text) const {
    // The reply's text holds a character for each byte (Latin-1 in UTF-8):
    // the pattern sees the bytes.
    const std::string bytes = Latin1FromUtf8(text);
    const std::string_view reply = bytes;
    Budget budget;
    pcre2_set_callout(impl_->context, CountStep, &budget);
    const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(reply.data()), reply.size(), 0, 0, impl_->data,
                               impl_->context);
    Result result;
    result.steps = std::min<std::uint64_t>(budget.steps, kStepLimit);
    if (rc == PCRE2_ERROR_NOMATCH) return result;
    if (rc < 0) {
        // The step limit, the depth or the memory of backtracking: no answer
        // within the bound.
        result.outcome = Outcome::GaveUp;
        return result;
    }
    result.outcome = Outcome::Match;
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(impl_->data);
    int group = 0;
    for (int g = 1; g < rc; ++g)
        if (v[2 * g] != PCRE2_UNSET) {
            group = g;
            break;
        }
    result.found = Utf8FromLatin1(reply.substr(v[2 * group], v[2 * group + 1] - v[2 * group]));
    return result;
}

std::string ReplyPattern::FaultText(const Result& result) const {
    if (result.outcome == Outcome::GaveUp) return "pattern gave up after " + std::to_string(result.steps) + " steps";
    return "no match for " + text_;
}

ReplyFramer::ReplyFramer(std::string end) : end_(std::move(end)) {}

void ReplyFramer::Add(std::string_view piece) {
    held_.append(piece);
}

bool ReplyFramer::Next(std::string& frame) {
    if (!Holding()) {
        Clear();
        return false;
    }
    if (end_.empty()) {
        frame.assign(held_, from_);
        Clear();
        return true;
    }
    const std::size_t at = held_.find(end_, std::max(scanned_, from_));
    if (at == std::string::npos) {
        if (held_.size() - from_ >= kMaxFrame) {
            frame.assign(held_, from_);
            Clear();
            return true;
        }
        // The frame waits at the front; its end may begin in its last bytes,
        // so the next search starts there.
        held_.erase(0, from_);
        from_ = 0;
        scanned_ = held_.size() >= end_.size() ? held_.size() - (end_.size() - 1) : 0;
        return false;
    }
    const std::size_t stop = at + end_.size();
    frame.assign(held_, from_, stop - from_);
    from_ = scanned_ = stop;
    return true;
}

void ReplyFramer::Clear() {
    held_.clear();
    from_ = scanned_ = 0;
}

std::optional<std::string> BytesFromHex(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (const char c : hex) {
        if (c == ' ' && high < 0) continue;
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        if (high < 0) {
            high = d;
        } else {
            bytes += static_cast<char>(high * 16 + d);
            high = -1;
        }
    }
    if (high >= 0 || bytes.empty()) return std::nullopt;
    return bytes;
}

std::string HexText(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::string RequestFromHex(const std::string& field) {
    std::optional<std::string> bytes = BytesFromHex(field);
    if (!bytes) throw RuntimeError("Send Data: \"" + field + "\" is not hex: two hex digits a byte, as in 02 31 03");
    // A request's text is a character a byte, as the client sends it.
    return Utf8FromLatin1(*bytes);
}

}  // namespace tolvane
