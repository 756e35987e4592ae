// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>

#include "../e2e/DevSim.h"
#include "../metrics/HttpGet.h"
#include "ProbeSupport.h"
#include "Version.h"
#include "check/Check.h"
#include "events/EventLines.h"
#include "probe/Config.h"

using testsupport::WaitUntil;
using namespace tolvane;
using namespace tolvane::probe;
using namespace tolvane::check;
using namespace tolvane::events;
using testsupport::WaitUntil;

// Each bad configuration names the file, the line and the key, and the
// probe exits 2 before any link starts.
TEST(ProbeConfig, BadFilesNameFileLineAndKeyAndExit2) {
    // The message is what stderr must begin with after "tolvane-probe: ", so an entry may stop
    // early, as the two with only "probe.toml:4: " and "probe.toml:2: " do. Lines count from 1,
    // blank ones too: in the second case port = 70000 is the seventh line. A key that is missing
    // has no line of its own, so its error takes the line of the link's [[link]] header.
    const struct {
        const char* toml;
        const char* message;
    } cases[] = {
        {"[[link]]\nname = \"plc1\"\nport = 10001\n",
         "probe.toml:1: link 'plc1': host: missing: every link needs the device's address"},
        {"[[link]]\nhost = \"127.0.0.1\"\n\n[[link]]\nname = \"plc2\"\nhost = \"127.0.0.1\"\nport = 70000\n",
         "probe.toml:7: link 'plc2': port: 70000 is not a port: a number from 1 to 65535"},
        {"[[link]]\nhost = \"127.0.0.1\"\nprot = 1\n",
         "probe.toml:3: link 'link1': prot: no such key; a link has name, host, port, request, request_hex, line_end, "
         "interval_ms, timeout_ms, target, tolerance, value_pattern, expect and reply_end"},
        {"[[link]]\nhost = \"127.0.0.1\"\nvalue_pattern = \"(\"\n",
         "probe.toml:3: link 'link1': value_pattern: \"(\" is not a pattern: missing closing parenthesis (at 1)"},
        {"[[link]]\nhost = \"127.0.0.1\"\nexpect = 1\n",
         "probe.toml:3: link 'link1': expect: 1 is a whole number, not text"},
        {"[[link]]\nhost = \"127.0.0.1\"\nreply_end = \"3\"\n",
         "probe.toml:3: link 'link1': reply_end: \"3\" is not hex: two hex digits a byte, as in 03 or 0D0A"},
        {"[[link]]\nhost = \"127.0.0.1\"\nrequest = \"19256\"\nrequest_hex = \"0231\"\n",
         "probe.toml:4: link 'link1': request_hex: request gives the request already: give one of the two"},
        {"[[link]]\nhost = \"127.0.0.1\"\nport = \"10000\"\n",
         "probe.toml:3: link 'link1': port: \"10000\" is text, not a whole number"},
        {"[[link]]\nhost = \"127.0.0.1\"\ninterval_ms = 2.5\n",
         "probe.toml:3: link 'link1': interval_ms: 2.5 is a number with a point, not a whole number"},
        {"[[link]]\nhost = \"127.0.0.1\"\ntimeout_ms = 40000\n",
         "probe.toml:3: link 'link1': timeout_ms: 40000 is not a number of ms from 0 to 32767"},
        {"[[link]]\nhost = \"127.0.0.1\"\nline_end = \"CRLF\"\n",
         "probe.toml:3: link 'link1': line_end: \"CRLF\" is not one of cr, lf, crlf and none"},
        {"[[link]]\nname = \"a\"\nhost = \"127.0.0.1\"\n[[link]]\nname = \"a\"\nhost = \"127.0.0.2\"\n",
         "probe.toml:4: link 'a': name: \"a\" is the name of the link on line 1 too"},
        {"[[link]]\nhost = \"127.0.0.1\"\n[[link]]\nname = \"link1\"\nhost = \"127.0.0.1\"\n",
         "probe.toml:3: link 'link1': name: \"link1\" is the name of the link on line 1 too"},
        {"[[link]]\nhost = \"127.0.0.1\"\ntarget = 60\n",
         "probe.toml:3: link 'link1': target: the value test needs a tolerance too"},
        {"[[link]]\nhost = \"127.0.0.1\"\n\ntolerance = 2\n",
         "probe.toml:4: link 'link1': tolerance: the value test needs a target too"},
        {"[[link]]\nhost = \"127.0.0.1\"\ntolerance = true\ntarget = 1\n",
         "probe.toml:3: link 'link1': tolerance: true is true or false, not a number"},
        {"[[link]]\nhost = \"\"\n", "probe.toml:2: link 'link1': host: the address is empty"},
        {"metrics = \"localhost:9464\"\n[[link]]\nhost = \"127.0.0.1\"\n",
         "probe.toml:1: metrics: \"localhost:9464\" is not an address and port: ADDR:PORT, as in 127.0.0.1:9464 or "
         "[::1]:9464"},
        {"record = 1\n[[link]]\nhost = \"127.0.0.1\"\n", "probe.toml:1: record: 1 is a whole number, not text"},
        {"metrics_detail = 1\n[[link]]\nhost = \"127.0.0.1\"\n",
         "probe.toml:1: metrics_detail: 1 is a whole number, not true or false"},
        {"record = \"nodir/r.tolvane\"\n[[link]]\nhost = \"127.0.0.1\"\n",
         "probe.toml:1: record: the folder of \"nodir/r.tolvane\" does not exist (\"nodir\")"},
        {"recording = \"x\"\n[[link]]\nhost = \"127.0.0.1\"\n",
         "probe.toml:1: recording: no such key; the file has metrics, metrics_detail, record, record_limit_mb, "
         "include and [[link]] tables"},
        {"[link]\nhost = \"127.0.0.1\"\n",
         "probe.toml:1: link: a table is not a list of links: write one [[link]] table per link"},
        {"metrics = \"127.0.0.1:9464\"\n", "probe.toml:1: no [[link]] table: there is nothing to watch"},
        {"[[link]]\nhost = \"127.0.0.1\"\nport = 1\nport = 2\n", "probe.toml:4: "},
        {"[[link]]\nhost = 127.0.0.1\n", "probe.toml:2: "},
        // Valid, but the link cannot be set up: an interval that leaves the
        // default time-out no room. Named by its table's line.
        {"[[link]]\nhost = \"127.0.0.1\"\n\n[[link]]\nname = \"slow\"\nhost = \"127.0.0.1\"\ninterval_ms = 32000\n",
         "probe.toml:4: link 'slow': New Time Interval (ms): 32000 leaves the time-out no room"},
        // Every error, in the order of the lines.
        {"[[link]]\nhost = \"a\"\n[[link]]\nline_end = 1\nport = 0\n",
         "probe.toml:3: link 'link2': host: missing: every link needs the device's address\n"
         "tolvane-probe: probe.toml:4: link 'link2': line_end: 1 is a whole number, not text\n"
         "tolvane-probe: probe.toml:5: link 'link2': port: 0 is not a port: a number from 1 to 65535\n"},
    };
    // One folder serves every case: WriteFile truncates, so each round replaces the configuration
    // of the round before.
    QTemporaryDir dir;
    for (const auto& c : cases) {
        WriteFile(dir, "probe.toml", c.toml);
        // The probe runs in the folder and gets the bare file name, since the messages repeat the
        // path as it was given. An absolute path would put the temporary folder's name in front of
        // "probe.toml" and no message would match.
        ProbeProcess probe({"--config", "probe.toml"}, dir.path());
        // Finish gives -1 for a probe that still runs after 10 s or that crashed, so 2 can only be
        // a regular exit. It also collects the last output, which the checks below read.
        ASSERT_EQ(probe.Finish(10000), 2) << c.toml;
        const QString err = QString::fromUtf8(probe.Err());
        // Only the first error gets the program's name added here. The case with three errors
        // therefore spells the prefix out in front of its second and third line, which also pins
        // their order.
        EXPECT_TRUE(err.startsWith(QString("tolvane-probe: ") + c.message)) << c.toml << "\n" << err.toStdString();
        // A link that starts is told on stderr with the word "started", which other tests here
        // wait for, so its absence shows that the whole file was checked first.
        EXPECT_FALSE(err.contains("started")) << "no link starts";
        EXPECT_TRUE(probe.Out().isEmpty());
    }
}

