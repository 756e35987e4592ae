// SPDX-License-Identifier: Apache-2.0
#include <fstream>
#include <tuple>

#include "../SimForm.h"
#include "RecordTestSupport.h"
#include "base/RuntimeError.h"
#include "record/RunReplay.h"

using namespace tolvane;
using namespace tolvane::record;
using namespace tolvane::record::testing;

namespace {

// A monitor on the simulated platform, recorded as a run of the file from
// its first event.
struct RecordedRun {
    // The recorder is built before the body runs, with a clock that reads the form's time. Time
    // then moves by laterMs before the link is made, so two runs in one file can start at
    // different moments. On return the first request is waiting for its reply, which is where
    // Cycle takes over.
    RecordedRun(const std::string& path, const std::string& link, std::int64_t laterMs)
        : recorder(path, 1024, "1", Options()) {
        f.platform.AdvanceMs(laterMs);
        f.txtIP.Text("127.0.0.1");
        f.Load();
        observer = recorder.Link(link);
        f.form.AddObserver(observer);
        f.chkConnect.Click();
        f.Winsock1.RaiseConnect();
        f.platform.AdvanceMs(f.tmrSendData.Interval());  // the first request goes
    }
    RecorderOptions Options() {
        RecorderOptions o;
        // The clock keeps a pointer to this object, so a RecordedRun has to stay where it was
        // built.
        o.clock = [this] { return f.Clock.EpochMs(); };
        return o;
    }
    // A reply tripMs after the request, and the next request at the next tick.
    void Cycle(int tripMs) {
        // tripMs has to be less than the sending interval. The two advances add up to exactly one
        // interval, so that each cycle ends as it began, with a request just sent.
        f.platform.AdvanceMs(tripMs);
        f.Winsock1.RaiseDataArrival("0.5\r\n");
        f.platform.AdvanceMs(f.tmrSendData.Interval() - tripMs);
    }
    // The attempt that a failure started connects a little later.
    void Reconnect() {
        f.platform.AdvanceMs(2);
        f.Winsock1.RaiseConnect();
        // A full interval after the connection the next request has gone, so Cycle can follow
        // directly.
        f.platform.AdvanceMs(f.tmrSendData.Interval());
    }
    void Stop() {
        // The form stops reporting first, so that nothing reaches a link that has ended; only then
        // are the run and the file closed. No time passes here.
        f.form.RemoveObserver(observer);
        recorder.EndLink(observer);
        recorder.Close();
    }

    // Must stay above the recorder: members are built in this order and destroyed in reverse, and
    // the recorder's clock uses the form.
    sim::SimForm f;
    Recorder recorder;
    IMonitorObserver* observer = nullptr;
};

using Point = std::tuple<std::int64_t, std::int32_t, int>;

// Turns the record into tuples, which compare with == and which the test framework can print when
// they differ.
std::vector<Point> Points(const RoundTripRecord& record) {
    std::vector<Point> points;
    for (std::size_t i = 0; i < record.Size(); ++i)
        points.emplace_back(record[i].epochMs, record[i].roundTripUs, record[i].kind);
    return points;
}

// The round trips are compared by count, extremes and median. Exact equality is right here, as the
// replay has to put the same values in as the monitor did.
void ExpectSameFigures(const RunFigures& replayed, const RunFigures& live, const char* which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(replayed.requests, live.requests);
    EXPECT_EQ(replayed.replies, live.replies);
    EXPECT_EQ(replayed.timeOuts, live.timeOuts);
    EXPECT_EQ(replayed.socketErrors, live.socketErrors);
    EXPECT_EQ(replayed.closes, live.closes);
    EXPECT_EQ(replayed.connections, live.connections);
    EXPECT_EQ(replayed.roundTrips.Count(), live.roundTrips.Count());
    EXPECT_EQ(replayed.roundTrips.Min(), live.roundTrips.Min());
    EXPECT_EQ(replayed.roundTrips.Max(), live.roundTrips.Max());
    EXPECT_EQ(replayed.roundTrips.Quantile(0.5), live.roundTrips.Quantile(0.5));
}

void ExpectSameRun(const RunStatistics& replayed, const RunStatistics& live) {
    ExpectSameFigures(replayed.sinceOpen, live.sinceOpen, "since the window opened");
    ExpectSameFigures(replayed.sinceTick, live.sinceTick, "since Connect was ticked");
    EXPECT_EQ(Points(replayed.record), Points(live.record));
}

}  // namespace

