// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "SimFixture.h"
#include "core/RunStatistics.h"
#include "lines/LineNotes.h"

using namespace tolvane;

namespace {

// Answers the outstanding request after the given delay.
void Answer(sim::SimForm& f, std::int64_t afterMs, const std::string& reply = "42.5\r\n") {
    f.platform.AdvanceMs(afterMs);
    f.Winsock1.RaiseDataArrival(reply);
}

LineNote LastNote(const sim::SimListBox& list) {
    return list.Note(list.ListCount() - 1);
}

}  // namespace

using RoundTrip = SimTest;

TEST_F(RoundTrip, RunsFromTheSendToTheReplyToTheMicrosecond) {
    ConnectAndSend();  // the first request goes at 500 ms
    f.platform.AdvanceUs(37'000);
    f.Winsock1.RaiseDataArrival("42.5\r\n");
    const LineNote note = LastNote(f.lstReceive);
    EXPECT_EQ(note.time, "10:00:00.537");
    EXPECT_EQ(note.roundTrip, "37.000");
    EXPECT_EQ(lines::NoteText(note), "10:00:00.537, round trip 37.000 ms");
    EXPECT_EQ(f.lstReceive.Lines().back(), Today() + " " + Now() + " ==>42.5\r\n") << "the line itself is as ever";

    // More data with no request of its own has no round trip.
    f.platform.AdvanceUs(1'234);
    f.Winsock1.RaiseDataArrival("x");
    EXPECT_EQ(LastNote(f.lstReceive).roundTrip, "");

    // The next request goes at 1000 ms and is measured afresh, to the µs.
    f.platform.AdvanceMs(462);
    ASSERT_EQ(f.Winsock1.Sent().size(), 2u);
    f.Winsock1.RaiseDataArrival("1\r");
    EXPECT_EQ(LastNote(f.lstReceive).roundTrip, "0.234");
}

TEST_F(RoundTrip, AnUnansweredRequestIsNotPairedWithALaterReply) {
    ConnectAndSend();
    f.platform.AdvanceMs(5000);  // the receive time-out reconnects
    f.Winsock1.RaiseConnect();
    f.Winsock1.RaiseDataArrival("late\r\n");
    EXPECT_EQ(LastNote(f.lstReceive).roundTrip, "");
    EXPECT_EQ(f.form.Statistics().sinceOpen.roundTrips.Count(), 0);
}

// A reply pairs only with a request sent on its own connection, however the
// connection before ended: the operator unticking Connect, or the client
// itself going on to a new attempt (a device that greets on connect sends
// data before any request of the new connection).
TEST_F(RoundTrip, NoReplyPairsWithARequestOfAnEarlierConnection) {
    const std::vector<std::pair<std::string, std::function<void(sim::SimForm&)>>> ends = {
        {"the operator unticks",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.chkConnect.Click();
         }},
        {"an error", [](sim::SimForm& g) { g.Winsock1.RaiseError(); }},
        {"a close", [](sim::SimForm& g) { g.Winsock1.RaiseClose(); }},
    };
    for (const auto& [how, end] : ends) {
        sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.chkConnect.Click();
        g.Winsock1.RaiseConnect();
        g.platform.AdvanceMs(500);  // a request goes out and is never answered
        ASSERT_EQ(g.Winsock1.Sent().size(), 1u);
        g.platform.AdvanceMs(1500);
        end(g);
        g.platform.AdvanceMs(3);
        g.Winsock1.RaiseConnect();
        g.Winsock1.RaiseDataArrival("HELLO\r\n");  // the greeting
        EXPECT_EQ(LastNote(g.lstReceive).roundTrip, "") << how;
        EXPECT_EQ(g.form.Statistics().sinceOpen.roundTrips.Count(), 0) << how;
    }
}

// Data read before the latest request went out is no reply to it, even
// when it is handed over after the send (a read that failed left it waiting):
// it has no round trip, and the request's own reply, read after it, has.
TEST_F(RoundTrip, DataReadBeforeTheLatestRequestIsNotPairedWithIt) {
    struct Trips : IMonitorObserver {
        std::vector<std::int64_t> roundTrips;
        void ReplyReceived(const std::string&, std::int64_t us, std::int64_t) override { roundTrips.push_back(us); }
    } trips;
    f.form.AddObserver(&trips);
    ConnectAndSend();  // the first request goes at 500 ms
    f.platform.AdvanceMs(3);
    f.Winsock1.getDataFails = "Out of memory";
    f.Winsock1.RaiseDataArrival("42.5\r\n");  // read at 503 ms, its handing over fails
    f.Winsock1.getDataFails.reset();
    ASSERT_GT(f.lstSubError.ListCount(), 0) << "the failed read";
    f.platform.AdvanceMs(497);  // the next request goes at 1000 ms
    ASSERT_EQ(f.Winsock1.Sent().size(), 2u);
    f.platform.AdvanceMs(2);
    f.Winsock1.RaiseDataArrival("");  // what waited is handed over now
    EXPECT_EQ(f.lstReceive.Lines().back(), Today() + " " + Now() + " ==>42.5\r\n");
    EXPECT_EQ(LastNote(f.lstReceive).roundTrip, "");
    f.platform.AdvanceMs(3);
    f.Winsock1.RaiseDataArrival("7\r\n");
    EXPECT_EQ(LastNote(f.lstReceive).roundTrip, "5.000") << "the request's own reply";
    EXPECT_EQ(trips.roundTrips, (std::vector<std::int64_t>{-1, 5000}));
    EXPECT_EQ(f.form.Statistics().sinceOpen.roundTrips.Count(), 1);
    f.form.RemoveObserver(&trips);
}

using LineReasons = SimTest;

TEST_F(LineReasons, EveryEventLineSaysWhy) {
    const struct {
        const char* what;
        std::function<void(sim::SimForm&)> drive;
        sim::SimListBox sim::SimForm::*list;
        int lines;  // the newest lines that carry the reason
        std::string reason;
    } cases[] = {
        {"receive time-out, its line in Receive",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500 + 5000);
         },
         &sim::SimForm::lstReceive, 1, "time-out 5000 ms: no reply; the request ended with no line end"},
        {"receive time-out, its own list",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500 + 5000);
         },
         &sim::SimForm::lstReceiveTimeOut, 1, "time-out 5000 ms: no reply; the request ended with no line end"},
        // What the request that timed out ended with: the box as it was at its send.
        {"receive time-out of a request sent with CR",
         [](sim::SimForm& g) {
             g.chkWithCR.Value(1);
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500 + 5000);
         },
         &sim::SimForm::lstReceive, 1, "time-out 5000 ms: no reply; the request ended with CR"},
        {"receive time-out of a request sent with CR LF, its own list",
         [](sim::SimForm& g) {
             g.form.ChooseLineEnding(LineEnding::CRLF);
             g.chkWithCR.Value(1);
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500 + 5000);
         },
         &sim::SimForm::lstReceiveTimeOut, 1, "time-out 5000 ms: no reply; the request ended with CR LF"},
        {"receive time-out of a request sent with CR, the box unticked since",
         [](sim::SimForm& g) {
             g.chkWithCR.Value(1);
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500);
             g.chkWithCR.Value(0);
             g.platform.AdvanceMs(5000);
         },
         &sim::SimForm::lstReceive, 1, "time-out 5000 ms: no reply; the request ended with CR"},
        {"receive time-out of a request sent without, the box ticked since",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500);
             g.chkWithCR.Value(1);
             g.platform.AdvanceMs(5000);
         },
         &sim::SimForm::lstReceive, 1, "time-out 5000 ms: no reply; the request ended with no line end"},
        {"socket error",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.Winsock1.RaiseError();
         },
         &sim::SimForm::lstWinsockError, 1, "10061: Connection is forcefully rejected"},
        {"closed by the device",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.Winsock1.RaiseClose();
         },
         &sim::SimForm::lstWinsockError, 1, "closed by the device"},
        {"attempt that did not complete",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.platform.AdvanceMs(7000);
         },
         &sim::SimForm::lstReConnectTimeOut, 1, "127.0.0.1:10000"},
        {"connection made",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
         },
         &sim::SimForm::lstReConnectTimeOut, 2, "127.0.0.1:10000"},
        {"connection made over IPv6",
         [](sim::SimForm& g) {
             g.txtIP.Text("::1");
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
         },
         &sim::SimForm::lstReConnectTimeOut, 2, "[::1]:10000"},
        {"send refused",
         [](sim::SimForm& g) {
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.Winsock1.sendDataFails = "Out of buffer space";
             g.platform.AdvanceMs(500);
         },
         &sim::SimForm::lstSubError, 3, "SendData_Timer: Out of buffer space"},
        {"reply the value test cannot read",
         [](sim::SimForm& g) {
             g.chkTolvane.Click();
             g.chkConnect.Click();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500);
             g.Winsock1.RaiseDataArrival("abc");
         },
         &sim::SimForm::lstSubError, 4, "Winsock_DataArrival: Type mismatch; data: abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        c.drive(g);
        const sim::SimListBox& list = g.*c.list;
        ASSERT_GE(list.ListCount(), c.lines);
        for (int i = list.ListCount() - c.lines; i < list.ListCount(); ++i) {
            const LineNote note = list.Note(i);
            EXPECT_EQ(note.reason, c.reason) << list.List(i);
            EXPECT_EQ(note.time, g.Clock.TimeOfDay(g.Clock.EpochMs()));
            EXPECT_EQ(lines::NoteText(note), note.time + ", " + c.reason);
        }
    }
}