// A configuration that cannot be read says why, whatever it is, and the
// probe neither waits on it nor reads more of it than a configuration may be.
TEST(ProbeConfig, WhatCannotBeReadSaysWhy) {
    QTemporaryDir dir;
    // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would
    // hang. The probe has to look at the type of the file before it opens it for good.
    ASSERT_EQ(::mkfifo(dir.filePath("fifo.toml").toUtf8().constData(), 0600), 0);
    QDir(dir.path()).mkpath("empty");
    // A folder whose name ends in .toml matches the pattern for configuration files. Next to it
    // stands a valid a.toml, so the case "d" shows that one unreadable entry fails the whole
    // folder instead of being skipped. The call also makes "d", which WriteFile needs to exist.
    QDir(dir.path()).mkpath("d/sub.toml");
    WriteFile(dir, "d/a.toml", "[[link]]\nhost = \"127.0.0.1\"\n");
    {
        QFile big(dir.filePath("big.toml"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // The size is set without writing any content, one byte over the limit: 16 * 1024 * 1024 +
        // 1 = 16777217 bytes. With one decimal that still reads 16.0 MiB, which is why the
        // expected message gives the same figure twice. The block around it closes the file before
        // a probe reads it.
        ASSERT_TRUE(big.resize(16 * 1024 * 1024 + 1));
    }
    // The entries fail at different steps. A device, a FIFO and a folder are told by their type,
    // and the big file by its size. /proc/self/mem passes as a regular file, and only reading it
    // fails, because nothing is mapped at address 0, so errors of the read itself must be reported
    // too.
    const struct {
        const char* config;
        const char* message;
    } cases[] = {
        {"/dev/zero", "/dev/zero: cannot be read: it is a character device, not a regular file"},
        {"fifo.toml", "fifo.toml: cannot be read: it is a named pipe (FIFO), not a regular file"},
        {"empty", "empty: holds no *.toml file: there is nothing to watch"},
        {"d", "d/sub.toml: cannot be read: it is a folder, not a regular file"},
        {"/proc/self/mem", "/proc/self/mem: cannot be read: Input/output error"},
        {"big.toml", "big.toml: cannot be read: it is 16.0 MiB; a configuration file is at most 16.0 MiB"},
        {"nowhere.toml", "nowhere.toml: cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        ProbeProcess probe({"--validate", "--config", c.config}, dir.path());
        // A probe that hangs on one of these paths shows up as -1 after 10 s, and ProbeProcess
        // kills it when the assertion leaves the test.
        ASSERT_EQ(probe.Finish(10000), 2) << c.config << ": the probe waited on it";
        // The whole of stderr is compared, not only its start: one message, one line end and
        // nothing after it.
        EXPECT_EQ(QString::fromUtf8(probe.Err()), QString("tolvane-probe: ") + c.message + "\n") << c.config;
    }
}

// A folder of *.toml files, read in the order of their names, or a file that
// includes one: one namespace of link names, checked as one configuration.
TEST(ProbeConfig, AFolderOrAnIncludeIsOneConfiguration) {
    QTemporaryDir dir;
    QDir(dir.path()).mkpath("conf.d");
    // The second file by name is written first, so the order in which the files were made cannot
    // pass for the order of their names.
    WriteFile(dir, "conf.d/20-b.toml", "[[link]]\nname = \"b\"\nhost = \"127.0.0.1\"\nport = 10002\n");
    WriteFile(dir, "conf.d/10-a.toml", "record = \"r.tolvane\"\n[[link]]\nname = \"a\"\nhost = \"127.0.0.1\"\n");
    // This file and notes.txt hold text that is no TOML. Reading either would end in an error, so
    // the test passes only when names that do not end in .toml are left out.
    WriteFile(dir, "conf.d/.10-a.toml.swp", "not toml");
    WriteFile(dir, "conf.d/notes.txt", "not toml");
    // The included folder is given by a relative path. The test reads main.toml by its absolute
    // path, so "conf.d" has to be resolved from the folder of the including file and not from the
    // working directory.
    WriteFile(dir, "main.toml", "include = \"conf.d\"\n[[link]]\nname = \"m\"\nhost = \"127.0.0.1\"\nport = 10003\n");
    for (const char* path : {"conf.d", "main.toml"}) {
        SCOPED_TRACE(path);
        ProbeConfig config;
        ReadConfigFile(dir.filePath(path).toStdString(), config);
        std::vector<std::string> names;
        for (const LinkConfig& l : config.links) names.push_back(l.name);
        // The links of the including file come first and those of the folder after them, in the
        // order of the file names: m, then a from 10-a.toml, then b from 20-b.toml.
        const std::vector<std::string> expected = std::string(path) == "conf.d"
                                                      ? std::vector<std::string>{"a", "b"}
                                                      : std::vector<std::string>{"m", "a", "b"};
        EXPECT_EQ(names, expected);
        EXPECT_EQ(config.record, "r.tolvane");
        // Each link keeps the path of the file it was read from, not of the file that was asked
        // for. The last link is b in both rounds, so one expectation fits both.
        EXPECT_EQ(config.links.back().file, dir.filePath("conf.d/20-b.toml").toStdString());
    }
    const struct {
        const char* file;
        const char* content;
        const char* message;  // from the folder's files
    } cases[] = {
        {"30-c.toml", "[[link]]\nname = \"a\"\nhost = \"127.0.0.2\"\n",
         "conf.d/30-c.toml:1: link 'a': name: \"a\" is the name of the link at conf.d/10-a.toml:2 too"},
        {"30-c.toml", "record = \"s.tolvane\"\n",
         "conf.d/30-c.toml:1: record: given in conf.d/10-a.toml:1 too: give it once"},
        {"30-c.toml", "include = \"x\"\n",
         "conf.d/30-c.toml:1: include: only the file that --config names may include others"},
    };
    for (const auto& c : cases) {
        const QString extra = WriteFile(dir, QString("conf.d/") + c.file, c.content);
        ProbeProcess probe({"--validate", "--config", "main.toml"}, dir.path());
        EXPECT_EQ(probe.Finish(10000), 2) << c.content;
        EXPECT_TRUE(probe.Err().startsWith(QByteArray("tolvane-probe: ") + c.message)) << probe.Err().toStdString();
        // The extra file goes before the next round, and the checks above are EXPECT so that a
        // failure still gets here. Left behind, it would add its own error to whatever is read
        // next.
        QFile::remove(extra);
    }
}

// --validate and the start name both links that share a host and port, and
// --validate refuses a recording, named on the command line or in the file,
// whose folder does not exist or cannot be written.
TEST(ProbeConfig, ValidateWarnsOfSharedAddressesAndChecksTheRecordingsFolder) {
    QTemporaryDir dir;
    WriteFile(dir, "probe.toml",
              "[[link]]\nname = \"a\"\nhost = \"127.0.0.1\"\nport = 10005\n"
              "[[link]]\nname = \"b\"\nhost = \"127.0.0.1\"\nport = 10006\n"
              "[[link]]\nname = \"c\"\nhost = \"127.0.0.1\"\nport = 10005\n");
    const QByteArray warning =
        "tolvane-probe: links 'a' (probe.toml:1) and 'c' (probe.toml:9) both watch 127.0.0.1 port 10005: a device "
        "that serves one client at a time drops one of them whenever the other connects\n";
    {
        ProbeProcess probe({"--validate", "--config", "probe.toml"}, dir.path());
        // Sharing an address is a warning, not an error: the status stays 0. The exact comparison
        // below also fixes that the warning comes before the count of the links.
        EXPECT_EQ(probe.Finish(10000), 0);
        EXPECT_EQ(probe.Err(), warning + "tolvane-probe: probe.toml: 3 links\n");
    }
    {
        ProbeProcess probe({"--config", "probe.toml", "--no-events"}, dir.path());
        // Err() adds what is new to all it read before, so the count grows until every one of the
        // three links has told its start. The test sets up no device on these ports, so starting a
        // link does not wait for a connection.
        ASSERT_TRUE(WaitUntil([&] { return probe.Err().count("started") == 3; }, 10000));
        // Here the warning is only searched for, since the lines about the started links are on
        // stderr as well.
        EXPECT_TRUE(probe.Err().contains(warning)) << probe.Err().toStdString();
        probe.Signal(SIGTERM);
        EXPECT_EQ(probe.Finish(10000), 0);
    }
    // A folder that one case gives as the recording's own path. Its parent exists, so the check of
    // the parent alone would let it through.
    QDir(dir.path()).mkpath("locked");
    const struct {
        QStringList where;  // of the recording
        int code;
        const char* message;
    } cases[] = {
        {{"--record", "/nonexistent/dir/p.tolvane"},
         2,
         "tolvane-probe: --record: the folder of \"/nonexistent/dir/p.tolvane\" does not exist "
         "(\"/nonexistent/dir\")\n"},
        {{"--record", "probe.toml/p.tolvane"},
         2,
         "tolvane-probe: --record: the folder of \"probe.toml/p.tolvane\" is not a folder (\"probe.toml\" is a "
         "file)\n"},
        {{"--record", "locked"}, 2, "tolvane-probe: --record: \"locked\" is a folder, not a file\n"},
        {{"--config", "record.toml"},
         2,
         "tolvane-probe: record.toml:1: record: the folder of \"/nonexistent/dir/p.tolvane\""},
        {{"--record", "p.tolvane"}, 0, "tolvane-probe: the command line: 1 links\n"},
    };
    WriteFile(dir, "record.toml", "record = \"/nonexistent/dir/p.tolvane\"\n[[link]]\nhost = \"127.0.0.1\"\n");
    for (const auto& c : cases) {
        QStringList args = {"--validate"};
        // The command line needs a link of its own unless the case brings a configuration file
        // that holds one. Without --host these cases would end at the missing host and never get
        // to the recording.
        if (c.where.front() != "--config")
            args << "--host"
                 << "127.0.0.1";
        ProbeProcess probe(args + c.where, dir.path());
        EXPECT_EQ(probe.Finish(10000), c.code) << c.where.join(' ').toStdString();
        EXPECT_TRUE(probe.Err().startsWith(c.message)) << c.where.join(' ').toStdString() << "\n"
                                                       << probe.Err().toStdString();
    }
}

// A reread warns of the sharing it makes, not again of what the start or an
// earlier reread told: a fleet behind one gateway's port is not told of
// every pair at each reread.
TEST(ProbeConfig, ARereadWarnsOnlyOfTheSharingItMakes) {
    QTemporaryDir dir;
    auto write = [&](int bPort, int bInterval) {
        WriteFile(dir, "probe.toml",
                  QString("[[link]]\nname = \"a\"\nhost = \"127.0.0.1\"\nport = 10005\n"
                          "[[link]]\nname = \"b\"\nhost = \"127.0.0.1\"\nport = %1\ninterval_ms = %2\n"
                          "[[link]]\nname = \"c\"\nhost = \"127.0.0.1\"\nport = 10005\n")
                      .arg(bPort)
                      .arg(bInterval)
                      .toUtf8());
    };
    // Builds the middle part of a warning, without the program's name and the advice after it, for
    // the two links and the lines of their headers.
    auto pair = [](const char* first, int firstLine, const char* second, int secondLine) {
        return QString("links '%1' (probe.toml:%2) and '%3' (probe.toml:%4) both watch 127.0.0.1 port 10005")
            .arg(first)
            .arg(firstLine)
            .arg(second)
            .arg(secondLine)
            .toUtf8();
    };
    // At the start b is on a port of its own, so only a and c share one. That gives the one
    // warning from which the totals below count on.
    write(10006, 1000);
    ProbeProcess probe({"--config", "probe.toml", "--no-events"}, dir.path());
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().count("started") == 3; }, 10000));
    // The totals run over the whole life of the probe, because Err() never drops anything. When b
    // moves to 10005 the total goes from 1 to 2 and not to 3: b now shares the port with both a
    // and c, but only the pair of a and b is told.
    const struct {
        int bPort, bInterval;
        int warnings;  // in all, after the reread
        const char* why;
    } rereads[] = {
        {10006, 1000, 1, "nothing changed"},
        {10006, 2000, 1, "b changed, but not where it watches"},
        {10005, 2000, 2, "b moved to the port a and c share: a and b told"},
        {10005, 3000, 2, "b changed again, at the same port"},
    };
    int n = 0;
    for (const auto& r : rereads) {
        write(r.bPort, r.bInterval);
        // The file is complete by now, since WriteFile closes it before it returns. Writing it
        // after the signal could let the probe read the old or a half-written configuration.
        probe.Signal(SIGHUP);
        ++n;
        // Each reread ends in one line with " reread: ", so waiting for the nth keeps the signals
        // apart: two sent in quick succession could merge into one. The warnings are counted right
        // after, which relies on the probe writing them no later than that line.
        ASSERT_TRUE(WaitUntil([&] { return probe.Err().count(" reread: ") == n; }, 10000)) << r.why;
        EXPECT_EQ(probe.Err().count("both watch"), r.warnings) << r.why << "\n" << probe.Err().toStdString();
    }
    EXPECT_TRUE(probe.Err().contains(pair("a", 1, "c", 10))) << probe.Err().toStdString();
    EXPECT_TRUE(probe.Err().contains(pair("a", 1, "b", 5))) << probe.Err().toStdString();
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Finish(10000), 0);
}

