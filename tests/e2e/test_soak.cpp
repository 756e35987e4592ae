// SPDX-License-Identifier: Apache-2.0
#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>

#include <QTemporaryDir>

#include "E2eSupport.h"
#include "RecordingFile.h"

using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

int SoakSeconds() {
    const char* env = std::getenv("TOLVANE_SOAK_SECONDS");
    const int s = env ? std::atoi(env) : 60;
    return s > 0 ? s : 60;
}

}  // namespace

// Every fault kind injected at a few percent against the real window, with
// short intervals; at the end what the device injected must match what the
// window logged, kind by kind.
//
// TOLVANE_SOAK_HARSH=1 runs the harshest mix instead: 10 to 15 % of each
// fault, a refusal every 30 s, at a 10 ms interval.
TEST_F(Operator, FaultSoak) {
    const int seconds = SoakSeconds();
    const bool harsh = std::getenv("TOLVANE_SOAK_HARSH") != nullptr;
    const int refuseForMs = 2000;
    QStringList args = {"--answer",   "band:0:100", "--crlf",         "--seed", "20261220",
                        "--delay-ms", "60",         "--split-gap-ms", "3"};
    if (harsh) {
        args << "--p-drop"
             << "0.10"
             << "--p-delay"
             << "0.15"
             << "--p-reset"
             << "0.10"
             << "--p-close"
             << "0.10"
             << "--p-split"
             << "0.15"
             << "--p-join"
             << "0.12"
             << "--p-garbage"
             << "0.12"
             << "--p-outband"
             << "0.12"
             << "--refuse-every-ms"
             << "30000"
             << "--refuse-for-ms" << QString::number(refuseForMs);
    } else {
        args << "--p-drop"
             << "0.02"
             << "--p-delay"
             << "0.03"
             << "--p-reset"
             << "0.01"
             << "--p-close"
             << "0.01"
             << "--p-split"
             << "0.03"
             << "--p-join"
             << "0.02"
             << "--p-garbage"
             << "0.02"
             << "--p-outband"
             << "0.02";
    }
    DevSim sim(args);
    ASSERT_TRUE(sim.Started());
    Type(ui().txtTolvane, "50");
    Type(ui().txtValueRange, "50");
    Click(ui().chkTolvane);  // band 0..100, both ends included
    // The run is recorded as well: the file must tell what the lists tell.
    QTemporaryDir recordDir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/soak-XXXXXX"));
    ASSERT_TRUE(recordDir.isValid());
    const QString recordPath = recordDir.filePath(QStringLiteral("soak.tolvane"));
    window.StartRecording(recordPath);
    ConnectTo(sim, harsh ? "10" : "20", "200");

    Spin(3000);
    const long rssStart = testsupport::RssKb();
    QElapsedTimer run;
    run.start();
    std::vector<int> requestsPerWindow;
    int seen = 0;
    while (run.elapsed() < (seconds - 3) * 1000LL) {
        Spin(5000);
        const int now = sim.Count("request");
        requestsPerWindow.push_back(now - seen);
        seen = now;
    }
    const long rssEnd = testsupport::RssKb();
    sim.StopFaults();
    // The last fault's time-out and reconnect, or the end of a refusal: the
    // operator unticks once a connection is up, so no attempt is left in hand.
    Spin(1500);
    WaitUntil([&] { return window.Client().State() == tolvane::sckConnected; }, refuseForMs + 3000);
    Click(ui().chkConnect);
    Spin(100);
    const QJsonObject summary = sim.Stop();
    const QJsonObject f = summary["faults"].toObject();
    // TOLVANE_SOAK_LOG=FILE keeps the simulator's log, and the window's lists beside it.
    if (const char* keep = std::getenv("TOLVANE_SOAK_LOG")) {
        QFile::remove(keep);
        QFile::copy(sim.LogPath(), keep);
        QFile out(QString(keep) + ".window");
        if (out.open(QIODevice::WriteOnly)) {
            for (auto* list : {ui().lstReceive, ui().lstReceiveTimeOut, ui().lstWinsockError, ui().lstCheckFault,
                               ui().lstSubError, ui().lstReConnectTimeOut})
                out.write((list->objectName() + ":\n" + Lines(list).join("\n") + "\n").toUtf8());
        }
    }

    window.StopRecording();
    const RecordingFile recording(recordPath.toStdString());
    auto recorded = [&recording](const std::string& where) {
        return static_cast<int>(recording.Number("SELECT count(*) FROM lines WHERE " + where));
    };
    const int recordedTimeOuts = recorded("list = 'ReceiveTimeOut'");
    const int recordedWinsock = recorded("list = 'WinsockError'");
    const int recordedCheckFaults = recorded("list = 'CheckFault'");
    const int recordedReplyErrors = recorded("list = 'SubError' AND line = '  Winsock_DataArrival'");

    const int timeOuts = Count(ui().lstReceiveTimeOut);
    const int winsock = Count(ui().lstWinsockError);
    const int checkFaults = Count(ui().lstCheckFault);
    const int replyErrors = SubErrorEntries(ui().lstSubError, "  Winsock_DataArrival");
    const int sendErrors = SubErrorEntries(ui().lstSubError, "  SendData_Timer");

    // Every attempt either reached the device as a connection or was refused
    // (or reset in its handshake) and logged as a client error; a refusal
    // that began while connected reset that connection.
    const int refused = static_cast<int>(window.Client().Attempts()) - summary["connections"].toInt();
    // A drop whose time-out a refusal's reset cut short is logged as the reset.
    const int dropsCut = sim.Count("fault", "refuse-abort-owed");
    const int refuseAborts = sim.Count("fault", "refuse-abort") + dropsCut;
    // logged -1: no line of its own; such faults show only in that the other
    // rows match (a delayed, split or joined reply must not be logged at all).
    const struct {
        const char* kind;
        int injected;
        int logged;
        int recorded;
    } rows[] = {
        {"drop", f["drop"].toInt(), -1, -1},
        {"drop, less those cut short by a refusal", f["drop"].toInt() - dropsCut, timeOuts, recordedTimeOuts},
        {"reset", f["reset"].toInt(), -1, -1},
        {"close", f["close"].toInt(), -1, -1},
        {"refused", refused, -1, -1},
        {"refuse-abort", refuseAborts, -1, -1},
        {"reset+close+refused+refuse-abort", f["reset"].toInt() + f["close"].toInt() + refused + refuseAborts, winsock,
         recordedWinsock},
        {"outband", f["outband"].toInt(), checkFaults, recordedCheckFaults},
        {"garbage", f["garbage"].toInt(), replyErrors, recordedReplyErrors},
        {"delay", f["delay"].toInt(), -1, -1},
        {"split", f["split"].toInt(), -1, -1},
        {"join", f["join"].toInt(), -1, -1},
    };
    QString report = QString::asprintf("fault soak: %d s, %d requests, %d connections\n", seconds,
                                       summary["requests"].toInt(), summary["connections"].toInt());
    report += QString::asprintf("  %-40s %9s %9s %9s\n", "kind", "injected", "logged", "recorded");
    for (const auto& r : rows) {
        report += r.logged < 0 ? QString::asprintf("  %-40s %9d\n", r.kind, r.injected)
                               : QString::asprintf("  %-40s %9d %9d %9d\n", r.kind, r.injected, r.logged, r.recorded);
    }
    report += QString::asprintf("  RSS %ld kB after warm-up, %ld kB at the end (%+ld kB)\n", rssStart, rssEnd,
                                rssEnd - rssStart);
    std::printf("\n%s", report.toUtf8().constData());
    std::fflush(stdout);
    // Beside the build, for the test command to show after the tests.
    QFile out(QStringLiteral(TOLVANE_SOAK_REPORT));
    if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) out.write(report.toUtf8());

    for (const auto& r : rows) {
        if (r.logged >= 0) {
            EXPECT_EQ(r.logged, r.injected) << r.kind;
            EXPECT_EQ(r.recorded, r.injected) << r.kind << " in the recording";
        }
    }
    for (const char* kind : {"drop", "delay", "reset", "close", "split", "join", "garbage", "outband"})
        EXPECT_GT(f[kind].toInt(), 0) << kind << " was never injected";
    EXPECT_EQ(sendErrors, 0);
    EXPECT_TRUE(errors.errors.empty());
    // Polling went on through every fault: requests arrived in every stretch of the run.
    // (A harsh run reconnects after a third of its requests, a second apart.)
    for (std::size_t i = 0; i < requestsPerWindow.size(); ++i)
        EXPECT_GT(requestsPerWindow[i], harsh ? 0 : 20) << "stretch " << i;
    // Memory stays flat: the lists grow by a few short lines per fault, nothing more.
    EXPECT_LT(rssEnd - rssStart, 32 * 1024);
}
