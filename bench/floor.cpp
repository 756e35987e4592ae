// SPDX-License-Identifier: Apache-2.0
// The floor for the benchmarks: the monitor's own TCP client and timer, on
// the toolkit's event loop, with no window. It sends the request on every
// tick while connected and no reply is awaited, and reads each reply, as the
// monitor does; what the window costs on top of this is the window.
//
// With --label it also shows a window of one label, the width of the
// window's reply list and a line high, whose text is set to each reply's
// dated line: the least drawing a toolkit window can do for a reply (one
// widget's text, no list, no selection, no scroll, no indicator), reaching
// its X server as the window's own pictures do.
//
//   tolvane-floor --port N [--interval MS] [--seconds S] [--request TEXT] [--label]
//
// Connects to 127.0.0.1:N and prints one JSON line of figures, with
// CLOCK_MONOTONIC microseconds.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/qt/QtTcpClient.h"
#include "platform/widgets/QtControls.h"

namespace {

long long MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, interval = 500;
    double seconds = 10;
    std::string request = "19256";
    bool label = false;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--label") {
            label = true;
            --i;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "tolvane-floor: %s needs a value\n", a.c_str());
            return 2;
        }
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--interval") interval = std::atoi(argv[i + 1]);
        else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--request") request = argv[i + 1];
        else {
            std::fprintf(stderr, "tolvane-floor: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "tolvane-floor: --port N (1..65535) is needed\n");
        return 2;
    }
    // The window's own way to its X server, for a label shown.
    std::unique_ptr<tolvane::qt::DisplayChoice> display;
    std::unique_ptr<QCoreApplication> app;
    if (label) {
        display = std::make_unique<tolvane::qt::DisplayChoice>();
        app = std::make_unique<QApplication>(argc, argv);
        display->Opened();
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    std::unique_ptr<QWidget> window;
    QLabel* shown = nullptr;
    if (label) {
        window = std::make_unique<QWidget>();
        shown = new QLabel(window.get());
        shown->setGeometry(10, 10, 649, shown->fontMetrics().height() + 2);
        window->resize(669, shown->height() + 20);
        window->show();
    }
    tolvane::qt::QtTcpClient client;
    tolvane::qt::QtTimer tick(interval);
    bool ready = false;
    long long replies = 0;
    client.OnConnect({"Connect", [&] {
                          ready = true;
                          tick.Enabled(true);
                      }});
    client.OnDataArrival({"DataArrival", [&](tolvane::Long) {
                              std::string data;
                              client.GetData(data);
                              ready = true;
                              ++replies;
                              if (shown)
                                  shown->setText(
                                      QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yyyy hh:mm:ss ==>")) +
                                      QString::fromStdString(data));
                          }});
    tick.OnTimer({"Tick", [&] {
                      if (client.State() != tolvane::sckConnected || !ready) return;
                      client.SendData(request);
                      ready = false;
                  }});
    client.RemoteHost("127.0.0.1");  // loopback only
    client.RemotePort(port);
    const double cpu0 = CpuSeconds();
    const long long t0 = MonotonicUs();
    client.Connect();
    QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, app.get(), [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    std::printf("{\"connect_us\":%lld,\"end_us\":%lld,\"cpu_s\":%.6f,\"replies\":%lld}\n", t0, MonotonicUs(),
                CpuSeconds() - cpu0, replies);
    return 0;
}