// A reread of a configuration replaced by a FIFO says why and never waits on it.
TEST(ProbeConfig, AFifoAtARereadDoesNotHoldTheLinks) {
    // The link needs a device that answers, because the test tells a running link by its growing
    // number of Receive lines.
    DevSim sim({"--answer", "echo"});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir;
    const QString path =
        WriteFile(dir, "probe.toml",
                  QString("[[link]]\nname = \"a\"\nhost = \"127.0.0.1\"\nport = %1\ninterval_ms = 20\n")
                      .arg(sim.Port())
                      .toUtf8());
    ProbeProcess probe({"--config", path});
    // Three replies prove that the link polls before the configuration is taken away. With an
    // interval of 20 ms they come quickly.
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"list=Receive"}) >= 3; }, 10000));
    // mkfifo fails when the name is taken, so the file has to go first. The FIFO then stands at
    // exactly the path the probe rereads.
    QFile::remove(path);
    ASSERT_EQ(::mkfifo(path.toUtf8().constData(), 0600), 0);
    probe.Signal(SIGHUP);
    ASSERT_TRUE(WaitUntil([&] { return probe.Err().contains("the links run on unchanged"); }, 10000));
    EXPECT_TRUE(probe.Err().contains("probe.toml: cannot be read: it is a named pipe (FIFO), not a regular file"));
    // Counted only after the message about the failed reread. The three further replies therefore
    // came after it and show that the link still polls, and are not lines that were already
    // waiting.
    const int before = probe.Lines({"list=Receive"});
    ASSERT_TRUE(WaitUntil([&] { return probe.Lines({"list=Receive"}) >= before + 3; }, 10000));
    probe.Signal(SIGTERM);
    EXPECT_EQ(probe.Finish(10000), 0);
}