// ------------------------------------------------------------ statistics

TEST(RoundTripSummary, QuantilesOfAKnownSample) {
    // 1 ms to 1000 ms in 1 ms steps, in a shuffled order.
    std::vector<std::int64_t> sample;
    for (std::int64_t ms = 1; ms <= 1000; ++ms) sample.push_back(ms * 1000);
    std::mt19937 random(7);
    std::shuffle(sample.begin(), sample.end(), random);
    RoundTripSummary s;
    for (const std::int64_t us : sample) s.Add(us);
    EXPECT_EQ(s.Count(), 1000);
    EXPECT_EQ(s.Min(), 1000);
    EXPECT_EQ(s.Max(), 1'000'000);
    EXPECT_EQ(s.Last(), sample.back());
    EXPECT_DOUBLE_EQ(s.Mean(), 500'500.0);
    const struct {
        double q;
        double exact;  // the nearest-rank value
    } cases[] = {{0.5, 500'000}, {0.99, 990'000}, {0.0, 1000}, {1.0, 1'000'000}, {0.9, 900'000}};
    for (const auto& c : cases) EXPECT_NEAR(s.Quantile(c.q), c.exact, c.exact * 0.005) << c.q;
}

TEST(RoundTripSummary, OneValueAndValuesBelowAMicrosecond) {
    RoundTripSummary s;
    EXPECT_EQ(s.Quantile(0.5), 0.0);
    s.Add(213);
    EXPECT_DOUBLE_EQ(s.Quantile(0.5), 213.0) << "clamped to the values seen";
    EXPECT_DOUBLE_EQ(s.Quantile(0.99), 213.0);
    s.Add(0);
    EXPECT_EQ(s.Min(), 0);
    EXPECT_DOUBLE_EQ(s.Quantile(0.0), 0.0);
}

// The buckets come in chunks, and a chunk with no round trip in it is
// stepped over whole: a quantile that falls in the first bucket of the chunk
// after it is answered from that bucket, exactly where the bucket holds one
// value.
TEST(RoundTripSummary, AQuantileInTheFirstBucketAfterAnEmptyChunk) {
    const struct {
        std::vector<std::int64_t> us;
        double q;
        double value;
    } cases[] = {
        {{10, 162, 1000}, 0.5, 162},             // 162 µs opens a chunk; the one before is empty
        {{1000, 26'400, 100'000}, 0.5, 26'400},  // so does 26.4 ms, after five empty chunks
        {{162, 338'000, 10'000'000}, 0.5, 338'000},
        {{306, 2'000'000, 3'000'000}, 0.0, 306},  // every chunk before it empty
        {{306, 307, 2'000'000}, 0.5, 307},        // two values in that first bucket
    };
    for (const auto& c : cases) {
        RoundTripSummary s;
        for (const std::int64_t us : c.us) s.Add(us);
        EXPECT_NEAR(s.Quantile(c.q), c.value, c.value * 0.005) << c.us[1] << " at " << c.q;
    }
}

TEST(RoundTripSummary, CountsPastFourBillionInOneBucket) {
    // Fifty days of 0.5 ms round trips at one a millisecond, and a few slow ones.
    const std::int64_t many = (std::int64_t{1} << 32) + 10;
    RoundTripSummary s;
    s.Add(500, many);
    s.Add(10'000, 1000);
    EXPECT_EQ(s.Count(), many + 1000);
    EXPECT_NEAR(s.Quantile(0.5), 500.0, 2.5);
    EXPECT_NEAR(s.Quantile(0.99), 500.0, 2.5);
    EXPECT_NEAR(s.Quantile(1.0), 10'000.0, 50.0);
    EXPECT_NEAR(s.Mean(), (500.0 * static_cast<double>(many) + 1e7) / static_cast<double>(many + 1000), 1e-6);
}

using Statistics = SimTest;

TEST_F(Statistics, FiguresOfARun) {
    const struct {
        const char* what;
        std::function<void(sim::SimForm&)> drive;
        std::int64_t requests, replies, timeOuts, socketErrors, closes, connections;
        double availability;
    } cases[] = {
        {"every request answered",
         [](sim::SimForm& g) {
             for (int i = 0; i < 4; ++i) {
                 g.platform.AdvanceMs(500);
                 g.Winsock1.RaiseDataArrival("1\r");
             }
         },
         4, 4, 0, 0, 0, 1, 100.0},
        {"a time-out lowers availability",
         [](sim::SimForm& g) {
             for (int i = 0; i < 3; ++i) {
                 g.platform.AdvanceMs(500);
                 g.Winsock1.RaiseDataArrival("1\r");
             }
             g.platform.AdvanceMs(500 + 5000);
             g.Winsock1.RaiseConnect();
         },
         4, 3, 1, 0, 0, 2, 75.0},
        {"an error and a close",
         [](sim::SimForm& g) {
             g.platform.AdvanceMs(500);
             g.Winsock1.RaiseDataArrival("1\r");
             g.platform.AdvanceMs(500);
             g.Winsock1.RaiseError();
             g.Winsock1.RaiseConnect();
             g.platform.AdvanceMs(500);
             g.Winsock1.RaiseClose();
         },
         3, 1, 0, 1, 1, 2, 100.0 / 3},
        {"only socket errors",
         [](sim::SimForm& g) {
             for (int i = 0; i < 2; ++i) {
                 g.platform.AdvanceMs(500);
                 g.Winsock1.RaiseError();
                 g.Winsock1.RaiseConnect();
             }
         },
         2, 0, 0, 2, 0, 3, 0.0},
        {"only closes",
         [](sim::SimForm& g) {
             for (int i = 0; i < 2; ++i) {
                 g.platform.AdvanceMs(500);
                 g.Winsock1.RaiseClose();
                 g.Winsock1.RaiseConnect();
             }
         },
         2, 0, 0, 0, 2, 3, 0.0},
        {"more replies than requests: unasked data",
         [](sim::SimForm& g) {
             g.platform.AdvanceMs(500);
             g.Winsock1.RaiseDataArrival("1\r");
             g.Winsock1.RaiseDataArrival("unasked\r");
             g.platform.AdvanceMs(500);
             g.Winsock1.RaiseDataArrival("1\r");
         },
         2, 3, 0, 0, 0, 1, 100.0},
        {"nothing sent yet", [](sim::SimForm&) {}, 0, 0, 0, 0, 0, 1, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::SimForm g;
        g.txtIP.Text("127.0.0.1");
        g.Load();
        g.chkConnect.Click();
        g.Winsock1.RaiseConnect();
        c.drive(g);
        for (const RunFigures* r : {&g.form.Statistics().sinceOpen, &g.form.Statistics().sinceTick}) {
            EXPECT_EQ(r->requests, c.requests);
            EXPECT_EQ(r->replies, c.replies);
            EXPECT_EQ(r->timeOuts, c.timeOuts);
            EXPECT_EQ(r->socketErrors, c.socketErrors);
            EXPECT_EQ(r->closes, c.closes);
            EXPECT_EQ(r->connections, c.connections);
            EXPECT_NEAR(r->Availability(), c.availability, 1e-9);
        }
        // The details name each figure.
        const std::string text = g.shpRun.DetailsText();
        for (const std::string& figure :
             {"requests " + std::to_string(c.requests) + ", replies " + std::to_string(c.replies) + ", time-outs " +
                  std::to_string(c.timeOuts),
              "socket errors " + std::to_string(c.socketErrors) + ", closes " + std::to_string(c.closes)})
            EXPECT_NE(text.find(figure), std::string::npos) << figure << "\n" << text;
        if (c.requests) {
            char availability[32];
            std::snprintf(availability, sizeof availability, "availability %.2f %%", c.availability);
            EXPECT_NE(text.find(availability), std::string::npos) << text;
        }
    }
}

TEST_F(Statistics, TickingConnectRestartsTheSinceTickFiguresAndAReconnectDoesNot) {
    Connect();
    Answer(f, 500 + 20);
    const RunStatistics& s = f.form.Statistics();
    EXPECT_EQ(s.sinceTick.replies, 1);
    f.platform.AdvanceMs(480 + 5000);  // a time-out: the forced reconnect ticks the box itself
    f.Winsock1.RaiseConnect();
    EXPECT_EQ(s.sinceTick.requests, 2);
    EXPECT_EQ(s.sinceTick.timeOuts, 1);

    f.chkConnect.Click();  // the operator unticks and ticks again
    f.chkConnect.Click();
    EXPECT_EQ(s.sinceTick.requests, 0);
    EXPECT_EQ(s.sinceTick.timeOuts, 0);
    EXPECT_EQ(s.sinceTick.roundTrips.Count(), 0);
    EXPECT_EQ(s.sinceOpen.requests, 2);
    EXPECT_EQ(s.sinceOpen.timeOuts, 1);
    EXPECT_EQ(s.sinceOpen.roundTrips.Count(), 1);
    EXPECT_EQ(s.sinceOpen.roundTrips.Last(), 20'000);
}

TEST_F(Statistics, AreTheRunIndicatorsDetails) {
    Connect();
    Answer(f, 500 + 20);
    f.platform.AdvanceMs(480);
    Answer(f, 30);
    f.platform.AdvanceMs(470 + 5000);
    const std::string text = f.shpRun.DetailsText();
    EXPECT_NE(text.find("Since the window opened:\n  requests 3, replies 2, time-outs 1"), std::string::npos) << text;
    EXPECT_NE(text.find("availability 66.67 %"), std::string::npos) << text;
    EXPECT_NE(text.find("round trip last 30.000, min 20.000, mean 25.000"), std::string::npos) << text;
    EXPECT_NE(text.find("max 30.000 ms"), std::string::npos) << text;
    EXPECT_NE(text.find("Since Connect was ticked:"), std::string::npos) << text;
}

TEST_F(Statistics, QuantilesBetweenWholeRanks) {
    // Three round trips: a quantile of the three falls between ranks.
    ConnectAndSend();
    for (const int ms : {30, 20, 25}) {
        Answer(f, ms);
        f.platform.AdvanceMs(500 - ms);
    }
    const RoundTripSummary& r = f.form.Statistics().sinceOpen.roundTrips;
    ASSERT_EQ(r.Count(), 3);
    const struct {
        double q;
        double ms;  // the nearest-rank value
    } cases[] = {{0.5, 25}, {0.99, 30}, {0.34, 25}, {0.33, 20}, {0.67, 30}, {0.0, 20}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(r.Quantile(c.q) / 1000.0, c.ms) << c.q;
    const std::string text = f.shpRun.DetailsText();
    EXPECT_NE(text.find("median 25.000, p99 30.000"), std::string::npos) << text;
}

TEST_F(Statistics, TheRecordKeepsEachKindOfEventApart) {
    Connect();
    Answer(f, 500 + 20);
    f.platform.AdvanceMs(480);
    f.Winsock1.RaiseError();
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(500);
    f.Winsock1.RaiseClose();
    f.Winsock1.RaiseConnect();
    f.platform.AdvanceMs(500 + 5000);  // a time-out
    f.Winsock1.RaiseConnect();
    const RoundTripPoint::Kind expected[] = {
        RoundTripPoint::kConnected, RoundTripPoint::kReply,     RoundTripPoint::kSocketError,
        RoundTripPoint::kConnected, RoundTripPoint::kClose,     RoundTripPoint::kConnected,
        RoundTripPoint::kTimeOut,   RoundTripPoint::kConnected,
    };
    const std::int64_t at[] = {0, 520, 1000, 1000, 1500, 1500, 7000, 7000};  // ms from the start
    const RoundTripRecord& record = f.form.Statistics().record;
    ASSERT_EQ(record.Size(), std::size(expected));
    const std::int64_t start = record[0].epochMs;
    for (std::size_t i = 0; i < record.Size(); ++i) {
        EXPECT_EQ(record[i].kind, expected[i]) << i;
        EXPECT_EQ(record[i].epochMs - start, at[i]) << i;
        EXPECT_EQ(record[i].roundTripUs, expected[i] == RoundTripPoint::kReply ? 20'000 : -1) << i;
    }
}

TEST(RoundTripRecord, KeepsTheLatestPointsInOrder) {
    RoundTripRecord r;
    const std::int64_t start = 1'797'760'800'000;
    const auto n = RoundTripRecord::kCapacity + 5;
    for (std::size_t i = 0; i < n; ++i)
        r.Add({start + static_cast<std::int64_t>(i), static_cast<std::int32_t>(i % 1000),
               i % 7 == 0 ? RoundTripPoint::kTimeOut : RoundTripPoint::kReply});
    ASSERT_EQ(r.Size(), RoundTripRecord::kCapacity);
    EXPECT_EQ(r[0].epochMs, start + 5);
    EXPECT_EQ(r[r.Size() - 1].epochMs, start + static_cast<std::int64_t>(n - 1));
    EXPECT_EQ(r[0].roundTripUs, 5);
    EXPECT_EQ(r[2].kind, RoundTripPoint::kTimeOut);  // event 7
    EXPECT_EQ(r.Added(), n);
}

// A record made smaller keeps its newest events in order, and goes on as a
// ring of that size; one made smaller before its first event never holds more.
TEST(RoundTripRecord, ASmallerCapacityKeepsTheNewest) {
    const std::int64_t start = 1'797'760'800'000;
    const struct {
        std::size_t before;  // events added before the capacity changes
        std::size_t capacity;
        std::size_t after;
    } cases[] = {{0, 16, 100}, {10, 4, 0}, {10, 4, 7}, {3, 16, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        RoundTripRecord r;
        std::size_t added = 0;
        auto add = [&](std::size_t n) {
            for (std::size_t i = 0; i < n; ++i, ++added)
                r.Add({start + static_cast<std::int64_t>(added), static_cast<std::int32_t>(added),
                       RoundTripPoint::kReply});
        };
        add(c.before);
        r.Capacity(c.capacity);
        add(c.after);
        ASSERT_EQ(r.Size(), std::min(c.capacity, added));
        for (std::size_t i = 0; i < r.Size(); ++i)
            EXPECT_EQ(r[i].roundTripUs, static_cast<std::int32_t>(added - r.Size() + i)) << i;
    }
}

TEST(RoundTripRecord, KeepsItsMomentsForTenYears) {
    // Polling for years: each event keeps its moment to the ms and its kind,
    // and the events more than a year and a month older than the newest go.
    const std::int64_t start = 1'797'760'800'000, day = 86'400'000;
    EXPECT_GE(RoundTripRecord::kSpanMs, 396 * day);
    const struct {
        std::int64_t at;
        std::vector<int> kept;  // the steps whose events are kept, oldest first
    } steps[] = {
        {0, {0}},
        {1, {0, 1}},
        {200 * day, {0, 1, 2}},
        {396 * day, {0, 1, 2, 3}},
        {500 * day, {2, 3, 4}},
        {3652 * day, {5}},
        {3652 * day + 1, {5, 6}},
    };
    auto kindOf = [](int step) { return static_cast<RoundTripPoint::Kind>(step % 5); };
    auto tripOf = [&](int step) { return kindOf(step) == RoundTripPoint::kReply ? 1000 + step : -1; };
    RoundTripRecord r;
    for (int step = 0; step < static_cast<int>(std::size(steps)); ++step) {
        SCOPED_TRACE(step);
        r.Add({start + steps[step].at, tripOf(step), kindOf(step)});
        const std::vector<int>& kept = steps[step].kept;
        ASSERT_EQ(r.Size(), kept.size());
        for (std::size_t i = 0; i < r.Size(); ++i) {
            EXPECT_EQ(r[i].epochMs, start + steps[kept[i]].at) << i;
            EXPECT_EQ(r[i].kind, kindOf(kept[i])) << i;
            EXPECT_EQ(r[i].roundTripUs, tripOf(kept[i])) << i;
        }
    }
    EXPECT_EQ(r.Added(), std::size(steps));
}

TEST(RoundTripRecord, AFullRingMovesItsBase) {
    // A full ring whose oldest few go when an event comes a span after the first.
    RoundTripRecord r;
    const std::int64_t start = 1'797'760'800'000;
    for (std::size_t i = 0; i < RoundTripRecord::kCapacity + 5; ++i)
        r.Add({start + static_cast<std::int64_t>(i), static_cast<std::int32_t>(i % 1000), RoundTripPoint::kReply});
    r.Add({start + RoundTripRecord::kSpanMs + 10, 7, RoundTripPoint::kClose});
    ASSERT_EQ(r.Size(), RoundTripRecord::kCapacity - 4);  // events 0..9 went
    EXPECT_EQ(r[0].epochMs, start + 10);
    EXPECT_EQ(r[0].roundTripUs, 10);
    EXPECT_EQ(r[r.Size() - 2].epochMs, start + static_cast<std::int64_t>(RoundTripRecord::kCapacity + 4));
    EXPECT_EQ(r[r.Size() - 1].epochMs, start + RoundTripRecord::kSpanMs + 10);
    EXPECT_EQ(r[r.Size() - 1].kind, RoundTripPoint::kClose);
    // It fills up again and goes round as before.
    for (int i = 0; i < 10; ++i) r.Add({start + RoundTripRecord::kSpanMs + 10, i, RoundTripPoint::kReply});
    ASSERT_EQ(r.Size(), RoundTripRecord::kCapacity);
    EXPECT_EQ(r[0].epochMs, start + 16);
    EXPECT_EQ(r[r.Size() - 1].epochMs, start + RoundTripRecord::kSpanMs + 10);
    EXPECT_EQ(r[r.Size() - 1].roundTripUs, 9);
}

TEST(RoundTripRecord, KeepsEachPieceOfAPoint) {
    const struct {
        RoundTripPoint in;
        RoundTripPoint out;
    } cases[] = {
        {{1000, -1, RoundTripPoint::kClose}, {1000, -1, RoundTripPoint::kClose}},
        {{1000, 0, RoundTripPoint::kReply}, {1000, 0, RoundTripPoint::kReply}},
        {{1000 + 31'536'000'000, 213, RoundTripPoint::kReply}, {1000 + 31'536'000'000, 213, RoundTripPoint::kReply}},
        {{1500, -1, RoundTripPoint::kConnected}, {1500, -1, RoundTripPoint::kConnected}},
        {{2000, 32'767'000, RoundTripPoint::kReply}, {2000, 32'767'000, RoundTripPoint::kReply}},
        {{3000, INT32_MAX, RoundTripPoint::kReply}, {3000, RoundTripRecord::kLongestUs - 1, RoundTripPoint::kReply}},
        {{0, 5, RoundTripPoint::kSocketError}, {1000, 5, RoundTripPoint::kSocketError}},  // before the first: at it
    };
    RoundTripRecord r;
    for (const auto& c : cases) r.Add(c.in);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r[i].epochMs, cases[i].out.epochMs) << i;
        EXPECT_EQ(r[i].roundTripUs, cases[i].out.roundTripUs) << i;
        EXPECT_EQ(r[i].kind, cases[i].out.kind) << i;
    }
}

// ----------------------------------------------------------- line notes

TEST(LineNotes, WrittenOutAsTextAndCsv) {
    const LineNote rt{"14:05:09.123", "0.213", ""};
    const LineNote why{"14:05:10.000", "", "10061: Connection refused, \"again\""};
    EXPECT_EQ(lines::DecodeNote(lines::EncodeNote(why)).reason, why.reason);
    EXPECT_EQ(lines::DecodeNote(lines::EncodeNote(rt)).roundTrip, "0.213");
    EXPECT_EQ(lines::EncodeNote(LineNote{}), "") << "a line without a note costs nothing";
    EXPECT_EQ(lines::NoteText(rt), "14:05:09.123, round trip 0.213 ms");
    EXPECT_EQ(lines::TextFileLine("a\rb\n"), "a<CR>b<LF>");
    EXPECT_EQ(lines::CsvHeader(), "time,link,list,kind,line,round_trip_ms,reason\r\n");
    // The line as the list shows it; the note's time of day where its moment is unknown.
    EXPECT_EQ(lines::CsvRow("window", "Receive", "20/12/2026 14:05:09 ==>42.5\r\n", rt),
              "14:05:09.123,window,Receive,,20/12/2026 14:05:09 ==>42.5<CR><LF>,0.213,\r\n");
    EXPECT_EQ(lines::CsvRow("window", "WinsockError", "01:0:14:05:10", why),
              "14:05:10.000,window,WinsockError,,01:0:14:05:10,,\"10061: Connection refused, \"\"again\"\"\"\r\n");
    // A note with its moment keeps it, and its CSV time is that moment's, with the date and offset.
    LineNote at = rt;
    at.epochMs = 1'797'757'509'123;  // 2026-12-20T09:05:09.123Z
    EXPECT_EQ(lines::DecodeNote(lines::EncodeNote(at)).epochMs, at.epochMs);
    EXPECT_EQ(lines::DecodeNote(lines::EncodeNote(rt)).epochMs, -1);
    EXPECT_EQ(lines::DecodeNote(lines::EncodeNote(at)).reason, "");
    EXPECT_EQ(lines::CsvRow("", "Receive", "x", at), lines::IsoLocalTime(at.epochMs) + ",,Receive,,x,0.213,\r\n");
    EXPECT_EQ(lines::IsoTime(at.epochMs, 60), "2026-12-20T10:05:09.123+01:00");
}

// Bytes that are not printable ASCII show as <xNN> wherever a line is shown
// or written out; CR and LF keep their own marks, or stay as they are.
TEST(LineNotes, BytesThatAreNoTextAreMarked) {
    const struct {
        std::string line;
        const char* text;   // TextFileLine: the list, Save as text, the event lines
        const char* bytes;  // ShownBytes: CSV
    } cases[] = {
        {"42.5\r\n", "42.5<CR><LF>", "42.5\r\n"},
        {"\x02"
         "12\x03",
         "<x02>12<x03>", "<x02>12<x03>"},
        {std::string("\0\t\x1f \x7e\x7f", 6), "<x00><x09><x1F> ~<x7F>", "<x00><x09><x1F> ~<x7F>"},
        // A reply's bytes from 0x80 are characters of their number in the line's text.
        {"\xc2\x80\xc3\xbf", "<x80><xFF>", "<x80><xFF>"},
        {"caf\xc3\xa9", "caf<xE9>", "caf<xE9>"},
        // A byte that is no UTF-8 is marked as it is.
        {"\xe9\xff", "<xE9><xFF>", "<xE9><xFF>"},
        // A character beyond 0xFF comes from no device, and stays.
        {"20\xe5\xb9\xb4", "20\xe5\xb9\xb4", "20\xe5\xb9\xb4"},
        {"<x02>", "<x02>", "<x02>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lines::TextFileLine(c.line), c.text);
        EXPECT_EQ(lines::ShownBytes(c.line), c.bytes);
    }
    lines::CsvRecord row;
    row.line =
        "\x02"
        "1\x03\r\n";
    EXPECT_EQ(lines::CsvRow(row), ",,,,<x02>1<x03><CR><LF>,,\r\n");
}

TEST(RoundTripMs, MillisecondsWithTheirMicroseconds) {
    const struct {
        std::int64_t us;
        const char* text;
    } cases[] = {{0, "0.000"},    {1, "0.001"},       {999, "0.999"},
                 {1000, "1.000"}, {37'000, "37.000"}, {1'234'567, "1234.567"},
                 {-5, "0.000"}};
    for (const auto& c : cases) EXPECT_EQ(RoundTripMs(c.us), c.text) << c.us;
}
