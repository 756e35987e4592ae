// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "../e2e/DevSim.h"
#include "ProbeSupport.h"
#include "platform/headless/HeadlessControls.h"
#include "platform/qt/QtTcpClient.h"
#include "watch/Link.h"

using testsupport::Spin;
using testsupport::WaitUntil;
using namespace tolvane;

// The check's exit codes against the device simulator.
TEST(ProbeCheck, ExitCodesAgainstTheSimulator) {
    const struct {
        const char* name;
        QStringList devsim;  // empty: nothing listens
        QStringList check;
        int code;
        const char* status;
        const char* mentions = nullptr;  // also said in the status line
    } cases[] = {
        {"healthy", {"--answer", "fixed:60.5", "--crlf"}, {"--value-range", "57:63"}, 0, "TOLVANE OK - 5/5 replies"},
        {"refused", {}, {}, 2, "TOLVANE CRITICAL - no connection: 127.0.0.1:"},
        {"silent", {"--p-drop", "1"}, {"--count", "2"}, 2, "TOLVANE CRITICAL - 0/2 replies"},
        {"value out of range",
         {"--answer", "list:60,64"},
         {"--value-range", "57:63"},
         2,
         "TOLVANE CRITICAL - 5/5 replies"},
        {"no number", {"--answer", "fixed:ERR"}, {"--value-range", "57:63"}, 2, "TOLVANE CRITICAL - 5/5 replies"},
        {"warning", {}, {"-w", "@99:100"}, 1, "TOLVANE WARNING - 5/5 replies, availability 100.00 %"},
        // Expected replies: a mismatch is CRITICAL unless -M says otherwise.
        {"expect mismatch",
         {"--answer", "fixed:ERR 3"},
         {"--expect", "^OK"},
         2,
         "TOLVANE CRITICAL - 5/5 replies",
         "5 replies not as expected (first ERR 3)"},
        {"expect -M warn", {"--answer", "fixed:ERR 3"}, {"-e", "^OK", "-M", "warn"}, 1, "TOLVANE WARNING", "expected"},
        {"expect -M ok", {"--answer", "fixed:ERR 3"}, {"-e", "^OK", "-M", "ok"}, 0, "TOLVANE OK", "expected"},
        {"expect met", {"--answer", "fixed:OK 3"}, {"-e", "^OK"}, 0, "TOLVANE OK - 5/5 replies"},
        // The value by a pattern, against the range.
        {"pattern value in range",
         {"--answer", "fixed:60.5", "--template", "VAL=%s"},
         {"--value-pattern", "VAL=([0-9.]+)", "--value-range", "57:63"},
         0,
         "TOLVANE OK - 5/5 replies",
         "last value 60.5"},
        {"pattern value out of range",
         {"--answer", "fixed:64", "--template", "VAL=%s"},
         {"--value-pattern", "VAL=([0-9.]+)", "--value-range", "57:63"},
         2,
         "TOLVANE CRITICAL - 5/5 replies",
         "5 values outside 57 to 63 (first 64)"},
        {"pattern no match",
         {"--answer", "fixed:60.5"},
         {"--value-pattern", "VAL=([0-9.]+)", "--value-range", "57:63"},
         2,
         "TOLVANE CRITICAL - 5/5 replies",
         "5 replies with no number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DevSim> sim;
        quint16 port = testsupport::RefusingPort();
        if (!c.devsim.isEmpty() || QString(c.name) == "warning") {
            sim = std::make_unique<DevSim>(c.devsim);
            ASSERT_TRUE(sim->Started());
            port = sim->Port();
        }
        QStringList args = {"--check",   "--host", "127.0.0.1", "--port", QString::number(port), "--interval", "20",
                            "--timeout", "200",    "--count",   "5"};
        args << c.check;
        ProbeProcess probe(args);
        // The check bounds itself: a connect allowance and an interval and a
        // time-out per poll, well inside this.
        ASSERT_EQ(probe.Finish(15000), c.code) << probe.Out().toStdString();
        const QByteArray out = probe.Out();
        EXPECT_TRUE(out.startsWith(c.status)) << out.toStdString();
        if (c.mentions) { EXPECT_TRUE(out.contains(c.mentions)) << out.toStdString(); }
        EXPECT_EQ(out.count('\n'), 1) << "one status line";
        EXPECT_TRUE(out.contains("|availability=")) << out.toStdString();
    }
}

// The labels of a status line's performance data, in order.
static QStringList PerfLabels(const QByteArray& line) {
    QStringList labels;
    const int bar = line.indexOf('|');
    if (bar < 0) return labels;
    for (const QByteArray& figure : line.mid(bar + 1).trimmed().split(' '))
        labels << QString::fromUtf8(figure.left(figure.indexOf('=')));
    return labels;
}

// The check as the monitoring plugins' users write it, against the
// simulator: -H and -p, round-trip thresholds on a delaying device, ranges and
// their words, the check's own time-out, and the same performance data labels
// in every state.
TEST(ProbeCheck, PluginOptionsThresholdsAndPerfdataAgainstTheSimulator) {
    const QStringList labels = {"availability", "rtt_p50", "rtt_p99", "last_value"};
    const QStringList delaying = {"--p-delay", "1", "--delay-ms", "80"};
    const struct {
        const char* name;
        QStringList devsim;  // empty: nothing listens
        QStringList check;   // after --check -H 127.0.0.1 -p PORT
        int code;
        const char* status;  // the start of the line
        const char* holds;   // somewhere in the line
    } cases[] = {
        // Its polls do not wait the link's interval: ten of them end well within 3 s.
        {"healthy, short names",
         {"--answer", "fixed:60.5", "--crlf"},
         {"-t", "3"},
         0,
         "TOLVANE OK - 10/10 replies, availability 100.00 %, round trip p50 ",
         "|availability=100%;90:;50:;0;100 rtt_p50="},
        {"round trip under its thresholds",
         {"--answer", "fixed:60.5"},
         {"--rtt-warning", "2", "--rtt-critical", "4"},
         0,
         "TOLVANE OK - 10/10 replies",
         ";2;4;0;5 last_value=60.5"},
        {"round trip warns",
         delaying,
         {"--count", "3", "--rtt-warning", "0.02", "--rtt-critical", "5"},
         1,
         "TOLVANE WARNING - 3/3 replies, availability 100.00 %, round trip p50 ",
         "ms (p99 above 0.02 s), last value"},
        {"round trip critical",
         delaying,
         {"--count", "3", "--rtt-warning", "0.01", "--rtt-critical", "0.02"},
         2,
         "TOLVANE CRITICAL - 3/3 replies",
         "(p99 above 0.02 s)"},
        {"refused",
         {},
         {},
         2,
         "TOLVANE CRITICAL - no connection: 127.0.0.1:",
         ": connection refused|availability=0%;90:;50:;0;100 rtt_p50=U;;;0;5 rtt_p99=U;;;0;5 last_value=U"},
        {"a range whose start is its end",
         {"--answer", "fixed:10"},
         {"--value-range", "10:10"},
         0,
         "TOLVANE OK - 10/10 replies",
         "last_value=10;;10:10"},
        {"a value inside an @ range",
         {"--answer", "fixed:56"},
         {"--value-range", "@55:57"},
         2,
         "TOLVANE CRITICAL - 10/10 replies",
         ", last value 56, 10 values inside 55 to 57 (first 56)|"},
        {"availability inside an @ range",
         {},
         {"-w", "@99:100"},
         1,
         "TOLVANE WARNING - 10/10 replies, availability 100.00 % (inside 99 to 100 %), ",
         ""},
        {"replies with no number and no --value-range",
         {"--answer", "fixed:ERR"},
         {},
         0,
         "TOLVANE OK - 10/10 replies, availability 100.00 %, round trip p50 ",
         ", no value|"},
        {"the check's time-out",
         {"--p-drop", "1"},
         {"-t", "1"},
         2,
         "TOLVANE CRITICAL - 0/10 replies",
         "no round trip, no value, ended by the check's time-out of 1 s|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DevSim> sim;
        quint16 port = testsupport::RefusingPort();
        if (QString(c.name) != "refused") {
            sim = std::make_unique<DevSim>(c.devsim);
            ASSERT_TRUE(sim->Started());
            port = sim->Port();
        }
        QStringList args = {"--check", "-H", "127.0.0.1", "-p", QString::number(port)};
        args << c.check;
        ProbeProcess probe(args);
        ASSERT_EQ(probe.Finish(15000), c.code) << probe.Out().toStdString();
        const QByteArray out = probe.Out().trimmed();
        EXPECT_TRUE(out.startsWith(c.status)) << out.toStdString();
        EXPECT_TRUE(out.contains(c.holds)) << out.toStdString();
        EXPECT_EQ(PerfLabels(out), labels) << out.toStdString();
    }
}

// The status line as a plugin's runner reads it: the text up to the one bar,
// the performance data after it, numbers the graphers read, whatever the
// device answers or the command line holds; and an option that makes the
// check meaningless is a bad option, not a device's fault.
TEST(ProbeCheck, TheStatusLineKeepsThePluginFormWhateverComes) {
    const QStringList labels = {"availability", "rtt_p50", "rtt_p99", "last_value"};
    const struct {
        const char* name;
        QStringList devsim;  // empty: nothing listens
        QString host;
        QStringList check;  // after --check -H HOST -p PORT --count 3
        int code;
        const char* status;  // the start of the line
        const char* holds;   // somewhere in the line
    } cases[] = {
        {"a bar in a reply that is not as expected",
         {"--answer", "fixed:ERR|code=7"},
         "127.0.0.1",
         {"-e", "^OK"},
         2,
         "TOLVANE CRITICAL - 3/3 replies",
         "3 replies not as expected (first ERR<x7C>code=7)|availability=100%"},
        {"a bar in an option's value",
         {"--answer", "fixed:42"},
         "127.0.0.1",
         {"-w", "90|91"},
         3,
         "TOLVANE UNKNOWN - -w: \"90<x7C>91\" is not a range",
         ""},
        {"a value far beyond seven digits' reach",
         {"--answer", "fixed:1e20"},
         "127.0.0.1",
         {"--value-range", "0:"},
         0,
         "TOLVANE OK - 3/3 replies",
         " last_value=100000000000000000000;;0:"},
        {"a tiny value",
         {"--answer", "fixed:1e-07"},
         "127.0.0.1",
         {"--value-range", "0:"},
         0,
         "TOLVANE OK - 3/3 replies",
         " last_value=0.0000001;;0:"},
        {"an IPv6 device that refuses",
         {},
         "::1",
         {},
         2,
         "TOLVANE CRITICAL - no connection: [::1]:",
         ": connection refused|availability=0%"},
        {"an interval of 0, which makes no polls",
         {"--answer", "fixed:42"},
         "127.0.0.1",
         {"--interval", "0"},
         3,
         "TOLVANE UNKNOWN - --interval: 0 ",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<DevSim> sim;
        quint16 port = testsupport::RefusingPort();
        if (!c.devsim.isEmpty()) {
            sim = std::make_unique<DevSim>(c.devsim);
            ASSERT_TRUE(sim->Started());
            port = sim->Port();
        }
        QStringList args = {"--check", "-H", c.host, "-p", QString::number(port), "--count", "3", "-t", "5"};
        args << c.check;
        ProbeProcess probe(args);
        QElapsedTimer took;
        took.start();
        ASSERT_EQ(probe.Finish(15000), c.code) << probe.Out().toStdString();
        const QByteArray out = probe.Out().trimmed();
        EXPECT_TRUE(out.startsWith(c.status)) << out.toStdString();
        EXPECT_TRUE(out.contains(c.holds)) << out.toStdString();
        if (c.code == 3) {
            EXPECT_EQ(out.count('|'), 0) << "no performance data: " << out.toStdString();
            EXPECT_LT(took.elapsed(), 4000) << "a bad option ends the check before its time-out";
        } else {
            EXPECT_EQ(out.count('|'), 1) << out.toStdString();
            EXPECT_EQ(PerfLabels(out), labels) << out.toStdString();
            // Each figure's value: a number of digits, a point and a sign, then its unit; or U.
            const QRegularExpression figure(QStringLiteral("^[a-z0-9_]+=(U|-?[0-9.]+(%|s)?)(;[^; ]*){0,4}$"));
            for (const QByteArray& f : out.mid(out.indexOf('|') + 1).split(' '))
                EXPECT_TRUE(figure.match(QString::fromUtf8(f)).hasMatch()) << f.toStdString();
        }
    }
}

// Data with no request outstanding (the second piece of a split reply) is no
// reply: the check still makes every one of its polls.
TEST(ProbeCheck, DataWithNoRequestOutstandingIsNoReply) {
    DevSim sim({"--p-split", "1", "--split-gap-ms", "5"});
    ASSERT_TRUE(sim.Started());
    ProbeProcess probe({"--check", "-H", "127.0.0.1", "-p", QString::number(sim.Port()), "--count", "5"});
    ASSERT_EQ(probe.Finish(15000), 0) << probe.Out().toStdString();
    EXPECT_TRUE(probe.Out().startsWith("TOLVANE OK - 5/5 replies")) << probe.Out().toStdString();
    WaitUntil([&] { return sim.Count("request") >= 5; }, 3000);
    EXPECT_EQ(sim.Count("request"), 5) << "one request per poll, none left out";
}

// Two links from a file against two simulators: their event lines, a reread
// that adds and removes a link without touching the one that stays, a bad
// file that changes nothing, and a clean stop.
TEST(ProbeRun, TwoLinksReloadAndStop) {
    DevSim sim1({"--answer", "fixed:42.5", "--crlf"}), sim2({"--answer", "echo"});
    ASSERT_TRUE(sim1.Started());
    ASSERT_TRUE(sim2.Started());
    QTemporaryDir dir;
    auto link = [](const char* name, const DevSim& sim, int interval) {
        return QString(
                   "[[link]]\nname = \"%1\"\nhost = \"127.0.0.1\"\nport = %2\ninterval_ms = %3\ntimeout_ms = 2000\n")
            .arg(name)
            .arg(sim.Port())
            .arg(interval)
            .toUtf8();
    };
    const QString path = WriteFile(dir, "probe.toml", link("plc 1", sim1, 20) + link("b", sim2, 20));
    ProbeProcess probe({"--config", path});

    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"link=\"plc 1\" list=Receive"}) >= 3; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"link=b list=Receive"}) >= 3; }, 10000));
    EXPECT_EQ(probe.Lines({"link=\"plc 1\" list=Receive line=\"", "==>42.5<CR><LF>\" round_trip_ms="}),
              probe.Lines({"link=\"plc 1\" list=Receive"}));
    EXPECT_EQ(probe.Lines({"link=b list=ReconnectTimeOut line=\"00: Connected from port "}), 1);
    EXPECT_TRUE(probe.Out().startsWith("time=2")) << probe.Out().left(200).toStdString();

    // b goes, c comes; plc 1 stays as it is.
    WriteFile(dir, "probe.toml", link("plc 1", sim1, 20) + link("c", sim2, 20));
    probe.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"link=c list=Receive"}) >= 3; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().contains("link 'b' stopped"); }, 5000));
    const int bLines = probe.Lines({"link=b "});
    const int plcBefore = probe.Lines({"link=\"plc 1\" list=Receive"});
    Spin(300);
    EXPECT_EQ(probe.Lines({"link=b "}), bLines) << "a removed link writes nothing more";
    EXPECT_GT(probe.Lines({"link=\"plc 1\" list=Receive"}), plcBefore);

    // A file that cannot be read keeps the links running.
    WriteFile(dir, "probe.toml", "[[link]]\nport = 1\n");
    probe.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().contains("the links run on unchanged"); }, 5000));
    EXPECT_TRUE(probe.Err().contains("probe.toml:1: link 'link1': host: missing"));
    const int cBefore = probe.Lines({"link=c list=Receive"});
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"link=c list=Receive"}) > cBefore + 2; }, 5000));

    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Finish(5000), 0) << probe.Err().toStdString();
    EXPECT_TRUE(probe.Out().endsWith('\n')) << "whole lines only";
    EXPECT_EQ(probe.Lines({"link=\"plc 1\" list=ReconnectTimeOut line=\"00: Connected"}), 1)
        << "the link that stayed was never reconnected";
    EXPECT_EQ(sim1.Stop()["connections"].toInt(), 1);
    EXPECT_EQ(sim2.Stop()["connections"].toInt(), 2) << "b, then c";
}

