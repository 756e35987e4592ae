// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What the monitor reads in a reply beyond its opening number, for devices
// that answer otherwise: a pattern that finds the value or says what a reply
// must look like, replies framed by an end of their own, and requests given
// as bytes.
namespace tolvane {

// A regular expression (PCRE2's syntax, as Perl has it) matched against a
// reply's bytes (the reply's text holds a character for each byte; what it
// finds is given back as such text). A match is bounded: it gives up after
// kStepLimit steps in all, whatever the reply and the pattern, so that a
// pattern that backtracks without end cannot hold the monitor up.
class ReplyPattern {
public:
    // Steps of the matcher in all, over every start position in the reply;
    // about 40 ms of the worst pattern on a 64 KB reply.
    static constexpr std::uint32_t kStepLimit = 1'000'000;

    // Raises a RuntimeError that says what is wrong and where, as in
    // "missing closing parenthesis (at 4)".
    explicit ReplyPattern(std::string pattern);
    ~ReplyPattern();
    ReplyPattern(const ReplyPattern&) = delete;
    ReplyPattern& operator=(const ReplyPattern&) = delete;

    enum class Outcome { Match, NoMatch, GaveUp };
    struct Result {
        Outcome outcome = Outcome::NoMatch;
        // With a match: the first capture group that took part in it, or the
        // whole match when the pattern has none.
        std::string found;
        std::uint64_t steps = 0;  // the steps the match took
    };
    Result Find(std::string_view reply) const;

    const std::string& Text() const { return text_; }
    // Why a reply is not what the pattern wants: "no match for PATTERN", or
    // "pattern gave up after N steps" (N is the step limit).
    std::string FaultText(const Result& result) const;

private:
    struct Impl;
    std::string text_;
    std::unique_ptr<Impl> impl_;
};

// Replies framed by an end of their own (ETX, CR LF): the pieces that the
// network split are joined, and the replies that it joined are split, so that
// each reply is one frame, its end included. The pieces and the end are of
// one kind: bytes, or text of a character a byte. A frame that grows past
// kMaxFrame without its end is handed on as it stands.
class ReplyFramer {
public:
    static constexpr std::size_t kMaxFrame = std::size_t{1} << 20;

    explicit ReplyFramer(std::string end);

    void Add(std::string_view piece);
    // The next complete frame; false when there is none (yet).
    bool Next(std::string& frame);
    // Part of a frame waits for the rest.
    bool Holding() const { return held_.size() > from_; }
    void Clear();
    const std::string& End() const { return end_; }

private:
    std::string end_;
    std::string held_;
    std::size_t from_ = 0;     // where the held frame starts
    std::size_t scanned_ = 0;  // where the search for its end goes on
};

// Bytes written as pairs of hex digits, blanks allowed between the pairs
// ("0D0A", "02 31 03"); empty when the text is anything else or nothing.
std::optional<std::string> BytesFromHex(std::string_view hex);
// Bytes as hex: "0D0A".
std::string HexText(std::string_view bytes);
// The request from the hex in the Send Data field, as text of a character a
// byte (what the client sends as those bytes); a run-time error that quotes
// the field when it holds no whole bytes of hex.
std::string RequestFromHex(const std::string& field);

// The rules that the monitor reads replies and writes requests by; none of
// them is in force unless given.
struct ReplyRules {
    bool requestHex = false;                     // the request field holds the request's bytes in hex
    std::shared_ptr<ReplyPattern> valuePattern;  // the value test's number, found by a pattern
    std::shared_ptr<ReplyPattern> expect;        // what every reply must match
    std::string replyEnd;                        // the frame end's bytes; empty: a reply is one read
};

}  // namespace tolvane
