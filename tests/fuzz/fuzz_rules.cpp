// SPDX-License-Identifier: Apache-2.0
// The patterns and the framing of replies, fed arbitrary bytes: a pattern
// up to the first newline, a frame end up to the second, and the rest as a
// reply in pieces whose sizes the bytes choose. Whatever comes:
//   - a pattern that is none is refused with an error, never more;
//   - a match ends within its steps, and what it finds is in the reply;
//   - the frames joined are the reply's start, each ends with the end and
//     holds it nowhere before, and what is left holds no end;
//   - the monitor with these rules logs every reply and every error in its
//     lists, and nothing escapes its handlers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../SimForm.h"
#include "base/Conversions.h"
#include "base/RuntimeError.h"
#include "core/ReplyPattern.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto a = bytes.find('\n');
    if (a == std::string::npos) return 0;
    const auto b = bytes.find('\n', a + 1);
    const std::string patternText = bytes.substr(0, a);
    const std::string end = bytes.substr(a + 1, (b == std::string::npos ? bytes.size() : b) - a - 1).substr(0, 3);
    const std::string rest = b == std::string::npos ? std::string() : bytes.substr(b + 1);

    std::shared_ptr<ReplyPattern> pattern;
    try {
        pattern = std::make_shared<ReplyPattern>(patternText);
    } catch (const RuntimeError&) {}
    if (pattern) {
        const ReplyPattern::Result r = pattern->Find(rest);
        if (r.steps > ReplyPattern::kStepLimit) std::abort();
        if (r.outcome == ReplyPattern::Outcome::Match &&
            Latin1FromUtf8(rest).find(Latin1FromUtf8(r.found)) == std::string::npos)
            std::abort();
        if (r.outcome != ReplyPattern::Outcome::Match && !r.found.empty()) std::abort();
    }

    // The reply in pieces: each byte of the rest, read as a number, also
    // says how long the next piece is.
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < rest.size();) {
        const std::size_t n = 1 + static_cast<unsigned char>(rest[i]) % 7;
        pieces.push_back(rest.substr(i, n));
        i += n;
    }
    if (!end.empty()) {
        ReplyFramer framer(end);
        std::string joined;
        for (const std::string& piece : pieces) {
            framer.Add(piece);
            for (std::string frame; framer.Next(frame);) {
                if (frame.size() < end.size() || frame.compare(frame.size() - end.size(), end.size(), end) != 0)
                    std::abort();
                if (frame.find(end) != frame.size() - end.size()) std::abort();
                joined += frame;
            }
        }
        if (rest.compare(0, joined.size(), joined) != 0) std::abort();
        if (rest.find(end, joined.size()) != std::string::npos) std::abort();
        if (framer.Holding() != (joined.size() < rest.size())) std::abort();
    }

    sim::SimForm f;
    f.txtIP.Text("127.0.0.1");
    f.Load();
    ReplyRules rules;
    rules.valuePattern = pattern;
    rules.expect = pattern;
    rules.replyEnd = end;
    f.form.SetReplyRules(rules);
    f.chkTolvane.Click();
    f.chkConnect.Click();
    f.Winsock1.RaiseConnect();
    for (const std::string& piece : pieces) {
        f.platform.AdvanceMs(f.tmrSendData.Interval());
        f.Winsock1.RaiseDataArrival(piece);
    }
    if (!f.platform.Errors().empty()) std::abort();
    return 0;
}