// One program has two ways to fail. As the probe it exits 2 and writes to stderr. With --check it
// exits 3, the monitoring plugins' status for UNKNOWN, and writes to stdout, where a monitoring
// system reads the result.
TEST(ProbeConfig, BadCommandLinesExit2AndInTheCheck3) {
    // The place of --check does not matter: in "-w 20:10 --check" it comes after the bad value and
    // the error is still told the check's way. Some short options are named by their long form in
    // the message, as -e by --expect and -p by --port, while -w, -M and -t are named as typed.
    const struct {
        QStringList args;
        int code;
        const char* message;  // start of stderr (stdout for the check)
    } cases[] = {
        {{"--host", "127.0.0.1", "--port", "0"},
         2,
         "tolvane-probe: --port: \"0\" is not a port: a number from 1 to 65535"},
        {{"--host", "127.0.0.1", "--bogus"}, 2, "tolvane-probe: --bogus: no such option"},
        {{"--port", "1"}, 2, "tolvane-probe: --host: missing"},
        {{"--host", "127.0.0.1", "--metrics", "[::1]"}, 2, "tolvane-probe: --metrics: \"[::1]\" is not an address"},
        {{"--host", "127.0.0.1", "--record-limit", "0"},
         2,
         "tolvane-probe: --record-limit: \"0\" is not a number of MB"},
        {{"--config", "nowhere.toml"}, 2, "tolvane-probe: nowhere.toml: cannot be read: No such file or directory"},
        {{"--host", "127.0.0.1", "--record", "/nonexistent-tolvane-folder/r.tolvane"},
         2,
         "tolvane-probe: --record: the folder of \"/nonexistent-tolvane-folder/r.tolvane\" does not exist"},
        {{"--check", "--host", "127.0.0.1", "--count", "0"},
         3,
         "TOLVANE UNKNOWN - --count: \"0\" is not a number of polls from 1 to 10000"},
        {{"--host", "127.0.0.1", "-w", "20:10", "--check"},
         3,
         "TOLVANE UNKNOWN - -w: \"20:10\" is not a range: its start is above its end"},
        {{"--check", "--host", "127.0.0.1", "--interval", "x"},
         3,
         "TOLVANE UNKNOWN - --interval: \"x\" is not a number of ms from 0 to 32767"},
        {{"--check", "--bogus"}, 3, "TOLVANE UNKNOWN - --bogus: no such option"},
        {{"--check", "--host", "127.0.0.1", "-M", "maybe"},
         3,
         "TOLVANE UNKNOWN - -M: \"maybe\" is not one of ok, warn and crit"},
        {{"--check", "--host", "127.0.0.1", "-e", "("},
         3,
         "TOLVANE UNKNOWN - --expect: \"(\" is not a pattern: missing closing parenthesis (at 1)"},
        {{"--check", "-H", "127.0.0.1", "-t", "0"},
         3,
         "TOLVANE UNKNOWN - -t: \"0\" is not a number of seconds above 0, up to 86400"},
        {{"--check", "-H", "127.0.0.1", "--rtt-warning", "1:y"},
         3,
         "TOLVANE UNKNOWN - --rtt-warning: \"1:y\" is not a range: its end is no number"},
        {{"--check", "-H", "127.0.0.1", "-p", "70000"},
         3,
         "TOLVANE UNKNOWN - --port: \"70000\" is not a port: a number from 1 to 65535"},
        {{"--check", "-p", "1"}, 3, "TOLVANE UNKNOWN - --host: missing"},
        // An option of the one face given to the other is refused, not let
        // go unsaid: a probe started with the check's thresholds would run
        // for good where a check was meant, and a check given --record would
        // record nothing.
        {{"--host", "127.0.0.1", "-w", "50"}, 2, "tolvane-probe: -w: an option of the check: give --check too"},
        {{"--count", "3", "--host", "127.0.0.1"},
         2,
         "tolvane-probe: --count: an option of the check: give --check too"},
        {{"--check", "-H", "127.0.0.1", "--record", "check.tolvane"},
         3,
         "TOLVANE UNKNOWN - --record: an option of the probe, not of the check"},
        {{"--check", "-H", "127.0.0.1", "--metrics", "127.0.0.1:9"},
         3,
         "TOLVANE UNKNOWN - --metrics: an option of the probe, not of the check"},
        {{"--validate", "--check", "-H", "127.0.0.1"},
         3,
         "TOLVANE UNKNOWN - --validate: an option of the probe, not of the check"},
    };
    for (const auto& c : cases) {
        ProbeProcess probe(c.args);
        ASSERT_EQ(probe.Finish(10000), c.code) << c.args.join(' ').toStdString();
        // The expected status also picks the stream to look at. The reference points into the
        // probe object, so it holds only until the end of this round.
        const QByteArray& text = c.code == 3 ? probe.Out() : probe.Err();
        EXPECT_TRUE(text.startsWith(c.message)) << c.args.join(' ').toStdString() << "\n" << text.toStdString();
    }
}

