// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <csignal>

#include "../qt/QtTestSupport.h"
#include "DevSim.h"
#include "RecordingFile.h"

using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

// The built window, to be started offscreen with its runtime folder in the build.
void Offscreen(QProcess& tolvane) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral(TOLVANE_TEST_RUNTIME_DIR));
    tolvane.setProcessEnvironment(env);
}

}  // namespace

// The window run for a few seconds at 10 ms against a device on loopback,
// recording, then killed outright: the file is sound, the run stays in it
// with no end, and every reply the device sent is in it, less at most the
// last second's.
TEST(RecordedRun, KilledOutrightTheRecordKeepsAllButTheLastSecond) {
    DevSim sim({"--answer", "fixed:42.5", "--crlf"});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/recorded-run-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("run.tolvane"));

    QProcess tolvane;
    Offscreen(tolvane);
    tolvane.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Loopback only: the address is given before Connect is ticked.
    testsupport::EndsWithTheTest(tolvane);
    tolvane.start(QStringLiteral(TOLVANE_PATH),
                  {"--no-remember", "--host", "127.0.0.1", "--port", QString::number(sim.Port()), "--line-end", "none",
                   "--interval", "10", "--timeout", "1000", "--connect", "--record", file});
    ASSERT_TRUE(tolvane.waitForStarted(5000));
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("reply") >= 200; }, 10'000)) << "the window does not poll";
    Spin(1000);
    ::kill(static_cast<pid_t>(tolvane.processId()), SIGKILL);
    ASSERT_TRUE(tolvane.waitForFinished(5000));
    const int replies = sim.Count("reply");
    sim.Stop();

    const RecordingFile recording(file.toStdString());
    ASSERT_TRUE(recording.Open());
    EXPECT_EQ(recording.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(recording.Number("SELECT count(*) FROM runs WHERE ended_ms IS NULL"), 1) << "the run cut short stays";
    const long long receiveLines =
        recording.Number("SELECT count(*) FROM lines WHERE list = 'Receive' AND line LIKE '%==>%'");
    const long long recordedReplies = recording.Number("SELECT count(*) FROM exchanges WHERE direction = 'reply'");
    // A second at 10 ms is about a hundred replies; the device's replies
    // and the window's lines may also differ by one in flight.
    EXPECT_LE(receiveLines, replies);
    EXPECT_GE(receiveLines, replies - 100 - 1) << replies << " replies sent";
    // A reply's exchange and its Receive line are told one after the other,
    // and the writer may take the batch between the two: a kill between
    // their commits leaves the one without the other.
    EXPECT_NEAR(recordedReplies, receiveLines, 1);
    EXPECT_GT(receiveLines, 101) << "more than Receive itself keeps";

    // The report reads it back: one CSV row per Receive line.
    QProcess report;
    report.start(QStringLiteral(TOLVANE_REPORT_PATH), {"--csv", file});
    ASSERT_TRUE(report.waitForFinished(10'000));
    EXPECT_EQ(report.exitCode(), 0);
    const QStringList rows = QString::fromUtf8(report.readAllStandardOutput()).split(QStringLiteral("\r\n"));
    const auto receiveRows = std::count_if(rows.begin(), rows.end(), [](const QString& r) {
        return r.contains(QStringLiteral(",Receive,")) && r.contains(QStringLiteral("==>"));
    });
    EXPECT_EQ(receiveRows, receiveLines);
}

// SIGTERM as soon as the window says it records, before it has shown itself:
// the window closes as its close button would, and the run is committed
// with its end.
TEST(RecordedRun, ASignalAsTheRecordingBeginsEndsTheRun) {
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/signalled-run-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("run.tolvane"));
    QProcess tolvane;
    Offscreen(tolvane);
    testsupport::EndsWithTheTest(tolvane);
    tolvane.start(QStringLiteral(TOLVANE_PATH), {"--host", "127.0.0.1", "--record", file});
    ASSERT_TRUE(tolvane.waitForStarted(5000));
    QByteArray said;
    ASSERT_TRUE(WaitUntil(
        [&] {
            said += tolvane.readAllStandardError();
            return said.contains("recording to");
        },
        10'000))
        << said.toStdString();
    ::kill(static_cast<pid_t>(tolvane.processId()), SIGTERM);
    ASSERT_TRUE(tolvane.waitForFinished(10'000));
    EXPECT_EQ(tolvane.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tolvane.exitCode(), 0);
    const RecordingFile recording(file.toStdString());
    ASSERT_TRUE(recording.Open());
    EXPECT_EQ(recording.Number("SELECT count(*) FROM runs WHERE ended_ms IS NOT NULL"), 1);
}

// The window recording at 10 ms, its file removed as a clean-up job would:
// it says so on stderr, naming the file, and records anew at the path; the
// new file holds the run, with the replies that came after the removal.
TEST(RecordedRun, ItsFileRemovedTheWindowSaysSoAndRecordsAnewAtItsPath) {
    DevSim sim({"--answer", "fixed:42.5", "--crlf"});
    ASSERT_TRUE(sim.Started());
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/removed-run-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("run.tolvane"));

    QProcess tolvane;
    Offscreen(tolvane);
    testsupport::EndsWithTheTest(tolvane);
    tolvane.start(QStringLiteral(TOLVANE_PATH),
                  {"--host", "127.0.0.1", "--port", QString::number(sim.Port()), "--line-end", "none", "--interval",
                   "10", "--timeout", "1000", "--connect", "--record", file});
    ASSERT_TRUE(tolvane.waitForStarted(5000));
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("reply") >= 100; }, 10'000)) << "the window does not poll";
    ASSERT_TRUE(WaitUntil(
        [&] { return RecordingFile(file.toStdString()).Number("SELECT count(*) FROM exchanges") > 50; }, 5'000));
    ASSERT_TRUE(QFile::remove(file));
    const int repliesAtRemoval = sim.Count("reply");

    QByteArray err;
    const QByteArray said = "the file was removed while recording; it is made anew at its path";
    ASSERT_TRUE(WaitUntil(
        [&] {
            err += tolvane.readAllStandardError();
            return err.contains(said) && QFile::exists(file);
        },
        10'000))
        << err.toStdString();
    EXPECT_TRUE(err.contains("Recording paused: " + file.toUtf8() + ": " + said)) << err.toStdString();
    ASSERT_TRUE(WaitUntil([&] { return sim.Count("reply") >= repliesAtRemoval + 100; }, 10'000));
    ::kill(static_cast<pid_t>(tolvane.processId()), SIGTERM);
    ASSERT_TRUE(tolvane.waitForFinished(10'000));
    const int replies = sim.Count("reply");
    sim.Stop();

    const RecordingFile recording(file.toStdString());
    ASSERT_TRUE(recording.Open());
    EXPECT_EQ(recording.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(recording.Text("SELECT link || ' ' || (ended_ms IS NOT NULL) FROM runs"), "window 1");
    const long long recorded = recording.Number("SELECT count(*) FROM exchanges WHERE direction = 'reply'");
    EXPECT_GE(recorded, replies - repliesAtRemoval - 1) << "every reply after the removal, in the new file";
    EXPECT_LE(recorded, replies);
}