// A changed link starts anew; --quiet writes only the anomalies.
TEST(ProbeRun, AChangedLinkStartsAnewAndQuietKeepsToAnomalies) {
    DevSim sim({"--answer", "echo", "--p-drop", "0.3", "--seed", "5"});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir;
    auto file = [&](int timeout) {
        return QString("[[link]]\nname = \"d\"\nhost = \"127.0.0.1\"\nport = %1\ninterval_ms = 20\ntimeout_ms = %2\n")
            .arg(sim.Port())
            .arg(timeout)
            .toUtf8();
    };
    const QString path = WriteFile(dir, "probe.toml", file(100));
    ProbeProcess probe({"--config", path, "--quiet"});
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"link=d list=ReceiveTimeOut"}) >= 1; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().contains("link 'd' started"); }, 5000));
    WriteFile(dir, "probe.toml", file(150));
    probe.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().count("link 'd' started") == 2; }, 5000));
    EXPECT_TRUE(probe.Err().contains("link 'd' stopped"));
    probe.Signal(SIGINT);
    EXPECT_EQ(probe.Finish(5000), 0);
    EXPECT_EQ(probe.Lines({"list=Receive "}), 0) << "quiet: no replies";
    EXPECT_GE(probe.Lines({"list=ReceiveTimeOut"}), 1);
}