// Help and version answer in the short forms the monitoring plugins use too
// (-h, -V), for the probe and for the check, with status 0.
TEST(ProbeConfig, HelpAndVersionAnswerInTheirShortFormsToo) {
    // The version's expected text includes the line end, so nothing may follow the version on its
    // line. In the last two cases -H takes the host and -h or -V still asks for help or version:
    // the case of the letter matters, and no poll is made of a device.
    const struct {
        QStringList args;
        const char* out;  // the start of stdout
    } cases[] = {
        {{"--help"}, "Usage: tolvane-probe "},
        {{"-h"}, "Usage: tolvane-probe "},
        {{"--version"}, "tolvane-probe " TOLVANE_VERSION_TEXT "\n"},
        {{"-V"}, "tolvane-probe " TOLVANE_VERSION_TEXT "\n"},
        {{"--check", "-H", "127.0.0.1", "-h"}, "Usage: tolvane-probe "},
        {{"--check", "-H", "127.0.0.1", "-V"}, "tolvane-probe " TOLVANE_VERSION_TEXT "\n"},
    };
    for (const auto& c : cases) {
        ProbeProcess probe(c.args);
        EXPECT_EQ(probe.Finish(10000), 0) << c.args.join(' ').toStdString();
        EXPECT_TRUE(probe.Out().startsWith(c.out)) << c.args.join(' ').toStdString() << "\n"
                                                   << probe.Out().toStdString();
    }
}

// Values at the edge of what the fields take are taken, on the command line
// and in a file: 0 pauses polling.
TEST(ProbeConfig, EdgeValuesAreTaken) {
    QTemporaryDir dir;
    WriteFile(dir, "probe.toml", "[[link]]\nhost = \"127.0.0.1\"\ninterval_ms = 0\ntimeout_ms = 0\n");
    // The values are both ends of the accepted range, 0 and 32767, once with the value as an
    // argument of its own and once after an equals sign. The file of the last case gives the zeros
    // by their keys.
    const QStringList cases[] = {
        {"--host", "127.0.0.1", "--interval", "0", "--timeout", "0"},
        {"--host", "127.0.0.1", "--interval=32767", "--timeout=32767", "--line-end", "none"},
        {"--config", "probe.toml"},
    };
    for (const QStringList& args : cases) {
        ProbeProcess probe(QStringList{"--validate"} + args, dir.path());
        EXPECT_EQ(probe.Finish(10000), 0) << args.join(' ').toStdString() << "\n" << probe.Err().toStdString();
        // The count is the end of the line --validate writes, after the file's name or "the
        // command line", so one text fits all cases.
        EXPECT_TRUE(probe.Err().contains(": 1 links")) << probe.Err().toStdString();
    }
    // A status of 0 does not show what became of the zeros. Parsing in the test itself shows that
    // they are kept and not taken for "not given", which would make them 500 and 5000.
    const ProbeConfig config = ParseCommandLine({"--host", "127.0.0.1", "--interval", "0", "--timeout", "0"});
    EXPECT_EQ(config.links.at(0).options.intervalMs, 0);
    EXPECT_EQ(config.links.at(0).options.timeOutMs, 0);
}