TEST(RunReplay, RebuildsEachRunsFiguresAndRecordAsTheMonitorKeptThem) {
    TempDir dir;
    const std::string path = dir / "runs.tolvane";
    RunStatistics first, second;
    std::int64_t began = 0, ended = 0;
    {
        RecordedRun run(path, "window", 0);
        // The constructor let one interval pass after the link was made, so the run began that
        // much before the present time.
        began = run.f.Clock.EpochMs() - run.f.tmrSendData.Interval();
        // Round trips from 1 to 9 ms in turn, so that minimum, median and maximum differ and a
        // mix-up between them shows.
        for (int i = 0; i < 40; ++i) run.Cycle(1 + i % 9);
        // The device replies and closes in the same millisecond: the reply
        // belongs to the connection that closed.
        run.f.platform.AdvanceMs(4);
        run.f.Winsock1.RaiseDataArrival("0.5\r\n");
        // No time passes after the reply, so the two events have equal times and only their order
        // in the recording tells which came first.
        run.f.Winsock1.RaiseClose();
        run.Reconnect();
        for (int i = 0; i < 5; ++i) run.Cycle(2);
        run.f.platform.AdvanceMs(run.f.tmrReceiveTimeOut.Interval());  // no reply: a receive time-out
        run.Reconnect();
        // A second reply to one request has no round trip.
        run.f.platform.AdvanceMs(3);
        run.f.Winsock1.RaiseDataArrival("0.5\r\n");
        run.f.Winsock1.RaiseDataArrival("0.5\r\n");
        // The 3 ms already spent are taken off, so the next request goes on time and Cycle can go
        // on.
        run.f.platform.AdvanceMs(run.f.tmrSendData.Interval() - 3);
        run.Cycle(7);
        run.f.Winsock1.RaiseError();  // refused
        run.Reconnect();
        run.Cycle(5);
        // Stop does not move the clock, so this is also the end that the file should hold.
        ended = run.f.Clock.EpochMs();
        run.Stop();
        first = run.f.form.Statistics();
    }
    {
        // A second run added to the same file, an hour later on the simulated clock. Replaying
        // either run must not take in events of the other.
        RecordedRun run(path, "east", 3'600'000);
        for (int i = 0; i < 3; ++i) run.Cycle(11);
        run.Stop();
        second = run.f.form.Statistics();
    }
    // These check that the scenario did what it was meant to, before the replay is compared with
    // it. The 4 connections are the first one and those after the close, the time-out and the
    // error.
    ASSERT_EQ(first.sinceOpen.timeOuts, 1);
    ASSERT_EQ(first.sinceOpen.socketErrors, 1);
    ASSERT_EQ(first.sinceOpen.closes, 1);
    ASSERT_EQ(first.sinceOpen.connections, 4);
    ASSERT_EQ(first.sinceOpen.replies, first.sinceOpen.roundTrips.Count() + 1) << "one reply without a round trip";

    const std::vector<RunInfo> runs = ListRuns(path);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].id, 1);
    EXPECT_EQ(runs[0].link, "window");
    EXPECT_EQ(runs[0].beganMs, began);
    EXPECT_EQ(runs[0].endedMs, ended);
    EXPECT_EQ(runs[0].lastEventMs, std::nullopt) << "only a run with no end needs its last event";
    EXPECT_EQ(runs[1].link, "east");
    EXPECT_EQ(runs[1].beganMs, began + 3'600'000);

    {
        SCOPED_TRACE("run 1");
        ExpectSameRun(ReplayRun(path, runs[0].id), first);
    }
    {
        SCOPED_TRACE("run 2");
        ExpectSameRun(ReplayRun(path, runs[1].id), second);
    }
}