// SIGTERM while lines come fast: every line the links wrote goes out on
// stdout and into the recording before the probe ends, the same lines in
// both, and each run is ended.
TEST(ProbeRun, AtSigtermEveryLineIsWrittenOutAndRecorded) {
    DevSim sim({"--answer", "echo"});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir;
    QByteArray config;
    for (int i = 0; i < 4; ++i)
        config += QString("[[link]]\nname = \"l%1\"\nhost = \"127.0.0.1\"\nport = %2\ninterval_ms = 1\n")
                      .arg(i)
                      .arg(sim.Port())
                      .toUtf8();
    const QString record = dir.filePath("probe.tolvane");
    ProbeProcess probe({"--config", WriteFile(dir, "probe.toml", config), "--record", record});
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"list=Receive"}) >= 400; }, 10000)) << probe.Err().toStdString();
    probe.Signal(SIGTERM);
    ASSERT_EQ(probe.Finish(10000), 0) << probe.Err().toStdString();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(record.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    const auto number = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        long long n = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    };
    EXPECT_EQ(number("SELECT count(*) FROM lines WHERE continuation = 0"), probe.Lines({"list="}))
        << "as many event lines as lines recorded";
    EXPECT_EQ(number("SELECT count(*) FROM lines WHERE list = 'Receive' AND continuation = 0"),
              probe.Lines({"list=Receive"}));
    EXPECT_EQ(number("SELECT count(*) FROM runs WHERE ended_ms IS NOT NULL"), 4);
    sqlite3_close(db);
}

