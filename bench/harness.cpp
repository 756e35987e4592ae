// SPDX-License-Identifier: Apache-2.0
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
//   tolvane-harness --fill-lists
//       fills every list of the window to its bound with lines such as the
//       window writes, through the lists' controls as the handlers do;
//       prints the memory before (window shown, lists empty) and after.
//   tolvane-harness --port N [--interval MS] [--timeout MS] [--request TEXT]
//                   [--cr] [--seconds S] [--replies N] [--rss-at N,N,...]
//       polls the device on 127.0.0.1:N for S seconds (default 10) or until
//       N replies have come, whichever is first. --no-connect leaves
//       Connect unticked: the window at rest. --round-trips opens the Round
//       trips window before Connect is ticked. --activate makes the window
//       the active one once shown, as a window manager does with the window
//       the operator works in (a private X server has none), so that a
//       widget in it can have the focus. --census prints to stderr, once the
//       run is over, every widget's drawing passes and pixels drawn.
//
// Times are CLOCK_MONOTONIC microseconds, the clock a parent process reads
// before starting the harness, so the two can be subtracted.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../tests/qt/QtTestSupport.h"
#include "Version.h"
#include "base/Conversions.h"
#include "base/RuntimeError.h"
#include "lines/EventLogs.h"
#include "lines/LineNotes.h"
#include "lines/LineStore.h"
#include "platform/qt/QtRuntime.h"
#include "platform/widgets/QtControls.h"
#include "ui/MainWindow.h"
#include "ui/Startup.h"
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
    bool fillLists = false;
    int port = 0;
    QString interval, timeout, request;
    bool cr = false;
    bool connect = true;
    bool roundTrips = false;
    bool activate = false;
    bool census = false;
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
        else if (a == "--fill-lists") o.fillLists = true;
        else if (a == "--census") o.census = true;
        else if (a == "--port") o.port = std::atoi(value());
        else if (a == "--interval") o.interval = value();
        else if (a == "--timeout") o.timeout = value();
        else if (a == "--request") o.request = value();
        else if (a == "--cr") o.cr = true;
        else if (a == "--no-connect") o.connect = false;
        else if (a == "--round-trips") o.roundTrips = true;
        else if (a == "--activate") o.activate = true;
        else if (a == "--seconds") o.seconds = std::atof(value());
        else if (a == "--replies") o.replies = std::atoll(value());
        else if (a == "--rss-at") {
            for (const QString& n : QString(value()).split(',', Qt::SkipEmptyParts)) o.rssAt.push_back(n.toLongLong());
        } else Usage(("unknown option " + a).c_str());
    }
    if (!o.startup && o.appendCost == 0 && !o.fillLists && (o.port <= 0 || o.port > 65535))
        Usage("--port N (1..65535) is needed");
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

// Every widget's drawing passes and the pixels they covered, from the
// moment Connect is ticked: which widgets a reply draws again.
class PaintCensus : public QObject {
public:
    bool counting = false;
    struct Count {
        long long passes = 0, pixels = 0;
    };
    std::map<std::string, Count> of;

