// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/RuntimeError.h"
#include "core/ReplyPattern.h"

using tolvane::BytesFromHex;
using tolvane::HexText;
using tolvane::ReplyFramer;
using tolvane::ReplyPattern;
using tolvane::RuntimeError;
using Outcome = ReplyPattern::Outcome;

// Tests the pattern matcher, the reply framer and the hex conversion on their own, without a form.
// A pattern is compiled when it is constructed, which throws if the text is no pattern. Find then
// returns an outcome, the text found and the steps used, and FaultText puts a failed result into
// words. The framer is fed pieces with Add and asked with Next until it has no complete frame
// left, while Holding tells whether a part remains.
TEST(ReplyPattern, FindsTheFirstGroupOrTheWholeMatch) {
    const struct {
        const char* pattern;
        // A std::string with its length given where needed, since a reply may contain zero bytes.
        std::string reply;
        Outcome outcome;
        std::string found;
    } cases[] = {
        {"VAL=([-+0-9.]+)", "VAL=42.5\r\n", Outcome::Match, "42.5"},
        {"[-+]?[0-9]+\\.[0-9]+", "+0042.50 V", Outcome::Match, "+0042.50"},
        {"^OK (\\S+)", "OK 42.5", Outcome::Match, "42.5"},
        {"^OK (\\S+)", "ERR 3", Outcome::NoMatch, ""},
        {"(a)|(b)", "b", Outcome::Match, "b"},  // the first group that took part
        {"^\\x02(\\d+)\\x03$",
         "\x02"
         "123\x03",
         Outcome::Match, "123"},
        {"\\x00\\xff", std::string("1\0\xc3\xbf", 4), Outcome::Match, std::string("\0\xc3\xbf", 3)},
        // The reply's text, a character a byte: the pattern sees the byte E9.
        {"^caf\\xe9$", "caf\xc3\xa9", Outcome::Match, "caf\xc3\xa9"},
        {"\\xc3", "caf\xc3\xa9", Outcome::NoMatch, ""},
        {"^$", "", Outcome::Match, ""},
        {"^OK", "", Outcome::NoMatch, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const ReplyPattern p(c.pattern);
        const ReplyPattern::Result r = p.Find(c.reply);
        EXPECT_EQ(r.outcome, c.outcome);
        // Characters are matched as single bytes but returned in the reply's own encoding: 00 FF
        // is found in the four-byte reply and comes back as the three bytes 00 C3 BF. Without a
        // match the text is empty.
        EXPECT_EQ(r.found, c.found);
    }
}

TEST(ReplyPattern, APatternThatIsNoneSaysWhereItFails) {
    for (const char* bad : {"(", "VAL=(\\d+", "[a-", "*x", "a{2,1}"}) {
        SCOPED_TRACE(bad);
        try {
            // Construction alone must throw; no reply is needed to find a bad pattern.
            const ReplyPattern p(bad);
            // Reached when nothing was thrown, which would otherwise let the case pass unnoticed.
            ADD_FAILURE() << "compiled";
        } catch (const RuntimeError& e) {
            // The description must hold a position, so that a user can find the mistake in the
            // text.
            EXPECT_NE(e.Description().find("(at "), std::string::npos) << e.Description();
        }
    }
}

// Patterns that backtrack without end against a 64 KB reply: each match ends
// within its steps, and says so; none takes long (the bound is about 40 ms
// here, the margin fifty times that).
TEST(ReplyPattern, AHostilePatternGivesUpWithinItsSteps) {
    // The final "!" keeps $ from holding after the run of a's, so the matcher goes on trying other
    // ways to divide the run.
    const std::string reply = std::string(65535, 'a') + "!";
    for (const char* hostile : {"(a|aa){1,18}c?$", "(a+)+$", "(a|a)*$", "^(\\w+\\s?)*$", "(.*a){12}$"}) {
        SCOPED_TRACE(hostile);
        const ReplyPattern p(hostile);
        // A steady clock, so a change of the system time cannot distort the measurement.
        const auto start = std::chrono::steady_clock::now();
        const ReplyPattern::Result r = p.Find(reply);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // Giving up is an outcome of its own; reporting no match would claim a search that was not
        // finished.
        EXPECT_EQ(r.outcome, Outcome::GaveUp);
        EXPECT_LE(r.steps, ReplyPattern::kStepLimit);
        EXPECT_EQ(p.FaultText(r), "pattern gave up after " + std::to_string(r.steps) + " steps");
        EXPECT_LT(ms.count(), 2000);
    }
    // A pattern that ends well takes its few steps on the same reply.
    const ReplyPattern fair("a(!)");
    // Nearly all the a's are tried as a start and fail at the next character, which costs little
    // each time.
    const ReplyPattern::Result r = fair.Find(reply);
    EXPECT_EQ(r.outcome, Outcome::Match);
    EXPECT_EQ(r.found, "!");
    EXPECT_LT(r.steps, ReplyPattern::kStepLimit);
    // A default Result is worded as no match, and names the pattern.
    EXPECT_EQ(fair.FaultText(ReplyPattern::Result{}), "no match for a(!)");
}

TEST(ReplyFramer, JoinsWhatTheNetworkSplitAndSplitsWhatItJoined) {
    const struct {
        const char* name;
        // The bytes that close a frame; they stay part of the frame handed on.
        std::string end;
        // What the reads bring, one element for each call of Add.
        std::vector<std::string> pieces;
        std::vector<std::string> frames;
        bool holding;  // part of a frame waits at the end
    } cases[] = {
        {"one whole",
         "\x03",
         {"\x02"
          "12\x03"},
         {"\x02"
          "12\x03"},
         false},
        {"split",
         "\x03",
         {"\x02"
          "1",
          "2\x03"},
         {"\x02"
          "12\x03"},
         false},
        {"joined",
         "\x03",
         {"A\x03"
          "B\x03"},
         {"A\x03", "B\x03"},
         false},
        {"joined with a rest",
         "\x03",
         {"A\x03"
          "B"},
         {"A\x03"},
         true},
        {"the rest completed",
         "\x03",
         {"A\x03"
          "B",
          "C\x03"},
         {"A\x03", "BC\x03"},
         false},
        {"an end of two split", "\r\n", {"42.5\r", "\n7\r\n"}, {"42.5\r\n", "7\r\n"}, false},
        {"a CR alone is no end", "\r\n", {"4\r2\r\n"}, {"4\r2\r\n"}, false},
        {"byte by byte", "\r\n", {"4", "2", "\r", "\n"}, {"42\r\n"}, false},
        {"nothing yet", "\x03", {"abc"}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new framer per case, since a held part would run into the next one.
        ReplyFramer framer(c.end);
        std::vector<std::string> frames;
        for (const std::string& piece : c.pieces) {
            framer.Add(piece);
            // One piece can complete several frames, so Next is asked until it returns false. With
            // the end CR LF, "42.5\r" yields nothing; "\n7\r\n" then completes "42.5\r\n" and
            // "7\r\n".
            for (std::string f; framer.Next(f);) frames.push_back(f);
        }
        EXPECT_EQ(frames, c.frames);
        // After the loop, what is held can only be the start of a frame whose end has not come.
        EXPECT_EQ(framer.Holding(), c.holding);
    }
}

// The bound keeps a device that sends no end from filling memory.
TEST(ReplyFramer, AFrameWithNoEndIsHandedOnAtItsBound) {
    ReplyFramer framer("\x03");
    const std::string chunk(64 * 1024, 'x');
    std::string frame;
    std::size_t added = 0;
    while (added < ReplyFramer::kMaxFrame) {
        // Below the bound there is no frame to take, not even before the first piece.
        EXPECT_FALSE(framer.Next(frame));
        framer.Add(chunk);
        added += chunk.size();
    }
    ASSERT_TRUE(framer.Next(frame));
    EXPECT_EQ(frame.size(), ReplyFramer::kMaxFrame);
    // The chunks add up to the bound exactly, so nothing is left over.
    EXPECT_FALSE(framer.Holding());
}

TEST(Hex, BytesAndBack) {
    const struct {
        const char* hex;
        // Empty for text that is refused. Blanks may stand between bytes but not within one: "02
        // 31 03" is read and "0 D" is not. An empty field and a 0x prefix are refused too.
        std::optional<std::string> bytes;
    } cases[] = {
        {"0D0A", std::string("\r\n")},
        {"02 31 03", std::string("\x02"
                                 "1\x03")},
        {"00ff", std::string("\0\xff", 2)},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"0 D", std::nullopt},
        {"zz", std::nullopt},
        {"0x03", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(BytesFromHex(c.hex), c.bytes);
    }
    // The way back writes upper case without blanks, though lower case and blanks are read.
    EXPECT_EQ(HexText(std::string("\x02"
                                  "1\xff",
                                  3)),
              "0231FF");
}