// The operator's ticks of Connect are recorded, and the replayed run counts
// its figures since Connect was ticked from the latest of them, as the
// monitor did; a reconnect is no tick.
TEST(RunReplay, CountsTheFiguresSinceConnectWasTickedFromTheOperatorsLatestTick) {
    TempDir dir;
    const std::string path = dir / "ticks.tolvane";
    RunStatistics live;
    {
        // The constructor's click on Connect is the first of the two ticks counted below.
        RecordedRun run(path, "window", 0);
        for (int i = 0; i < 6; ++i) run.Cycle(2 + i);
        run.f.Winsock1.RaiseClose();  // the device closes: a reconnect, not a tick
        run.Reconnect();
        for (int i = 0; i < 3; ++i) run.Cycle(4);
        run.f.chkConnect.Click();  // unticked by the operator
        run.f.platform.AdvanceMs(1000);
        run.f.chkConnect.Click();  // and ticked again
        run.f.Winsock1.RaiseConnect();
        run.f.platform.AdvanceMs(run.f.tmrSendData.Interval());
        for (int i = 0; i < 4; ++i) run.Cycle(9);
        run.Stop();
        live = run.f.form.Statistics();
    }
    // Only the 4 cycles after the second tick count here, while the figures since the window
    // opened hold 6 + 3 + 4 replies.
    ASSERT_EQ(live.sinceTick.replies, 4);
    ASSERT_GT(live.sinceOpen.replies, live.sinceTick.replies);
    Db db(path);
    // The click that unticks Connect is not recorded under this kind, or the count would be 3.
    EXPECT_EQ(db.Int("SELECT count(*) FROM events WHERE kind = 'ticked'"), 2)
        << "the operator's two ticks, no reconnect";
    const RunStatistics replayed = ReplayRun(path, 1);
    ExpectSameFigures(replayed.sinceOpen, live.sinceOpen, "since the window opened");
    ExpectSameFigures(replayed.sinceTick, live.sinceTick, "since Connect was ticked");
}

TEST(RunReplay, ListsARunCutShortWithItsLastEvent) {
    TempDir dir;
    const std::string path = dir / "cut.tolvane";
    RecordedRun run(path, "window", 0);
    run.Cycle(3);
    // The cycle ended one interval after its request, and the reply came 3 ms after that request.
    const std::int64_t replied = run.f.Clock.EpochMs() - run.f.tmrSendData.Interval() + 3;
    // Puts the events so far in the file, where ListRuns can read them while the recorder still
    // has it open.
    ASSERT_TRUE(run.recorder.Flush());
    const std::vector<RunInfo> runs = ListRuns(path);  // while the run goes on
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].endedMs, std::nullopt);
    // At least, not equal: the request that ends the cycle comes after the reply and may be the
    // last event.
    EXPECT_GE(runs[0].lastEventMs.value_or(0), replied);
    EXPECT_EQ(ReplayRun(path, 1).sinceOpen.replies, 1);
    run.Stop();
}

TEST(RunReplay, RaisesAnErrorThatSaysWhatIsWrongWithTheFile) {
    TempDir dir;
    const std::string recording = dir / "one.tolvane";
    {
        RecordedRun run(recording, "window", 0);
        run.Stop();
    }
    const std::string text = dir / "notes.txt";
    std::ofstream(text) << "not a database, just some words that run on for a while and then some more\n";
    const std::string other = dir / "other.db";
    // This database sets no application id, which SQLite then reads as 0, and it still has to be
    // named as another application's.
    MakeDatabase(other, "CREATE TABLE t(x);");
    const std::string newer = dir / "newer.tolvane";
    // One above the program's own schema, so the case stays valid when the schema number goes up.
    MakeDatabase(newer, "PRAGMA application_id = " + std::to_string(kApplicationId) + "; PRAGMA user_version = " +
                            std::to_string(kSchemaVersion + 1) + "; CREATE TABLE runs(id);");

    const struct {
        std::string path;
        // Run 1 marks the files that cannot be read at all. The last case is a good recording
        // asked for a run that it does not hold.
        std::int64_t run;
        std::string description;
    } cases[] = {
        {dir / "missing.tolvane", 1, "there is no file " + dir / "missing.tolvane"},
        {text, 1, text + " is not a recording"},
        {other, 1, other + " is not a recording (another application's database)"},
        {newer, 1,
         newer + " has schema " + std::to_string(kSchemaVersion + 1) + ", newer than this program's " +
             std::to_string(kSchemaVersion)},
        {recording, 2, recording + " holds no run 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            ReplayRun(c.path, c.run);
            // Reached only when ReplayRun returns without raising an error, which would otherwise
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) { EXPECT_EQ(e.Description(), c.description); }
        // ListRuns takes no run number, so for the good recording it has nothing to refuse. The
        // other files must give the same message from both functions.
        if (c.run == 1) {
            try {
                ListRuns(c.path);
                ADD_FAILURE() << "no error from ListRuns";
            } catch (const RuntimeError& e) { EXPECT_EQ(e.Description(), c.description); }
        }
    }
}