// A link in this process: lstReceive never holds more than the window's rule
// lets it (it empties itself past 100 lines; the probe keeps fewer still).
TEST(ProbeLink, TheReplyListEmptiesItselfPast100Lines) {
    DevSim sim({"--answer", "echo"});
    ASSERT_TRUE(sim.Started());
    LinkOptions o;
    TakeLinkOption(o, "--host", "127.0.0.1");
    TakeLinkOption(o, "--port", std::to_string(sim.Port()));
    TakeLinkOption(o, "--interval", "1");
    watch::Link link("l", o);
    link.Start();
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("request") >= 130; }, 15000));
    link.Stop();
    EXPECT_LE(link.Controls().lstReceive.ListCount(), 101);
    EXPECT_GE(link.Logic().Statistics().Text().size(), 1u);
    EXPECT_EQ(link.Controls().chkConnect.Value(), 0);
    EXPECT_EQ(link.Client().State(), sckClosed);
}

// The headless check box runs its handler inside the assignment, also while
// disabled, and hands the handler's error back to the assignment.
TEST(ProbeLink, HeadlessCheckBoxRunsItsHandlerInsideTheAssignment) {
    headless::CheckBox box;
    int runs = 0, seen = -1;
    box.OnClick({"box_Click", [&] {
                     ++runs;
                     seen = box.Value();
                     if (box.Value() == 0) throw RuntimeError("boom");
                 }});
    box.Enabled(false);
    box.Value(1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, 1);
    box.Value(1);
    EXPECT_EQ(runs, 1) << "the same value runs nothing";
    box.Click();
    EXPECT_EQ(runs, 1) << "a disabled box ignores the operator";
    try {
        box.Value(0);
        ADD_FAILURE() << "the error left the assignment";
    } catch (const RuntimeError& e) { EXPECT_EQ(e.Handler(), "box_Click"); }
    EXPECT_THROW(box.Value(2), RuntimeError);
}

