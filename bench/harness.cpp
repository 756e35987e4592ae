// Drives the real Tolvane window for the benchmarks. It builds the window with
// the Qt platform exactly as the program does, then works it the way an
// operator would: types the settings into the fields, clicks the two Change
// buttons, sets the address to 127.0.0.1 and ticks Connect. After the run it
// unticks Connect and prints one JSON line of figures on stdout.
//
//   tolvane-harness --startup
//       quits once the window has painted itself; prints when that was.
//   tolvane-harness --append-cost N
//       fills a list of the window to N lines, then times appending a line
//       with its newest line selected and drawn, and emptying the list.
//   tolvane-harness --port N [--interval MS] [--timeout MS] [--request TEXT]
//                   [--cr] [--seconds S] [--replies N] [--rss-at N,N,...]
//       polls the device on 127.0.0.1:N for S seconds (default 10) or until
//       N replies have come, whichever is first. --no-connect leaves
//       Connect unticked: the window at rest. --round-trips opens the Round
//       trips window before Connect is ticked.
//
// Times are CLOCK_MONOTONIC microseconds, the clock a parent process reads
// before starting the harness, so the two can be subtracted.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tests/qt/QtTestSupport.h"
#include "Version.h"
#include "platform/qt/QtControls.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

namespace {

long long MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

double CpuSeconds(bool user = true, bool system = true) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (user ? u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 : 0) +
           (system ? u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6 : 0);
}

// The high-water mark of this program's own memory. Not getrusage's
// ru_maxrss: on Linux that keeps, across exec, what the parent held when it
// forked, and a benchmark driver that has read a long log holds a lot.
long PeakRssKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
    std::fclose(f);
    return kb;
}

struct Options {
    bool startup = false;
    long long appendCost = 0;
    int port = 0;
    QString interval, timeout, request;
    bool cr = false;
    bool connect = true;
    bool roundTrips = false;
    double seconds = 10;
    long long replies = 0;
    std::vector<long long> rssAt;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr, "tolvane-harness: %s\n", why);
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
            return argv[++i];
        };
        if (a == "--startup") o.startup = true;
        else if (a == "--append-cost") o.appendCost = std::atoll(value());
        else if (a == "--port") o.port = std::atoi(value());
        else if (a == "--interval") o.interval = value();
        else if (a == "--timeout") o.timeout = value();
        else if (a == "--request") o.request = value();
        else if (a == "--cr") o.cr = true;
        else if (a == "--no-connect") o.connect = false;
        else if (a == "--round-trips") o.roundTrips = true;
        else if (a == "--seconds") o.seconds = std::atof(value());
        else if (a == "--replies") o.replies = std::atoll(value());
        else if (a == "--rss-at") {
            for (const QString& n : QString(value()).split(',', Qt::SkipEmptyParts)) o.rssAt.push_back(n.toLongLong());
        } else Usage(("unknown option " + a).c_str());
    }
    if (!o.startup && o.appendCost == 0 && (o.port <= 0 || o.port > 65535)) Usage("--port N (1..65535) is needed");
    return o;
}

// Counts the drawing passes of a widget that is drawn again with every reply.
class PaintCounter : public QObject {
public:
    long long passes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++passes;
        return false;
    }
};

// Notes the end of the window's first paint.
class FirstPaint : public QObject {
public:
    long long at = 0;
    std::function<void()> then;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (at == 0 && event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, [this] {  // after the paint has been drawn
                at = MonotonicUs();
                if (then) then();
            });
        }
        return false;
    }
};

double MedianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// What a writer pays for a line in a list of n lines, the way the handlers
// write: append, select the newest line, and the drawing that follows.
void AppendCost(tolvane::qt::MainWindow& window, long long n) {
    tolvane::qt::LogView* view = window.Form().lstReConnectTimeOut;
    tolvane::qt::QtListBox list(view);
    const std::string line = "      @ 20/12/2026 10:00:00";
    auto fill = [&] {
        while (list.ListCount() < n) view->AddLine(line);
        list.ListIndex(list.ListCount() - 1);
        QCoreApplication::processEvents();
    };
    fill();
    std::vector<double> append;
    for (int round = 0; round < 5; ++round) {
        constexpr int kLines = 2000;
        const long long t = MonotonicUs();
        for (int i = 0; i < kLines; ++i) {
            list.AddItem(line);
            list.ListIndex(list.ListCount() - 1);
            QCoreApplication::processEvents();  // the scroll bars and the drawing
        }
        append.push_back(static_cast<double>(MonotonicUs() - t) / kLines);
    }
    std::vector<double> clear;
    for (int round = 0; round < 5; ++round) {
        fill();
        const long long t = MonotonicUs();
        list.Clear();
        QCoreApplication::processEvents();
        clear.push_back(static_cast<double>(MonotonicUs() - t));
    }
    std::printf("{\"lines\":%lld,\"append_us\":%.3f,\"clear_us\":%.1f,\"rss_kb\":%ld}\n", n, MedianOf(append),
                MedianOf(clear), testsupport::RssKb());
}

}  // namespace