    void Print(long long replies) const {
        for (const auto& [name, c] : of)
            std::fprintf(stderr, "census: %-48s %8lld passes %10lld pixels (%.2f passes, %.0f pixels a reply)\n",
                         name.c_str(), c.passes, c.pixels, replies ? double(c.passes) / double(replies) : 0.0,
                         replies ? double(c.pixels) / double(replies) : 0.0);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!counting || event->type() != QEvent::Paint || !watched->isWidgetType()) return false;
        // Named by the class and the names up to the window, so that the
        // parts of one list are told from another's.
        std::string name = watched->metaObject()->className();
        for (const QObject* o = watched; o && !o->isWindowType() && o->parent(); o = o->parent())
            if (!o->objectName().isEmpty()) name += " " + o->objectName().toStdString();
        Count& c = of[name];
        ++c.passes;
        for (const QRect& r : static_cast<QPaintEvent*>(event)->region()) c.pixels += r.width() * r.height();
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

// One list's lines, as the handlers write them: the line, its note, and the
// number of lines the entry has (the lines after the first continue it).
struct Entry {
    std::vector<std::string> lines;
    tolvane::LineNote note;
};

// Every list of the window filled to its bound, the way the handlers write:
// each line with its note through the list's control, the newest selected,
// and the window's event loop run now and then, as between replies. Receive
// empties itself past kReceiveListLimit lines, so it is at its bound with one
// line more; each other list is filled until its next entry would pass one
// of the bounds of its store (its line count or its text with the notes).
constexpr int kReceiveListLimit = tolvane::frmTolvane::kReceiveListLimit;

void FillLists(tolvane::qt::MainWindow& window) {
    using tolvane::lines::LineStore;
    auto& f = window.Form();
    QCoreApplication::processEvents();
    const long before = testsupport::RssKb();
    const long long t0 = MonotonicUs();

    const tolvane::qt::QtClock clock;
    std::string dateTime, timeText, timeOfDay;
    auto tell = [&] {
        dateTime = clock.DateText() + " " + clock.TimeText();
        timeText = clock.TimeText();
        timeOfDay = clock.TimeOfDay(clock.EpochMs());
    };
    tell();
    const std::string peer = "127.0.0.1:19256", state = "6";
    std::string mismatch = "Type mismatch";
    try {
        tolvane::TextToSingle("ERR 7\r\n");
    } catch (const tolvane::RuntimeError& e) { mismatch = e.Description(); }
    const std::string band = "outside the band in force 19256 \u00b1 10 (19246 to 19266), latched at " + timeOfDay;
    using Make = std::function<Entry(long long)>;
    struct Fill {
        const char* name;
        tolvane::qt::LogView* view;
        Make make;
        std::size_t maxLines;
    };
    const Fill fills[] = {
        {"lstReceive", f.lstReceive,
         [&](long long) {
             return Entry{{dateTime + " ==>19256\r\n"}, {timeOfDay, "0.213", {}}};
         },
         kReceiveListLimit + 1},
        // Ticks of the watchdog while the device is away, and the pair of
        // lines of the connection that ends them.
        {"lstReConnectTimeOut", f.lstReConnectTimeOut,
         [&](long long n) {
             if (n % 9 == 8)
                 return Entry{{"00: Connected from port 43917", "      @ " + dateTime}, {timeOfDay, {}, peer}};
             return Entry{{tolvane::logs::TwoDigitCount(n % 9 + 1) + ":" + state + ":" + dateTime},
                          {timeOfDay, {}, peer}};
         },
         LineStore::kMaxLines},
        {"lstWinsockError", f.lstWinsockError,
         [&](long long n) {
             return Entry{{tolvane::logs::TwoDigitCount(n + 1) + ":" + state + ":" + timeText},
                          {timeOfDay, {}, n % 2 ? "10061: Connection refused" : "closed by the device"}};
         },
         LineStore::kMaxLines},
        {"lstReceiveTimeOut", f.lstReceiveTimeOut,
         [&](long long n) {
             return Entry{{tolvane::logs::TwoDigitCount(n + 1) + ":" + state + ":" + timeText},
                          {timeOfDay, {}, "time-out 5000 ms: no reply; the request ended with CR"}};
         },
         LineStore::kMaxLines},
        {"lstCheckFault", f.lstCheckFault,
         [&](long long n) {
             return Entry{{tolvane::logs::TwoDigitCount(n + 1) + ": " + dateTime + ": 19301"},
                          {timeOfDay, "0.213", band}};
         },
         LineStore::kMaxLines},
        // The errors of a reply that is not a number, with the reply, and of
        // sends that find no room.
        {"lstSubError", f.lstSubError,
         [&](long long n) {
             const std::string head = tolvane::logs::TwoDigitCount(n + 1) + ":" + dateTime;
             if (n % 4 == 3)
                 return Entry{{head, "  SendData_Timer", "  Out of buffer space"},
                              {timeOfDay, {}, "SendData_Timer: Out of buffer space"}};
             return Entry{{head, "  Winsock_DataArrival", "  " + mismatch, "  ERR 7\r\n"},
                          {timeOfDay, {}, "Winsock_DataArrival: " + mismatch + "; data: ERR 7\r\n"}};
         },
         LineStore::kMaxLines},
    };

    // The entries of a list from the nth on, through its control; with
    // bounded, only while they fit within the bounds. Returns the lines and
    // their bytes (text and notes) appended.
    auto append = [&](const Fill& fill, tolvane::qt::QtListBox& list, long long& n, long long count, bool bounded) {
        long long lines = 0, bytes = 0;
        for (; lines < count; ++n) {
            if ((n & 1023) == 0) {
                tell();
                QCoreApplication::processEvents();  // the scroll bars and the drawing
            }
            Entry e = fill.make(n);
            const std::size_t noteBytes = tolvane::lines::EncodeNote(e.note).size();
            std::size_t entryBytes = 0;
            for (const std::string& line : e.lines) entryBytes += line.size() + noteBytes;
            if (bounded && (static_cast<std::size_t>(lines) + e.lines.size() > fill.maxLines ||
                            static_cast<std::size_t>(bytes) + entryBytes > LineStore::kMaxTextBytes))
                break;
            // As the reply handler does with Receive.
            if (fill.view == f.lstReceive && list.ListCount() > kReceiveListLimit) list.Clear();
            for (std::size_t i = 0; i < e.lines.size(); ++i) {
                e.note.continuation = i > 0;
                list.AddItem(e.lines[i], e.note);
            }
            tolvane::logs::SelectNewest(list);
            lines += static_cast<long long>(e.lines.size());
            bytes += static_cast<long long>(entryBytes);
        }
        QCoreApplication::processEvents();
        return std::pair{lines, bytes};
    };
    auto settle = [] {
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
    };

    std::string lists;
    long long allLines = 0, allBytes = 0;
    std::vector<std::pair<long long, long long>> filled;  // each list's next entry, and its lines
    for (const Fill& fill : fills) {
        tolvane::qt::QtListBox list(fill.view);
        long long n = 0;
        const auto [lines, bytes] = append(fill, list, n, std::numeric_limits<long long>::max(), true);
        if (list.ListCount() != lines) Usage((std::string(fill.name) + ": the list dropped lines").c_str());
        if (!lists.empty()) lists += ",";
        lists += "\"" + std::string(fill.name) + "\":{\"lines\":" + std::to_string(lines) +
                 ",\"bytes\":" + std::to_string(bytes) + "}";
        allLines += lines;
        allBytes += bytes;
        filled.emplace_back(n, lines);
    }
    settle();
    const long long t1 = MonotonicUs();
    const long atBound = testsupport::RssKb();

    // On past the bounds by half as many lines again: the oldest go, a tenth
    // of a bound at a time, and the memory they held is used again.
    for (std::size_t i = 0; i < std::size(fills); ++i) {
        tolvane::qt::QtListBox list(fills[i].view);
        long long n = filled[i].first;
        append(fills[i], list, n, filled[i].second / 2, false);
    }
    settle();
    long long pastCount = 0;
    for (const Fill& fill : fills) pastCount += fill.view->Count();
    std::printf(
        "{\"rss_before_kb\":%ld,\"rss_after_kb\":%ld,\"lines\":%lld,\"bytes\":%lld,\"fill_s\":%.3f,"
        "\"rss_past_kb\":%ld,\"lines_past\":%lld,\"lists\":{%s}}\n",
        before, atBound, allLines, allBytes, (t1 - t0) / 1e6, testsupport::RssKb(), pastCount, lists.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const long long started = MonotonicUs();
    const Options o = Parse(argc, argv);

    tolvane::qt::Startup startup(argc, argv);
    QApplication& app = startup.App();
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
    if (o.fillLists) {
        painted.then = [&] { QCoreApplication::quit(); };
        QApplication::exec();
        FillLists(window);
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
    PaintCensus census;
    if (o.census) app.installEventFilter(&census);
    long long replies = 0, timeouts = 0, winsockLines = 0;
    QObject::connect(f.lstWinsockError, &tolvane::qt::LogView::LineAdded, [&] { ++winsockLines; });
    std::vector<std::pair<long long, long>> rssMarks;
    std::size_t nextMark = 0;
    QObject::connect(f.lstReceiveTimeOut, &tolvane::qt::LogView::LineAdded, [&] { ++timeouts; });
    // Every reply adds one line to the receive list; so does each time-out.
    QObject::connect(f.lstReceive, &tolvane::qt::LogView::LineAdded, [&] {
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
        if (o.activate) window.activateWindow();
        if (o.roundTrips) window.OpenRoundTrips();
        QTimer::singleShot(500, Qt::PreciseTimer, &app, [&] {
            cpu0 = CpuSeconds();
            paints.passes = 0;
            census.counting = true;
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
    census.counting = false;
    if (o.census) census.Print(replies);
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
