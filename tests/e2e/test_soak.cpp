#include <QFile>
#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>

#include "E2eSupport.h"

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
TEST_F(Operator, FaultSoak) {
    const int seconds = SoakSeconds();
    DevSim sim({"--answer", "band:0:100", "--crlf", "--seed", "20261220",      //
                "--p-drop", "0.02", "--p-delay", "0.03", "--delay-ms", "60",   //
                "--p-reset", "0.01", "--p-close", "0.01", "--p-split", "0.03", "--split-gap-ms", "3",
                "--p-join", "0.02", "--p-garbage", "0.02", "--p-outband", "0.02"});
    ASSERT_TRUE(sim.Started());
    Type(ui().txtTolvane, "50");
    Type(ui().txtValueRange, "50");
    Click(ui().chkTolvane);  // band 0..100, both ends included
    ConnectTo(sim, "20", "200");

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
    Spin(1500);  // the last fault's time-out and reconnect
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

    const int timeOuts = Count(ui().lstReceiveTimeOut);
    const int winsock = Count(ui().lstWinsockError);
    const int checkFaults = Count(ui().lstCheckFault);
    const int replyErrors = SubErrorEntries(ui().lstSubError, "  Winsock_DataArrival");
    const int sendErrors = SubErrorEntries(ui().lstSubError, "  SendData_Timer");

    std::printf("\nfault soak: %d s, %d requests, %d connections\n", seconds, summary["requests"].toInt(),
                summary["connections"].toInt());
    std::printf("  %-10s %9s %9s\n", "kind", "injected", "logged");
    // logged -1: no line of its own; such faults show only in that the other
    // rows match (a delayed, split or joined reply must not be logged at all).
    const struct {
        const char* kind;
        int injected;
        int logged;
    } rows[] = {
        {"drop", f["drop"].toInt(), timeOuts},
        {"reset", f["reset"].toInt(), -1},
        {"close", f["close"].toInt(), -1},
        {"reset+close", f["reset"].toInt() + f["close"].toInt(), winsock},
        {"outband", f["outband"].toInt(), checkFaults},
        {"garbage", f["garbage"].toInt(), replyErrors},
        {"delay", f["delay"].toInt(), -1},
        {"split", f["split"].toInt(), -1},
        {"join", f["join"].toInt(), -1},
    };
    for (const auto& r : rows) {
        if (r.logged < 0) {
            std::printf("  %-10s %9d %9s\n", r.kind, r.injected, "");
        } else {
            std::printf("  %-10s %9d %9d\n", r.kind, r.injected, r.logged);
        }
    }
    std::printf("  RSS %ld kB after warm-up, %ld kB at the end (%+ld kB)\n", rssStart, rssEnd, rssEnd - rssStart);
    std::fflush(stdout);

    for (const auto& r : rows) {
        if (r.logged >= 0) {
            EXPECT_EQ(r.logged, r.injected) << r.kind;
        }
    }
    for (const char* kind : {"drop", "delay", "reset", "close", "split", "join", "garbage", "outband"})
        EXPECT_GT(f[kind].toInt(), 0) << kind << " was never injected";
    EXPECT_EQ(sendErrors, 0);
    EXPECT_TRUE(errors.errors.empty());
    // Polling went on through every fault: requests arrived in every stretch of the run.
    for (std::size_t i = 0; i < requestsPerWindow.size(); ++i) EXPECT_GT(requestsPerWindow[i], 20) << "stretch " << i;
    // Memory stays flat: the lists grow by a few short lines per fault, nothing more.
    EXPECT_LT(rssEnd - rssStart, 32 * 1024);
}