int main(int argc, char** argv) {
    const long long started = MonotonicUs();
    const Options o = Parse(argc, argv);

    // As the program itself starts.
    tolvane::qt::DisplayChoice display;
    QApplication app(argc, argv);
    display.Opened();
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION_TEXT));
    tolvane::qt::InstallFontSubstitutes();
    tolvane::qt::MainWindow window;
    FirstPaint painted;
    window.installEventFilter(&painted);
    window.Load();
    window.show();

    if (o.startup) {
        painted.then = [&] { QCoreApplication::quit(); };
        QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });
        const int rc = QApplication::exec();
        std::printf("{\"main_us\":%lld,\"shown_us\":%lld,\"rss_kb\":%ld}\n", started, painted.at, testsupport::RssKb());
        return rc;
    }

    auto& f = window.Form();
    if (o.appendCost > 0) {
        painted.then = [&] { QCoreApplication::quit(); };
        QApplication::exec();
        AppendCost(window, o.appendCost);
        return 0;
    }

    // The operator's settings: interval first, so that a short time-out is
    // not raised above a long default interval.
    if (!o.interval.isEmpty()) {
        f.txtNewInterval->setText(o.interval);
        f.cmdChangeTimeInterval->click();
    }
    if (!o.timeout.isEmpty()) {
        f.txtNewReceiveTimeout->setText(o.timeout);
        f.cmdChangeTimeOut->click();
    }
    if (!o.request.isEmpty()) f.txtSendData->setText(o.request);
    if (o.cr != f.chkWithCR->isChecked()) f.chkWithCR->click();
    f.txtIP->setText(QStringLiteral("127.0.0.1"));  // loopback only
    f.txtPort->setText(QString::number(o.port));

    PaintCounter paints;
    f.lstReceive->viewport()->installEventFilter(&paints);
    long long replies = 0, timeouts = 0, winsockLines = 0;
    QObject::connect(f.lstWinsockError, &tolvane::qt::LogView::LineAdded, [&] { ++winsockLines; });
    std::vector<std::pair<long long, long>> rssMarks;
    std::size_t nextMark = 0;
    QObject::connect(f.lstReceiveTimeOut, &tolvane::qt::LogView::LineAdded, [&] { ++timeouts; });
    // Every reply adds one line to the receive list; so does each time-out.
    QObject::connect(f.lstReceive, &tolvane::qt::LogView::LineAdded,
                     [&] {
                         ++replies;
                         const long long answered = replies - timeouts;
                         while (nextMark < o.rssAt.size() && answered >= o.rssAt[nextMark])
                             rssMarks.emplace_back(o.rssAt[nextMark++], testsupport::RssKb());
                         if (o.replies > 0 && answered >= o.replies) QCoreApplication::quit();
                     });

    // The run starts once the window has drawn itself and settled.
    double cpu0 = 0, sys0 = 0;
    long long t0 = 0;
    painted.then = [&] {
        if (o.roundTrips) window.OpenRoundTrips();
        QTimer::singleShot(500, Qt::PreciseTimer, &app, [&] {
            cpu0 = CpuSeconds();
            paints.passes = 0;
            sys0 = CpuSeconds(false, true);
            t0 = MonotonicUs();
            if (o.connect) f.chkConnect->click();
            QTimer::singleShot(static_cast<int>(o.seconds * 1000), Qt::PreciseTimer, &app,
                               [] { QCoreApplication::quit(); });
        });
    };
    QApplication::exec();
    const long long t1 = MonotonicUs();
    const double cpu = CpuSeconds() - cpu0;
    const double sys = CpuSeconds(false, true) - sys0;
    const long rssEnd = testsupport::RssKb();
    if (f.chkConnect->isChecked()) f.chkConnect->click();

    std::string marks;
    for (const auto& [at, kb] : rssMarks) {
        if (!marks.empty()) marks += ",";
        marks += "\"" + std::to_string(at) + "\":" + std::to_string(kb);
    }
    std::printf(
        "{\"main_us\":%lld,\"shown_us\":%lld,\"connect_us\":%lld,\"end_us\":%lld,\"cpu_s\":%.6f,\"sys_s\":%.6f,"
        "\"cpu_total_s\":%.6f,\"replies\":%lld,\"timeouts\":%lld,\"rss_kb\":%ld,\"peak_rss_kb\":%ld,"
        "\"rss_at\":{%s},\"winsock_lines\":%lld,\"attempts\":%llu,\"paints\":%lld}\n",
        started, painted.at, t0, t1, cpu, sys, CpuSeconds(), replies - timeouts, timeouts, rssEnd, PeakRssKb(),
        marks.c_str(), winsockLines, static_cast<unsigned long long>(window.Client().Attempts()), paints.passes);
    return 0;
}