// A reader of the event lines that goes away ends the writing, not the probe.
TEST(ProbeRun, AClosedStdoutDoesNotEndTheProbe) {
    DevSim sim({"--answer", "echo"});
    ASSERT_TRUE(sim.Started());
    QProcess probe, head;
    probe.setStandardOutputProcess(&head);
    testsupport::EndsWithTheTest(head);
    head.start("head", {"-n", "1"});
    testsupport::EndsWithTheTest(probe);
    probe.start(QStringLiteral(TOLVANE_PROBE_PATH),
                {"--host", "127.0.0.1", "--port", QString::number(sim.Port()), "--interval", "5"});
    ASSERT_TRUE(head.waitForFinished(10000));
    EXPECT_TRUE(head.readAllStandardOutput().startsWith("time="));
    const int requests = sim.Count("request");
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("request") > requests + 20; }, 10000)) << "polling goes on";
    EXPECT_EQ(probe.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
    ASSERT_TRUE(probe.waitForFinished(5000));
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0);
}

// A stdout that cannot be written (a full disk, a reader gone) ends no link,
// and stderr says so once, with the cause: the event lines are not lost
// unsaid.
TEST(ProbeRun, AStdoutThatCannotBeWrittenIsSaidOnce) {
    const struct {
        const char* name;
        const char* cause;
    } cases[] = {
        {"a full disk", "No space left on device"},
        {"a reader gone", "Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevSim sim({"--answer", "echo"});
        ASSERT_TRUE(sim.Started());
        QProcess probe, head;
        if (QString(c.name) == "a full disk") {
            probe.setStandardOutputFile(QStringLiteral("/dev/full"));
        } else {
            probe.setStandardOutputProcess(&head);
            testsupport::EndsWithTheTest(head);
            head.start("head", {"-n", "1"});
        }
        testsupport::EndsWithTheTest(probe);
        probe.start(QStringLiteral(TOLVANE_PROBE_PATH),
                    {"--host", "127.0.0.1", "--port", QString::number(sim.Port()), "--interval", "5"});
        QByteArray err;
        const QByteArray told = QByteArray("tolvane-probe: event lines: stdout cannot be written (") + c.cause + ")";
        ASSERT_TRUE(WaitUntil(
            [&] {
                err += probe.readAllStandardError();
                return err.contains(told);
            },
            10000))
            << err.toStdString();
        const int requests = sim.Count("request");
        ASSERT_TRUE(WaitUntil([&] { return sim.Count("request") > requests + 20; }, 10000)) << "polling goes on";
        ::kill(static_cast<pid_t>(probe.processId()), SIGTERM);
        ASSERT_TRUE(probe.waitForFinished(5000));
        EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(probe.exitCode(), 0);
        err += probe.readAllStandardError();
        EXPECT_EQ(err.count(told), 1) << err.toStdString();
    }
}