// Two links side by side: the first gives only its host, so all else about it is a default, and
// the second sets nearly every key, so each value read must differ from the default. A link
// without a name is called by its place in the list, here link1.
TEST(ProbeConfig, ALinkTakesTheWindowsDefaults) {
    QTemporaryDir dir;
    const QString path = WriteFile(dir, "probe.toml",
                                   "metrics = \"[::1]:9464\"\nrecord = \"r.db\"\n"
                                   "[[link]]\nhost = \"127.0.0.1\"\n"
                                   "[[link]]\nname = \"b\"\nhost = \"::1\"\nport = 10001\nrequest = \"R?\"\n"
                                   "line_end = \"crlf\"\ninterval_ms = 20\ntimeout_ms = 100\ntarget = 60\n"
                                   "tolerance = 2.5\n");
    ProbeConfig config;
    ReadConfigFile(path.toStdString(), config);
    EXPECT_EQ(config.metrics, "[::1]:9464");
    EXPECT_EQ(config.record, "r.db");
    ASSERT_EQ(config.links.size(), 2u);
    const LinkOptions& a = config.links[0].options;
    EXPECT_EQ(config.links[0].name, "link1");
    EXPECT_EQ(a.port, 10000);
    EXPECT_EQ(a.request, "19256");
    EXPECT_EQ(a.lineEnd, ParseLineEnd("none"));
    // The line above compares with the parser's answer for "none", which would also hold if both
    // changed together. This one pins the value itself.
    EXPECT_EQ(a.lineEnd, (LineEndChoice{false, LineEnding::CR})) << "no line end: the box unticked";
    EXPECT_EQ(a.intervalMs, 500);
    EXPECT_EQ(a.timeOutMs, 5000);
    EXPECT_FALSE(a.valueTest);
    const LinkOptions& b = config.links[1].options;
    EXPECT_EQ(b.host, "::1");
    EXPECT_EQ(b.lineEnd, ParseLineEnd("crlf"));
    // Target and tolerance are numbers in the file but are kept as text, 60 as "60" and 2.5 as
    // "2.5". Giving both is what turns the value test on; the first link gives neither and has it
    // off.
    EXPECT_EQ(b.target, "60");
    EXPECT_EQ(b.tolerance, "2.5");
    EXPECT_TRUE(b.valueTest);
    // Spelling out a default is the same link.
    ProbeConfig spelled;
    WriteFile(dir, "probe.toml", "[[link]]\nhost = \"127.0.0.1\"\nport = 10000\ninterval_ms = 500\n");
    ReadConfigFile(path.toStdString(), spelled);
    EXPECT_TRUE(spelled.links[0].SameAs(config.links[0]));
}

