// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "core/LinkNotices.h"

using namespace tolvane;

namespace {

// The monitor on the simulated platform, with its notices written down.
class LinkNoticesTest : public SimTest {
protected:
    LinkNoticesTest() {
        f.txtTolvane.Text("0");
        f.txtValueRange.Text("1");
        f.chkTolvane.Click();  // the band 0 ± 1
    }
    ~LinkNoticesTest() override { Unwatch(); }

    // Notices from now on, from a state of their own.
    void Watch() {
        Unwatch();
        told.clear();
        notices = std::make_unique<LinkNotices>([this](const LinkNotice& n) {
            told.push_back({f.Clock.EpochMs(), n});
        });
        f.form.AddObserver(notices.get());
    }
    void Unwatch() {
        if (notices) f.form.RemoveObserver(notices.get());
        notices.reset();
    }

    // One step of a script: K ticks Connect; R answers the next request
    // inside the band, F outside it (Rn: n replies); T lets the next request
    // time out, Tn then leaves the link down n s before it connects again; E
    // and C are a socket error and a close by the device, down as T; U
    // unticks Connect.
    void Step(const std::string& step) {
        const int n = step.size() > 1 ? std::stoi(step.substr(1)) : 0;
        auto down = [&] {
            f.platform.AdvanceMs(n * 1000);
            f.Winsock1.RaiseConnect();
        };
        switch (step[0]) {
            case 'K': Connect(); break;
            case 'R':
            case 'F':
                for (int i = 0; i < std::max(n, 1); ++i) {
                    f.platform.AdvanceMs(f.tmrSendData.Interval());
                    f.Winsock1.RaiseDataArrival(step[0] == 'R' ? "0.5" : "50");
                }
                break;
            case 'T':
                f.platform.AdvanceMs(f.tmrSendData.Interval());
                f.platform.AdvanceMs(f.tmrReceiveTimeOut.Interval());
                down();
                break;
            case 'E':
                f.Winsock1.RaiseError();
                down();
                break;
            case 'C':
                f.Winsock1.RaiseClose();
                down();
                break;
            case 'U': f.chkConnect.Click(); break;
            default: FAIL() << step;
        }
    }

    struct Told {
        std::int64_t atMs;
        LinkNotice notice;
    };
    std::vector<Told> told;
    std::unique_ptr<LinkNotices> notices;
};

const char* KindName(LinkNotice::Kind kind) {
    switch (kind) {
        case LinkNotice::Kind::Lost: return "lost";
        case LinkNotice::Kind::Back: return "back";
        case LinkNotice::Kind::ValueFaults: return "faults";
    }
    return "?";
}

}  // namespace

// What the operator is told, for each way a link behaves: once per change,
// never for what the operator did, and at most one notice in 30 s.
TEST_F(LinkNoticesTest, OncePerChangeAndNoMoreOftenThanTheGap) {
    const struct {
        const char* what;
        std::vector<std::string> script;
        std::vector<std::string> told;  // "kind: body"
    } cases[] = {
        {"lost to a time-out, back 40 s later",
         {"K", "R", "T40", "R3"},
         {"lost: Lost: no reply within the time-out of 5000 ms.", "back: The device answers again, after 41 s down."}},
        {"lost to a socket error",
         {"K", "R", "E2", "R", "R60"},
         {"lost: Lost: socket error 10061: Connection is forcefully rejected.",
          "back: The device answers again, after 3 s down."}},
        {"lost to a close by the device",
         {"K", "R", "C", "R", "R60"},
         {"lost: Lost: the device closed the connection.", "back: The device answers again, after 1 s down."}},
        {"down and down again: told once, down since the first",
         {"K", "R", "T", "T", "E", "T20", "R"},
         {"lost: Lost: no reply within the time-out of 5000 ms.", "back: The device answers again, after 32 s down."}},
        {"a device that never answered is not lost", {"K", "T", "E", "C"}, {}},
        {"the operator's untick is no loss, nor the tick after it a return", {"K", "R", "U", "K", "R3"}, {}},
        {"after the operator's tick, a device that does not answer was not lost", {"K", "R", "U", "K", "T", "E"}, {}},
        {"lost, unticked and ticked again: still told when it is back",
         {"K", "R", "T", "U", "K", "R", "R60"},
         {"lost: Lost: no reply within the time-out of 5000 ms.", "back: The device answers again, after 1 s down."}},
        {"back within the gap: told with the first event after it",
         {"K", "R", "T", "R", "R60"},
         {"lost: Lost: no reply within the time-out of 5000 ms.", "back: The device answers again, after 1 s down."}},
        {"back and lost again within the gap: nothing more until it is back",
         {"K", "R", "T", "R", "T60", "R"},
         {"lost: Lost: no reply within the time-out of 5000 ms.",
          "back: The device answers again, after 1 min 1 s down."}},
        {"three faults begin a burst, told once",
         {"K", "R", "F", "F", "F", "F", "F", "R"},
         {"faults: 3 replies outside 0 ± 1 within 1 s."}},
        {"two faults, a quiet minute, one more: no burst", {"K", "F", "F", "R130", "F", "R"}, {}},
        {"a quiet minute ends the burst",
         {"K", "F3", "R130", "F3"},
         {"faults: 3 replies outside 0 ± 1 within 1 s.", "faults: 3 replies outside 0 ± 1 within 1 s."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Watch();
        for (const std::string& step : c.script) Step(step);
        std::vector<std::string> got;
        for (const Told& n : told) got.push_back(std::string(KindName(n.notice.kind)) + ": " + n.notice.body);
        EXPECT_EQ(got, c.told);
        for (std::size_t i = 1; i < told.size(); ++i) EXPECT_GE(told[i].atMs - told[i - 1].atMs, 30'000) << i;
        if (!told.empty() && told[0].notice.kind == LinkNotice::Kind::Lost) {
            EXPECT_EQ(told[0].notice.summary, "Link to 127.0.0.1:10000 lost");
        }
        // The next case starts from an unticked box.
        Unwatch();
        if (f.chkConnect.Value() == 1) f.chkConnect.Click();
    }
}

TEST(LinkNoticeWords, Durations) {
    const struct {
        std::int64_t ms;
        const char* words;
    } cases[] = {
        {0, "0 s"}, {45'400, "45 s"}, {59'600, "1 min 0 s"}, {125'000, "2 min 5 s"}, {12'000'000, "3 h 20 min"}};
    for (const auto& c : cases) EXPECT_EQ(LinkNotices::Duration(c.ms), c.words) << c.ms;
}
