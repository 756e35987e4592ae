// Polling benchmark: the real window against the device simulator on
// 127.0.0.1 with the default intervals. Reports the CPU the program uses
// while idle and while polling, its memory, and how exactly the requests keep
// their interval. Exits non-zero when a goal is missed.
//   bench_polling [seconds]   (default 20)
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "../tests/e2e/DevSim.h"
#include "../tests/qt/QtTestSupport.h"
#include "platform/qt/QtControls.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

namespace {

// Measures the window from inside its own process: Run turns the Qt event loop for a fixed span,
// and the growth of CpuSeconds over that span, divided by the time, is the share of one core. main
// takes the idle window first, then connects, lets it settle, polls and disconnects, and
// afterwards derives the request intervals from the simulator's log. Goal prints each verdict and
// counts the misses in failures, which lead to exit status 1; status 2 means there was too little
// to judge.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}


// Waits in an event loop because a plain sleep would also stop the window's timers and socket
// events.
void Run(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

int failures = 0;
void Goal(bool met, const char* text) {
    std::printf("  [%s] %s\n", met ? "met" : "MISSED", text);
    if (!met) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before QApplication, which reads the variable when constructed; the final 0 keeps
    // a platform already set.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    tolvane::qt::InstallFontSubstitutes();
    // Text that is no number gives 0 and so runs 5 seconds, still enough at 500 ms for the ten
    // gaps required below.
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 20;

    DevSim sim({"--answer", "echo", "--crlf"});
    if (!sim.Started()) {
        std::fprintf(stderr, "the device simulator did not start\n");
        return 2;
    }
    tolvane::qt::MainWindow window;
    window.Load();
    window.show();
    Run(500);

    // Idle: the window open, not connected.
    const double idleCpu0 = CpuSeconds();
    Run(3000);
    const double idleCpu = (CpuSeconds() - idleCpu0) / 3.0;

    window.Form().txtIP->setText("127.0.0.1");
    window.Form().txtPort->setText(QString::number(sim.Port()));
    window.Form().chkConnect->click();
    // Keeps the cost of connecting out of the polling figures and the memory baseline.
    Run(2000);
    const long rss0 = testsupport::RssKb();
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    Run(seconds * 1000);
    const double pollCpu = (CpuSeconds() - cpu0) / (wall.elapsed() / 1000.0);
    const long rss1 = testsupport::RssKb();
    window.Form().chkConnect->click();
    sim.Stop();

    std::vector<double> gaps;
    double last = -1;
    for (const QJsonObject& o : sim.Log()) {
        if (o["event"].toString() != "request") continue;
        const double t = o["t_us"].toDouble() / 1000.0;
        // Gaps lie between neighbouring requests, in milliseconds; the -1 start marks that none
        // came before.
        if (last >= 0) gaps.push_back(t - last);
        last = t;
    }
    if (gaps.size() < 10) {
        std::fprintf(stderr, "too few requests: %zu\n", gaps.size());
        return 2;
    }
    gaps.erase(gaps.begin());  // the first follows the connection, not a reply
    const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
    std::vector<double> dev;
    for (double g : gaps) dev.push_back(std::fabs(g - 500.0));
    std::sort(dev.begin(), dev.end());
    // With 40 gaps the index is 39, the largest deviation, so in short runs one late request
    // decides this goal.
    const double p99 = dev[std::min(dev.size() - 1, static_cast<std::size_t>(dev.size() * 0.99))];

    std::printf("polling benchmark: %d s at the default 500 ms interval, %zu requests\n", seconds, gaps.size() + 1);
    std::printf("  CPU idle     %.3f %% of one core\n", idleCpu * 100);
    std::printf("  CPU polling  %.3f %% of one core\n", pollCpu * 100);
    std::printf("  interval     mean %.2f ms, |deviation| p99 %.2f ms, max %.2f ms\n", mean, p99, dev.back());
    std::printf("  RSS          %ld kB after connecting, %ld kB at the end\n", rss0, rss1);
    Goal(idleCpu < 0.005, "idle below 0.5 % of a core");
    Goal(pollCpu < 0.02, "polling below 2 % of a core");
    Goal(std::fabs(mean - 500.0) < 2.0, "mean interval within 2 ms of 500 ms");
    Goal(p99 < 20.0, "99 % of intervals within 20 ms of 500 ms");
    Goal(rss1 - rss0 < 2048, "memory grows by less than 2 MB");
    return failures == 0 ? 0 : 1;
}