TEST(ProbeConfig, MetricsAddresses) {
    const struct {
        const char* text;
        const char* normal;
    } cases[] = {
        {"127.0.0.1:9464", "127.0.0.1:9464"},
        {"0.0.0.0:80", "0.0.0.0:80"},
        {"[::1]:9464", "[::1]:9464"},
        {"9464", "127.0.0.1:9464"},
        {"::1:9464", ""},
        {"[::1]", ""},
        {"127.0.0.1:0", ""},
        {"127.0.0.1:65536", ""},
        {"host:9464", ""},
        {"127.0.0.1:", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalEndpoint(c.text), c.normal) << c.text;
}

// A range says where a value is fine, with both ends included. "10" means 0 to 10, so -1 alerts
// and 10 does not. "10:" has no upper end and "~:10" no lower one. A leading @ turns the range
// round: "@10:20" alerts from 10 to 20, ends included, and not at 21.
TEST(ProbeCheck, RangesAlertAsTheMonitoringPluginsDo) {
    const struct {
        const char* range;
        double value;
        bool alerts;
    } cases[] = {
        {"10", -1, true},       {"10", 0, false},      {"10", 10, false},     {"10", 10.5, true},
        {"10:", 9.99, true},    {"10:", 10, false},    {"10:", 1e9, false},   {"~:10", -1e9, false},
        {"~:10", 11, true},     {"10:20", 9, true},    {"10:20", 15, false},  {"10:20", 21, true},
        {"@10:20", 15, true},   {"@10:20", 10, true},  {"@10:20", 21, false}, {"99:", 98.99, true},
        {"57:63", 57, false},   {"57:63", 63.1, true}, {"10:10", 10, false},  {"10:10", 9.99, true},
        {"10:10", 10.01, true}, {"@10:10", 10, true},
    };
    for (const auto& c : cases) EXPECT_EQ(Range::Parse(c.range).Alerts(c.value), c.alerts) << c.range << " " << c.value;
    // These must throw and not fall back to some range: a threshold that was mistyped would
    // otherwise let a check pass without testing anything.
    for (const char* bad : {"", "x", "20:10", "1:y", "@", "~"})
        EXPECT_THROW(Range::Parse(bad), std::invalid_argument) << bad;
}

// What an alerting value is, in words that read right for every kind of
// range, "@" ranges too.
TEST(ProbeCheck, RangesSayWhatAlertsInWords) {
    // Breach() describes the whole range, Breach(value) only the side on which that value lies:
    // for "0.5" the first is "outside 0 to 0.5" and 0.7 gives "above 0.5". For @ ranges the two
    // are the same. The last case fixes that small numbers are written out and not in exponent
    // form.
    const struct {
        const char* range;
        const char* breach;  // of the range
        double value;
        const char* valueBreach;  // of that value
    } cases[] = {
        {"90:", "below 90", 80, "below 90"},
        {"~:10", "above 10", 11, "above 10"},
        {"0.5", "outside 0 to 0.5", 0.7, "above 0.5"},
        {"57:63", "outside 57 to 63", 56, "below 57"},
        {"@55:57", "inside 55 to 57", 56, "inside 55 to 57"},
        {"@10:", "at or above 10", 11, "at or above 10"},
        {"@~:10", "at or below 10", 9, "at or below 10"},
        {"0.00001", "outside 0 to 0.00001", 1, "above 0.00001"},
    };
    for (const auto& c : cases) {
        const Range r = Range::Parse(c.range);
        EXPECT_EQ(r.Breach(), c.breach) << c.range;
        EXPECT_EQ(r.Breach(c.value), c.valueBreach) << c.range;
    }
}

TEST(ProbeCheck, TheStateFollowsAvailabilityAndValues) {
    CheckOptions o;
    o.valueRange = Range::Parse("57:63");
    // Makes the figures of a run that connected. The round trips are 100, 101, 102 and so on in
    // microseconds, which makes the percentiles below easy to work out, and the last value of 60
    // lies within 57:63, so on its own it never alerts.
    auto figures = [](int replies, int lost) {
        CheckFigures f;
        f.connected = true;
        f.polls = replies + lost;
        f.replies = replies;
        f.lost = lost;
        for (int i = 0; i < replies; ++i) f.roundTripsUs.push_back(100 + i);
        f.lastValueKnown = replies > 0;
        f.lastValue = 60;
        return f;
    };
    EXPECT_EQ(Judge(figures(5, 0), 5, o).state, CheckState::Ok);
    // The default limits are 90 % for the warning and 50 % for critical, as the expected line
    // below shows. 4 of 5 replies are 80 %, under the first only, and 2 of 5 are 40 %, under both.
    EXPECT_EQ(Judge(figures(4, 1), 5, o).state, CheckState::Warning);   // 80 %
    EXPECT_EQ(Judge(figures(2, 3), 5, o).state, CheckState::Critical);  // 40 %
    // The second argument of Judge is the number of polls that were planned. Three replies to
    // three polls would be 100 %, but of five planned they are 60 %, so a run cut short cannot
    // pass as a good one.
    EXPECT_EQ(Judge(figures(3, 0), 5, o).state, CheckState::Warning) << "polls not made count as lost";
    CheckFigures outside = figures(5, 0);
    // One value outside the range is enough for critical, although all five replies came. The same
    // goes below for one reply that is not a number.
    outside.valuesOutside = 1;
    outside.firstOutside = 70;
    EXPECT_EQ(Judge(outside, 5, o).state, CheckState::Critical);
    CheckFigures garbage = figures(5, 0);
    garbage.notNumbers = 1;
    EXPECT_EQ(Judge(garbage, 5, o).state, CheckState::Critical);
    // Figures left at their defaults stand for a run that never connected. That is a finding about
    // the device, so it is critical and not unknown.
    EXPECT_EQ(Judge(CheckFigures{}, 5, o).state, CheckState::Critical) << "no connection";
    // With round trips of 100 to 103 the p50 is the second of four, 101, and the p99 the last,
    // 103. The text before the bar gives them in ms, the performance data after it in seconds.
    // There the fields after a value are the warning and the critical range, so the value range
    // 57:63 stands in the critical place with the warning left empty.
    EXPECT_EQ(Judge(figures(4, 1), 5, o).line,
              "TOLVANE WARNING - 4/5 replies, availability 80.00 % (below 90 %), round trip p50 0.101 ms p99 0.103 ms, "
              "last value 60|availability=80%;90:;50:;0;100 rtt_p50=0.000101s;;;0 rtt_p99=0.000103s;;;0 "
              "last_value=60;;57:63");
    // One lost reply of the default count does not warn; two do.
    const CheckOptions defaults;
    // These two lines tie the default count to the default limit of 90 %. One lost reply may cost
    // at most 10 %, so the count must be at least 10, and two must cost more than 10 %, so it must
    // be below 20. Changing either default outside these bounds fails here.
    EXPECT_EQ(Judge(figures(defaults.count - 1, 1), defaults.count, defaults).state, CheckState::Ok);
    EXPECT_EQ(Judge(figures(defaults.count - 2, 2), defaults.count, defaults).state, CheckState::Warning);
    // The round trip's thresholds are on the p99; the worse state wins.
    CheckOptions rtt;
    // The limits are in seconds and the figures in microseconds: 0.0002 is 200 and 0.001 is 1000
    // of them.
    rtt.rttWarning = Range::Parse("0.0002");
    rtt.rttCritical = Range::Parse("0.001");
    CheckFigures slow = figures(10, 0);
    EXPECT_EQ(Judge(slow, 10, rtt).state, CheckState::Ok) << "p99 0.000109 s";
    // Of ten round trips the p99 is the slowest, so changing the last one is enough. 500 is above
    // 200 but not above 1000 and warns; 5000 is above both and is critical.
    slow.roundTripsUs.back() = 500;
    EXPECT_EQ(Judge(slow, 10, rtt).state, CheckState::Warning);
    slow.roundTripsUs.back() = 5000;
    EXPECT_EQ(Judge(slow, 10, rtt).state, CheckState::Critical);
    // 4 of 10 replies are 40 %, which is critical, while the slowest round trip of 103
    // microseconds is within both limits. A good round trip must not soften the state.
    EXPECT_EQ(Judge(figures(4, 6), 10, rtt).state, CheckState::Critical) << "availability's critical beats the rtt";
}

// A value stays bare as long as a reader can split the line at spaces and equals signs. Quotes are
// put around an empty value and around one with a space, an equals sign, a quote, a backslash or a
// control character. Inside them \r, \n and \t get their short form and other control bytes \x
// with two capital hex digits. UTF-8 text passes unchanged.
TEST(ProbeEvents, ValuesAreQuotedWhereTheyMustBe) {
    const struct {
        const char* value;
        const char* written;
    } cases[] = {
        {"plc1", "plc1"},
        {"0.213", "0.213"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"a=b", "\"a=b\""},
        {"\r\n\t", "\"\\r\\n\\t\""},
        {"\x01\x7f", "\"\\x01\\x7F\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyValue(c.value), c.written) << c.value;
}

TEST(ProbeEvents, TimesAreLocalWithTheirOffset) {
    // The zone belongs to the whole process, so the old value is kept and put back at the end for
    // the tests that follow. A null value means the variable was not set, which is different from
    // being set to nothing.
    const QByteArray tz = qgetenv("TZ");
    qputenv("TZ", "Europe/Paris");
    // The C library need not notice a changed TZ by itself, so tzset has to follow each change,
    // the last one too.
    tzset();
    // The moment is 16:05:09.123 in UTC. Paris is one hour ahead in December, so the time reads
    // 17:05:09.123 with +01:00. In UTC the offset is written as +00:00 and not as Z.
    EXPECT_EQ(IsoTime(1797782709123), "2026-12-20T17:05:09.123+01:00");
    qputenv("TZ", "UTC");
    tzset();
    EXPECT_EQ(IsoTime(1797782709123 + 1000), "2026-12-20T16:05:10.123+00:00");
    if (tz.isNull()) qunsetenv("TZ");
    else qputenv("TZ", tz);
    tzset();
}

// Each key of an event line holds what its name says: the address a
// reconnect line tried under peer, a reason under reason.
TEST(ProbeEvents, TheKeysSayWhatTheyHold) {
    // The second field of a note ends up under round_trip_ms. The third goes under peer for a
    // reconnect time-out and under reason for a Winsock error. The reason is quoted because it
    // holds spaces, while the addresses stay bare.
    const struct {
        LogList list;
        LineNote note;
        const char* ending;
    } cases[] = {
        {LogList::ReconnectTimeOut, {"14:05:16.000", "", "127.0.0.1:10000"}, " peer=127.0.0.1:10000"},
        {LogList::ReconnectTimeOut, {"14:05:16.000", "", "[::1]:10000"}, " peer=[::1]:10000"},
        {LogList::WinsockError,
         {"14:05:14.000", "", "10061: Connection refused"},
         " reason=\"10061: Connection refused\""},
        {LogList::Receive, {"14:05:09.123", "0.213", ""}, " round_trip_ms=0.213"},
    };
    for (const auto& c : cases) {
        // The writer needs a real descriptor, and a pipe lets the test read back just what was
        // written. One short line fits into the pipe's buffer, so writing it does not block
        // although nobody reads yet.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        {
            // The inner block ends the life of the lines first and of the writer after them, both
            // before the descriptor is closed. The write end must be closed before the read: if
            // nothing had been written, the read then returns 0 and the test fails, where it would
            // otherwise wait without end.
            EventWriter out(fds[1]);
            EventLines lines("plc1", out, false);
            lines.LineAdded(c.list, "01:0:14:05:14", c.note, 1797782709123);
            out.Flush();
        }
        ::close(fds[1]);
        char text[1024];
        const ssize_t n = ::read(fds[0], text, sizeof text);
        ::close(fds[0]);
        ASSERT_GT(n, 0);
        const std::string line(text, static_cast<std::size_t>(n));
        // The ending includes the line end, so the key under test is the last one on the line. The
        // check after it makes sure that the text did not also go under the other key.
        EXPECT_TRUE(line.ends_with(std::string(c.ending) + "\n")) << line;
        EXPECT_EQ(line.find(c.list == LogList::ReconnectTimeOut ? " reason=" : " peer="), std::string::npos) << line;
    }
}

// --metrics on the command line wins over the file's metrics, wherever it
// stands: the probe serves on the command line's address, and never tries the
// file's (here held by another listener, where trying it would end the probe).
TEST(ProbeConfig, MetricsOnTheCommandLineWinOverTheFiles) {
    QTcpServer holder;
    // Port 0 lets the system pick a free port, and the listener holds it until the test ends. A
    // probe that tried the file's address would find it taken.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
    const quint16 busyPort = holder.serverPort();
    const quint16 refusing = testsupport::RefusingPort();
    QTemporaryDir dir;
    WriteFile(dir, "probe.toml",
              QString("metrics = \"127.0.0.1:%1\"\n[[link]]\nname = \"m\"\nhost = \"127.0.0.1\"\nport = %2\n")
                  .arg(busyPort)
                  .arg(refusing)
                  .toUtf8());
    // Both rounds use the same address, so the first probe has to be gone before the second one
    // starts. Finish at the end of each round sees to that.
    const QString given = "127.0.0.1:" + QString::number(testsupport::FreePortBelowEphemeralRange());
    for (const QStringList& args : {QStringList{"--config", "probe.toml", "--metrics", given},
                                    QStringList{"--metrics", given, "--config", "probe.toml"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        ProbeProcess probe(args, dir.path());
        const int port = given.section(':', -1).toInt();
        test::HttpReply reply;
        ASSERT_TRUE(WaitUntil(
            [&] {
                // Served from the start; the link's series once it is attached.
                reply = test::HttpGet(port, "/metrics", 1000);
                // The wait also ends when the probe has stopped, so a probe that fails at its
                // start is told at once with its stderr and not after 10 s. That is why the status
                // and the series are checked once more below.
                return (reply.status == 200 &&
                        reply.body.find("tolvane_requests_total{link=\"m\"}") != std::string::npos) ||
                       probe.Process().state() == QProcess::NotRunning;
            },
            10000))
            << probe.Err().toStdString();
        EXPECT_EQ(reply.status, 200) << probe.Err().toStdString();
        EXPECT_NE(reply.body.find("tolvane_requests_total{link=\"m\"}"), std::string::npos);
        probe.Signal(SIGTERM);
        EXPECT_EQ(probe.Finish(5000), 0) << probe.Err().toStdString();
        // Nothing about the metrics may be on stderr at all, so a failed try of the held address
        // would show even if the probe went on to serve on the other one.
        EXPECT_FALSE(probe.Err().contains("Metrics")) << probe.Err().toStdString();
    }

    // What the file said is kept apart, for a reread to compare with.
    ProbeConfig config =
        ParseCommandLine({"--metrics", given.toStdString(), "--config", dir.filePath("probe.toml").toStdString()});
    // The same order is parsed here within the test, with the file by its absolute path, to see
    // both values at once: metrics is the one in force, from the command line, and fileMetrics the
    // one the file gave, although it had no effect.
    EXPECT_EQ(config.metrics, given.toStdString());
    EXPECT_EQ(config.fileMetrics, "127.0.0.1:" + std::to_string(busyPort));
}
