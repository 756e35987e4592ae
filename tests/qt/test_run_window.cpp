// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QLogValueAxis>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScatterSeries>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <QValueAxis>
#include <functional>

#include "QtTestSupport.h"
#include "WindowFixture.h"
#include "lines/LineNotes.h"
#include "platform/widgets/LogView.h"
#include "platform/widgets/RunIndicator.h"
#include "record/Recorder.h"
#include "record/RunReplay.h"
#include "roundtrips/RoundTripsWindow.h"
#include "ui/MainWindow.h"
#include "ui_frmTolvane.h"

using namespace tolvane;
using testsupport::LoopbackDevice;
using testsupport::Spin;
using testsupport::WaitUntil;

namespace {

// Adds to the window fixture a way to read a list row as a screen reader does. The tests drive the
// window through TickConnect(), which toggles Connect: a first call starts the polling and a
// second one ends it. In between, WaitUntil() and Spin() keep the event loop running, without
// which neither the monitor nor the device would get on.
class RunWindow : public testsupport::WindowTest {
protected:
    // Asks the list's accessible interface for its child at `row`, so the text comes by the path
    // assistive technology takes, not from the list's own NoteText(). A row without an accessible
    // item gives an empty string, which then fails the caller's comparison. The list itself must
    // have an interface, as that pointer is used at once.
    static QString Description(QWidget* list, int row) {
        QAccessibleInterface* item = QAccessible::queryAccessibleInterface(list)->child(row);
        return item ? item->text(QAccessible::Description) : QString();
    }
};

}  // namespace

TEST_F(RunWindow, EachReplyCarriesItsRoundTripAgainstADeviceThatTakes50Ms) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer, "42.5\r\n", 50);
    Open(device.Port(), "100", "1000");
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceive->Count() >= 4; }, 10000));
    // Connect is unticked before the rows are read, so that the rows and the figures compared
    // below belong to a finished run.
    TickConnect();
    // A whole description looks like "14:05:09.123, round trip 50.412 ms". The one capture is the
    // figure, with exactly three decimals, here 50.412. The anchors make a line with a reason
    // appended, or with no round trip, fail to match.
    const QRegularExpression pattern(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3}, round trip (\\d+\\.\\d{3}) ms$"));
    for (int row = 0; row < ui().lstReceive->Count(); ++row) {
        const QString description = Description(ui().lstReceive, row);
        const auto match = pattern.match(description);
        ASSERT_TRUE(match.hasMatch()) << description.toStdString();
        const double ms = match.captured(1).toDouble();
        // The device answers after 50 ms. The lower bound allows 1 ms less for the two clocks to
        // differ, the upper one 100 ms more for a busy machine. A round trip measured from the
        // wrong moment, such as the previous request, would tend to fall outside.
        EXPECT_GE(ms, 49.0) << row;
        EXPECT_LE(ms, 150.0) << row;
        EXPECT_EQ(ui().lstReceive->NoteText(row), description) << "the tooltip says the same";
    }
    // The run indicator's details are the run's figures.
    const QString figures = QAccessible::queryAccessibleInterface(ui().shpRun)->text(QAccessible::Description);
    EXPECT_TRUE(figures.startsWith("Since the window opened:\n  requests ")) << figures.toStdString();
    EXPECT_TRUE(figures.contains("availability 100.00 %")) << figures.toStdString();
    EXPECT_EQ(ui().shpRun->Details(), figures);
    EXPECT_TRUE(errors.errors.empty());
}

// The note of a line reaches the operator twice, as a tooltip and as the accessible description,
// and both must read the same. Connect is never ticked here, so the one line in the list is the
// one added by hand.
TEST_F(RunWindow, ATooltipShowsTheLinesNote) {
    Open(1);
    // The second argument is the note, its parts separated by \x1f. The middle part is empty and
    // leaves no trace in the text shown: "14:05:09.123, 10061: Connection refused" has one comma,
    // not two. The literal is split before 10061 because a hex escape takes every hex digit that
    // follows it, so "\x1f10061" would be read as one escape.
    ui().lstWinsockError->AddLine("01:9:14:05:09",
                                  "14:05:09.123\x1f\x1f"
                                  "10061: Connection refused");
    Spin(50);
    QWidget* viewport = ui().lstWinsockError->viewport();
    const QPoint at = ui().lstWinsockError->RowRect(0).center();
    // The help event is sent straight to the viewport, so the test needs neither a real pointer
    // nor the delay before a tooltip. The event wants the point twice, local to the viewport and
    // on the screen.
    QHelpEvent help(QEvent::ToolTip, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &help);
    EXPECT_EQ(QToolTip::text(), "14:05:09.123, 10061: Connection refused");
    EXPECT_EQ(Description(ui().lstWinsockError, 0), "14:05:09.123, 10061: Connection refused");
    // The tooltip belongs to the application, not to this window, and would otherwise still be
    // there for a later test.
    QToolTip::hideText();
}

// Follows a line-end choice from the menu to the bytes the device receives. Each case builds a
// main window and a device of its own, so no choice carries over to the next case and the
// fixture's own window stays unused.
TEST_F(RunWindow, TheLineEndOnTheWire) {
    const struct {
        const char* ending;
        QByteArray bytes;
    } cases[] = {{"LF", "19256\n"}, {"CRLF", "19256\r\n"}, {"CR", "19256\r"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        qt::MainWindow w;
        LoopbackDevice device(LoopbackDevice::Mode::Answer, "1\n");
        w.Form().txtInterval->setText("50");
        w.Load();
        w.show();
        w.Form().txtIP->setText("127.0.0.1");
        w.Form().txtPort->setText(QString::number(device.Port()));
        QAction* choice = nullptr;
        for (QAction* a : w.LineEndingMenu()->actions())
            if (a->text() == c.ending) choice = a;
        ASSERT_NE(choice, nullptr);
        choice->trigger();
        EXPECT_EQ(w.Form().chkWithCR->text(), c.ending) << "the caption names the choice";
        EXPECT_TRUE(choice->isChecked());
        // Choosing an ending in the menu changes the caption of this box and ticks the menu entry.
        // The box is then clicked as well, before Connect, so that the first request already goes
        // out with the ending.
        w.Form().chkWithCR->click();
        QTest::mouseClick(w.Form().chkConnect, Qt::LeftButton);
        // Two requests are needed, because the check below looks at two in a row.
        ASSERT_TRUE(WaitUntil([&] { return device.requestsMs.size() >= 2; }, 10000));
        w.Form().chkConnect->click();
        // Two requests back to back show that the ending follows each one and that nothing else
        // comes between them: for CR the stream must start "19256\r19256\r". A CRLF sent for LF
        // fails at the sixth byte. Only the start is compared, as more requests may have arrived
        // before Connect was unticked.
        EXPECT_TRUE(device.received.startsWith(c.bytes + c.bytes)) << device.received.toStdString();
    }
}

// Takes the window through its life beside a running monitor: opened by its shortcut, drawn at a
// bounded rate, closed without stopping the polling, and opened again over events that happened
// while it was away.
TEST_F(RunWindow, TheRoundTripsWindow) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer, "1\r\n", 5);
    Open(device.Port(), "20", "1000");
    EXPECT_EQ(window.RoundTrips(), nullptr);
    window.activateWindow();
    // A shortcut works only in the active window. The main window is activated again before the
    // second Ctrl+R, since the Round trips window may have taken the focus when it opened.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    qt::RoundTripsWindow* plot = window.RoundTrips();
    ASSERT_NE(plot, nullptr) << "Ctrl+R opens it";
    EXPECT_TRUE(plot->isVisible());
    EXPECT_EQ(plot->windowModality(), Qt::NonModal);
    EXPECT_EQ(plot->windowTitle(), "Round trips");
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(window.RoundTrips(), plot) << "one at a time";

    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return window.Logic().Statistics().sinceOpen.replies >= 20; }, 10000));
    // The count of redraws is compared over one second of steady replies, which arrive far more
    // often than the plot may draw. At 4 a second about 4 are due; the lower bound of 2 shows that
    // it draws without being asked.
    const int before = plot->Redraws();
    Spin(1000);
    const int redraws = plot->Redraws() - before;
    EXPECT_GE(redraws, 2);
    EXPECT_LE(redraws, 6) << "at most 4 a second, with a margin";
    // Draws at once, so that the checks that follow don't depend on when the last timed redraw
    // fell.
    plot->Refresh();
    EXPECT_GE(plot->Series().count(), 2);
    EXPECT_TRUE(plot->FiguresText().contains("requests ")) << plot->FiguresText().toStdString();

    // Closed, it draws nothing and the monitor goes on.
    plot->close();
    // RoundTrips() becomes null only after the event loop has run, hence the wait. From here
    // `plot` is not used until OpenRoundTrips() gives it a new window.
    EXPECT_TRUE(WaitUntil([&] { return window.RoundTrips() == nullptr; }, 2000));
    const auto replies = window.Logic().Statistics().sinceOpen.replies;
    EXPECT_TRUE(WaitUntil([&] { return window.Logic().Statistics().sinceOpen.replies > replies + 5; }, 5000));
    EXPECT_TRUE(ui().chkConnect->isChecked());

    // Time-outs are marked on the time axis of a window opened later.
    device.SetMode(LoopbackDevice::Mode::Silent);
    // The time-outs happen while no Round trips window is open. The window opened afterwards can
    // therefore know of them only from the statistics the monitor keeps, not from having watched
    // them.
    ASSERT_TRUE(WaitUntil([&] { return window.Logic().Statistics().sinceOpen.timeOuts >= 1; }, 5000));
    TickConnect();
    plot = window.OpenRoundTrips();
    EXPECT_GE(plot->TimeOuts().count(), 1);
    // Marks lie on the bottom of the round trip axis, which is 0 while the axis is linear, as it
    // is in a new window.
    EXPECT_EQ(plot->TimeOuts().at(0).y(), 0.0);
    EXPECT_TRUE(errors.errors.empty());
}

// ------------------------------------------------ the Round trips window's plot

namespace {

// The Round trips window over statistics the test fills itself, as the
// monitor's handlers fill them.
class RoundTripsPlot : public ::testing::Test {
protected:
    static constexpr std::int64_t kStart = 1'797'760'800'000;  // 20/12/2026 10:00 UTC

    // The size is set because the number of points drawn on a line is bounded by the window's
    // width. The window must be exposed before a test starts, as it does not redraw while hidden.
    void SetUp() override {
        plot.resize(900, 460);
        plot.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&plot));
    }
    // n replies of `ms` each, 100 ms apart from `atMs` on.
    void Replies(std::int64_t atMs, int n, double ms) {
        // Each reply is preceded by its request, so that the two counts in the figures stay in
        // step. RunStatistics takes microseconds: 2.0 ms is passed on as 2000. The replies stay
        // 100 ms apart whatever their round trip, so Replies(100, 5, 2.0) ends at 500.
        for (int i = 0; i < n; ++i) {
            stats.Request();
            stats.Reply(kStart + atMs + 100 * i, static_cast<std::int64_t>(ms * 1000));
        }
    }
    // The text is compared with its mnemonic sign, as in "Fit to p&99". A box that is not found is
    // reported under the text asked for, which names the caption that changed.
    QCheckBox* Box(const char* text) {
        for (auto* box : plot.findChildren<QCheckBox*>())
            if (box->text() == text) return box;
        ADD_FAILURE() << text;
        return nullptr;
    }
    QPushButton* Button(const char* text) {
        for (auto* button : plot.findChildren<QPushButton*>())
            if (button->text() == text) return button;
        ADD_FAILURE() << text;
        return nullptr;
    }

    // Declared first, so it is there before the window is built and until after it is destroyed.
    // Most tests end by checking that nothing was reported to it.
    testsupport::ErrorRecorder errors;
    // Must stand before `plot`, which is built on a reference to it and reads it at each
    // Refresh(). Members are destroyed in reverse order, so the window goes before the statistics
    // it draws.
    RunStatistics stats;
    qt::RoundTripsWindow plot{stats};
};

}  // namespace

// Five connections of five replies each. The first three end in a time-out, a socket error and a
// close, the fourth simply by a new connection. Each must give a line of its own, and each of the
// three events a mark in its own series.
TEST_F(RoundTripsPlot, EachKindOfEventIsItsOwnSeriesAndBreaksTheLine) {
    stats.Connection(kStart);
    Replies(100, 5, 2.0);  // 100 .. 500
    stats.TimeOut(kStart + 1000);
    stats.Connection(kStart + 1100);
    Replies(1200, 5, 3.0);  // 1200 .. 1600
    stats.SocketError(kStart + 2000);
    stats.Connection(kStart + 2100);
    Replies(2200, 5, 4.0);  // 2200 .. 2600
    stats.Close(kStart + 3000);
    stats.Connection(kStart + 3100);
    Replies(3200, 5, 5.0);            // 3200 .. 3600
    stats.Connection(kStart + 4000);  // the operator reconnected
    Replies(4100, 5, 6.0);            // 4100 .. 4500
    plot.Refresh();

    const struct {
        const char* what;
        const QScatterSeries& marks;
        std::int64_t atMs;
    } marks[] = {{"time-out", plot.TimeOuts(), 1000},
                 {"socket error", plot.SocketErrors(), 2000},
                 {"close", plot.Closes(), 3000}};
    // A set drops duplicates, so a size of 3 means that no two of the three series share a name or
    // a colour.
    QSet<QString> names;
    QSet<QRgb> colours;
    for (const auto& m : marks) {
        SCOPED_TRACE(m.what);
        ASSERT_EQ(m.marks.count(), 1);
        EXPECT_EQ(m.marks.at(0), QPointF(static_cast<double>(kStart + m.atMs), 0.0));
        names << m.marks.name();
        colours << m.marks.color().rgb();
    }
    EXPECT_EQ(names.size(), 3) << "each has its own legend";
    EXPECT_EQ(colours.size(), 3) << "and its own colour";

    // One line per connection, none across a break.
    const QList<const QLineSeries*> lines = plot.Lines();
    // The moment of the first reply after each break, in milliseconds from kStart. None is the
    // moment of the connection itself: a connection starts a line but adds no point to it.
    const std::int64_t firsts[] = {100, 1200, 2200, 3200, 4100};
    ASSERT_EQ(lines.size(), std::ssize(firsts));
    for (int i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const double from = static_cast<double>(kStart + firsts[i]);
        ASSERT_EQ(lines[i]->count(), 5);
        EXPECT_EQ(lines[i]->at(0).x(), from);
        EXPECT_EQ(lines[i]->at(4).x(), from + 400);
        EXPECT_EQ(lines[i]->at(0).y(), 2.0 + i);
        EXPECT_EQ(lines[i]->color(), lines[0]->color()) << "the same round trips";
    }
    // Series() is the newest line. No dots are expected, since every connection here has enough
    // round trips for a line.
    EXPECT_EQ(&plot.Series(), lines.back());
    EXPECT_EQ(plot.Dots().count(), 0);
    EXPECT_TRUE(errors.errors.empty());
}

// A reply not as expected is marked on the time axis in a series of its own,
// named in the legend once there is one; it keeps its round trip and breaks
// no line.
TEST_F(RoundTripsPlot, AReplyNotAsExpectedHasItsOwnMark) {
    // Finds the legend entry by the name of its series and tells whether it is visible. The plot
    // is asked anew on each call, as the answer changes once the first fault is drawn. Without an
    // entry of that name the answer is false.
    auto legendShown = [&] {
        bool shown = false;
        for (QLegendMarker* m : plot.findChild<QChartView*>()->chart()->legend()->markers())
            if (m->label() == plot.ExpectFaults().name()) shown = m->isVisible();
        return shown;
    };
    stats.Connection(kStart);
    Replies(100, 5, 2.0);
    plot.Refresh();
    EXPECT_EQ(plot.ExpectFaults().count(), 0);
    EXPECT_FALSE(legendShown()) << "no legend for what has not happened";
    // The fault has the moment of a reply already recorded, the third of 100, 200, 300, 400 and
    // 500. That reply must keep its point, so the line below has all 5 + 5 = 10 points and the
    // mark comes on top of them.
    stats.ExpectFault(kStart + 300);
    Replies(600, 5, 2.0);
    plot.Refresh();
    ASSERT_EQ(plot.ExpectFaults().count(), 1);
    EXPECT_EQ(plot.ExpectFaults().at(0), QPointF(static_cast<double>(kStart + 300), 0.0));
    EXPECT_TRUE(legendShown());
    // Compared with each of the other three kinds of mark, as they all lie on the same axis and
    // only colour and legend tell them apart.
    for (const QScatterSeries* other : {&plot.TimeOuts(), &plot.SocketErrors(), &plot.Closes()}) {
        EXPECT_NE(other->color(), plot.ExpectFaults().color());
        EXPECT_NE(other->name(), plot.ExpectFaults().name());
    }
    ASSERT_EQ(plot.Lines().size(), 1) << "no break";
    EXPECT_EQ(plot.Lines()[0]->count(), 10);
}

// In the fixture's test a new connection follows every event and would break the line by itself.
// Here nothing but the one event lies between the replies at 300 and 500, so the break can come
// only from it.
TEST(RoundTripsPlotBreaks, EachBreaksTheLineOnItsOwn) {
    const struct {
        const char* what;
        // A pointer to a member function, so that one loop can call four different events. It fits
        // them because each takes just the moment.
        void (RunStatistics::*event)(std::int64_t);
    } cases[] = {{"time-out", &RunStatistics::TimeOut},
                 {"socket error", &RunStatistics::SocketError},
                 {"close", &RunStatistics::Close},
                 {"connection", &RunStatistics::Connection}};
    const std::int64_t start = 1'797'760'800'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RunStatistics stats;
        for (const std::int64_t at : {100, 200, 300}) stats.Reply(start + at, 1000);
        (stats.*c.event)(start + 400);
        for (const std::int64_t at : {500, 600}) stats.Reply(start + at, 2000);
        // Built after the events and never shown: Refresh() draws the whole history from the
        // statistics, even without a visible window. Round trips of 1000 and 2000 microseconds
        // come out as 1.0 and 2.0 ms.
        qt::RoundTripsWindow plot(stats);
        plot.Refresh();
        const QList<const QLineSeries*> lines = plot.Lines();
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(lines[0]->points(),
                  (QList<QPointF>{{start + 100.0, 1.0}, {start + 200.0, 1.0}, {start + 300.0, 1.0}}));
        EXPECT_EQ(lines[1]->points(), (QList<QPointF>{{start + 500.0, 2.0}, {start + 600.0, 2.0}}));
    }
}

// The chart has a fixed number of lines to give out. When there are more connections than lines,
// the newest get them and the round trips of the others become dots, so that none is lost from
// view.
TEST_F(RoundTripsPlot, ManyReconnectsAreDotsBeyondTheBoundOfLines) {
    // Twice as many connections as there are lines, each with two round
    // trips, then one connection with a single round trip.
    const int connections = 2 * qt::RoundTripsWindow::kMaxLines;
    // Connection c starts at 1000 * c ms, has replies 100 and 200 ms later and closes after 500
    // ms. Its round trip is 1.0 + c, so a point tells by its height which connection it belongs
    // to.
    for (int c = 0; c < connections; ++c) {
        stats.Connection(kStart + 1000 * c);
        Replies(1000 * c + 100, 2, 1.0 + c);
        stats.Close(kStart + 1000 * c + 500);
    }
    stats.Connection(kStart + 1000 * connections);
    Replies(1000 * connections + 100, 1, 9.0);
    plot.Refresh();

    const QList<const QLineSeries*> lines = plot.Lines();
    ASSERT_EQ(lines.size(), qt::RoundTripsWindow::kMaxLines);
    for (int i = 0; i < lines.size(); ++i) {
        // The newest connections are lines, each of its own two round trips.
        const int c = connections - qt::RoundTripsWindow::kMaxLines + i;
        ASSERT_EQ(lines[i]->count(), 2) << i;
        EXPECT_EQ(lines[i]->at(0), QPointF(static_cast<double>(kStart + 1000 * c + 100), 1.0 + c)) << i;
        EXPECT_EQ(lines[i]->at(1), QPointF(static_cast<double>(kStart + 1000 * c + 200), 1.0 + c)) << i;
    }
    // The older ones and the lone round trip are dots: every round trip shows.
    ASSERT_EQ(plot.Dots().count(), 2 * (connections - qt::RoundTripsWindow::kMaxLines) + 1);
    // The lone round trip of the newest connection comes first among the dots, before those of the
    // older connections. Closes have no such bound: each of them keeps its mark.
    EXPECT_EQ(plot.Dots().at(0), QPointF(static_cast<double>(kStart + 1000 * connections + 100), 9.0));
    EXPECT_EQ(plot.Closes().count(), connections);

    // Once the record holds one connection only, the lines no longer needed are emptied.
    stats.Connection(kStart + 1000 * connections + 500);
    // As many replies as the record can hold push out everything recorded before them, so all
    // earlier connections and their lines are gone at the next Refresh().
    Replies(1000 * connections + 600, static_cast<int>(RoundTripRecord::kCapacity), 2.0);
    plot.Refresh();
    ASSERT_EQ(plot.Lines().size(), 1);
    // A long line is thinned to at most 4 points for each pixel of the window's width, 3600 at a
    // width of 900, however many replies the record holds.
    EXPECT_LE(plot.Lines()[0]->count(), 4 * plot.width());
    // Adds up the points of every line in the chart, including those Lines() does not report. If
    // the sum equals the one line in use, the others have been emptied and no old round trips
    // remain on screen.
    qsizetype drawn = 0;
    for (const QAbstractSeries* s : plot.Series().chart()->series())
        if (const auto* line = qobject_cast<const QLineSeries*>(s); line && !qobject_cast<const QScatterSeries*>(s))
            drawn += line->count();
    EXPECT_EQ(drawn, plot.Lines()[0]->count());
    EXPECT_EQ(plot.Dots().count(), 0);
    EXPECT_TRUE(errors.errors.empty());
}

TEST_F(RoundTripsPlot, TheRoundTripAxisLinearLogarithmicOrFittedToTheP99) {
    // Sub-millisecond round trips under one spike of 300 ms, and a time-out.
    stats.Connection(kStart);
    // Of 201 round trips only one is the spike, about 0.5 %, so the 99th percentile is still 0.3
    // ms. A fitted axis can thus cut the spike off, while an axis over everything must reach 300
    // ms.
    Replies(100, 200, 0.3);
    Replies(20'100, 1, 300.0);
    stats.TimeOut(kStart + 21'000);
    plot.Refresh();
    EXPECT_FALSE(plot.Logarithmic()) << "linear unless asked";
    EXPECT_FALSE(plot.FitToP99());

    // The rows build on each other, so their order matters. Each click toggles one box and leaves
    // the other as it was: the fourth row unticks Logarithmic while the fit stays on, and the
    // fifth unticks the fit, which must bring back the first view. A logarithmic axis starts at
    // 0.1, as zero has no logarithm.
    const struct {
        const char* box;  // ticked by a click, in turn
        bool logarithmic, fit;
        QAbstractAxis::AxisType type;
        double bottom, top, highest;  // the top is a round figure from top to highest
    } views[] = {
        {nullptr, false, false, QAbstractAxis::AxisTypeValue, 0.0, 300.0, 450.0},
        {"&Logarithmic", true, false, QAbstractAxis::AxisTypeLogValue, 0.1, 300.0, 450.0},
        {"Fit to p&99", true, true, QAbstractAxis::AxisTypeLogValue, 0.1, 1.0, 1.0},
        {"&Logarithmic", false, true, QAbstractAxis::AxisTypeValue, 0.0, 0.3, 0.45},
        {"Fit to p&99", false, false, QAbstractAxis::AxisTypeValue, 0.0, 300.0, 450.0},
    };
    for (const auto& v : views) {
        SCOPED_TRACE(std::string(v.box ? v.box : "at first") + (v.logarithmic ? ", logarithmic" : ", linear") +
                     (v.fit ? ", fit to p99" : ""));
        if (v.box) QTest::mouseClick(Box(v.box), Qt::LeftButton);
        EXPECT_EQ(plot.Logarithmic(), v.logarithmic);
        EXPECT_EQ(plot.FitToP99(), v.fit);
        // Asked for again in each view, because linear and logarithmic axes are objects of
        // different classes and a click may change which of them is shown.
        const QAbstractAxis& axis = plot.RoundTripAxis();
        EXPECT_EQ(axis.type(), v.type);
        EXPECT_NEAR(plot.AxisBottom(), v.bottom, 1e-9);
        // The top may lie anywhere between the two bounds, such as 300 to 450, so the test does
        // not depend on how it is rounded up. The factors of 1e-9 only absorb floating-point error
        // at the bounds.
        EXPECT_GE(plot.AxisTop(), v.top * (1 - 1e-9));
        EXPECT_LE(plot.AxisTop(), v.highest * (1 + 1e-9));
        // QAbstractAxis has no getter for its range, so the axis is cast to its own class, chosen
        // by the view's expected kind. This compares what the chart really shows with what
        // AxisBottom() and AxisTop() report.
        const double min =
            v.logarithmic ? static_cast<const QLogValueAxis&>(axis).min() : static_cast<const QValueAxis&>(axis).min();
        const double max =
            v.logarithmic ? static_cast<const QLogValueAxis&>(axis).max() : static_cast<const QValueAxis&>(axis).max();
        EXPECT_NEAR(min, v.bottom, 1e-9);
        EXPECT_NEAR(max, plot.AxisTop(), plot.AxisTop() * 1e-9);
        // Every series is on the axis shown, and the marks lie on its bottom.
        for (QAbstractSeries* s : plot.Series().chart()->series())
            EXPECT_TRUE(s->attachedAxes().contains(const_cast<QAbstractAxis*>(&axis))) << s->name().toStdString();
        ASSERT_EQ(plot.TimeOuts().count(), 1);
        // The mark has to move with the axis: at 0 it could not be drawn on a logarithmic one, so
        // there it lies at 0.1.
        EXPECT_EQ(plot.TimeOuts().at(0).y(), v.bottom);
    }
    EXPECT_TRUE(errors.errors.empty());
}

// A window nobody can see must spend nothing on drawing, and must start again by itself when it
// comes back.
TEST_F(RoundTripsPlot, DrawsNothingWhileHiddenOrMinimised) {
    stats.Connection(kStart);
    QTimer replies;
    int n = 0;
    // A new reply every 20 ms means there is always something to draw. A count that stands still
    // then shows that drawing is held back, not that nothing has changed.
    QObject::connect(&replies, &QTimer::timeout, [&] { Replies(100 * n++, 1, 1.0); });
    replies.start(20);
    auto redrawsIn = [&](int ms) {
        const int before = plot.Redraws();
        Spin(ms);
        return plot.Redraws() - before;
    };
    const int shown = redrawsIn(1000);
    EXPECT_GE(shown, 2);
    EXPECT_LE(shown, 6) << "at most 4 a second, with a margin";

    plot.showMinimized();
    // Gives the window system time to minimise the window, so that a redraw from before that is
    // not counted below.
    Spin(50);
    EXPECT_EQ(redrawsIn(500), 0) << "minimised";
    plot.showNormal();
    EXPECT_TRUE(WaitUntil([&] { return plot.Redraws() > 0 && !plot.isMinimized(); }, 2000));
    EXPECT_GE(redrawsIn(500), 1) << "restored";
    plot.hide();
    EXPECT_EQ(redrawsIn(500), 0) << "hidden";
    // The phases last at least 2.5 s, or about 125 ticks of the 20 ms timer. Fewer than 50 would
    // mean that the counts of 0 prove little.
    EXPECT_GE(n, 50) << "the round trips kept coming";
}

// The figures beside the plot keep a fixed size between their changes, so
// that a new text does not lay the window out again; that size must still
// follow the text wherever it needs more or less room.
TEST_F(RoundTripsPlot, TheFiguresAreAsLargeAsTheirTextNeeds) {
    // The window has several labels; the one with the figures is known by its accessible name.
    QLabel* figures = nullptr;
    for (auto* label : plot.findChildren<QLabel*>())
        if (label->accessibleName() == "Statistics") figures = label;
    ASSERT_NE(figures, nullptr);

    // The steps run in order on the same statistics and each builds on those before it. Together
    // they change the number of lines, the number of digits, the widest line and the font, and the
    // last changes none of these.
    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"nothing yet", [] {}},
        {"a round trip: more lines",
         [this] {
             stats.Connection(kStart);
             Replies(100, 1, 1.0);
         }},
        {"the counts grow a digit", [this] { Replies(200, 12, 1.0); }},
        {"a long round trip: the widest line grows", [this] { Replies(1500, 1, 12345.678); }},
        {"Connect ticked again: shorter figures",
         [this] {
             // Starts the figures since the tick afresh, so their text gets shorter and the label
             // has to shrink as well as grow.
             stats.Ticked();
             Replies(1600, 1, 2.0);
         }},
        {"a larger font",
         [this] {
             QFont font = plot.font();
             font.setPointSizeF(font.pointSizeF() * 1.5);
             plot.setFont(font);
             QCoreApplication::processEvents();
         }},
        {"the same number of lines and digits", [this] { Replies(1700, 1, 3.0); }},
    };
    QSet<int> widths;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // Refresh() puts the new text in the label; the events processed afterwards let any
        // pending change of layout or font take effect before the sizes are read.
        plot.Refresh();
        QCoreApplication::processEvents();
        EXPECT_EQ(figures->text().toStdString(), stats.Text());
        // Minimum and maximum both equal to the size hint mean a fixed size that is just what the
        // present text and font need.
        EXPECT_EQ(figures->minimumSize(), figures->sizeHint());
        EXPECT_EQ(figures->maximumSize(), figures->sizeHint());
        widths << figures->sizeHint().width();
    }
    // At least 4 different widths in 7 steps show that the label really had to follow. Without
    // this, the comparisons above would also hold for a text that never changed its size.
    EXPECT_GE(widths.size(), 4) << "the steps change the room the figures need";
    EXPECT_TRUE(errors.errors.empty());
}

TEST_F(RoundTripsPlot, SavesThePlotAsPngAndTheDataAsCsv) {
    stats.Connection(kStart);
    Replies(100, 2, 0.213);
    stats.TimeOut(kStart + 6000);
    stats.SocketError(kStart + 6500);
    stats.Close(kStart + 7000);
    plot.Refresh();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QList<qt::RoundTripsWindow::FileKind> asked;
    QString answer;
    // The chooser stands in for the file dialog. It reads `answer` by reference, so each
    // assignment below decides what the next click gets, and `asked` records which kind of file
    // each click wanted.
    plot.SetFileChooser([&](qt::RoundTripsWindow::FileKind kind) {
        asked << kind;
        return answer;
    });

    answer = dir.filePath("plot.png");
    QTest::mouseClick(Button("Save &plot as PNG"), Qt::LeftButton);
    // A file that is missing or cannot be read as a picture gives a null image, so this checks
    // both that it was written and that it is a picture.
    QImage picture(answer);
    ASSERT_FALSE(picture.isNull());
    EXPECT_GE(picture.width(), 400);

    answer = dir.filePath("data.csv");
    QTest::mouseClick(Button("Save &data as CSV"), Qt::LeftButton);
    EXPECT_EQ(asked, (QList{qt::RoundTripsWindow::FileKind::Png, qt::RoundTripsWindow::FileKind::Csv}));
    QFile file(answer);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString csv = QString::fromUtf8(file.readAll());
    ASSERT_TRUE(csv.endsWith("\r\n"));
    // Every row ends in CR LF, the last one too, so the split leaves an empty string at the end,
    // which is removed. Six events and the header then make 7 rows.
    QStringList rows = csv.split("\r\n");
    rows.removeLast();
    const struct {
        std::int64_t atMs;
        const char* kind;
        const char* ms;
    } expected[] = {{0, "connected", ""},   {100, "reply", "0.213"},    {200, "reply", "0.213"},
                    {6000, "time-out", ""}, {6500, "socket error", ""}, {7000, "close", ""}};
    ASSERT_EQ(rows.size(), std::ssize(expected) + 1) << csv.toStdString();
    EXPECT_EQ(rows[0], "time,link,list,kind,line,round_trip_ms,reason");
    const QRegularExpression iso(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        // A plain split is enough here, because none of these fields holds a comma or a quote.
        // Empty fields count as well: a reply at 100 ms reads as time, window, nothing, reply,
        // nothing, 0.213, nothing.
        const QStringList fields = rows[static_cast<qsizetype>(i) + 1].split(',');
        ASSERT_EQ(fields.size(), 7);
        EXPECT_TRUE(iso.match(fields[0]).hasMatch()) << fields[0].toStdString();
        // The local time of day with the local offset: read back, it is the moment itself.
        const QDateTime at = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
        EXPECT_EQ(at.toMSecsSinceEpoch(), kStart + expected[i].atMs);
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(kStart + expected[i].atMs);
        // The first 23 characters are the date and time down to the millisecond; the offset
        // follows them. The check above alone would also accept UTC written with its own offset,
        // this one asks for local time.
        EXPECT_EQ(fields[0].left(23), local.toString("yyyy-MM-dd'T'HH:mm:ss.zzz"));
        EXPECT_EQ(fields[1], "window");
        EXPECT_EQ(fields[2], "");
        EXPECT_EQ(fields[3], expected[i].kind);
        EXPECT_EQ(fields[4], "");
        EXPECT_EQ(fields[5], expected[i].ms);
        EXPECT_EQ(fields[6], "");
    }

    // Cancelling the dialog writes nothing; a file that cannot be written is an error, not a file.
    answer.clear();
    QTest::mouseClick(Button("Save &data as CSV"), Qt::LeftButton);
    QTest::mouseClick(Button("Save &plot as PNG"), Qt::LeftButton);
    // The two files are plot.png and data.csv from the clicks before.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
    // Called directly, the two save methods report a failure by throwing, here because the folder
    // does not exist. Nothing reaches the error recorder that way, so it must still be empty at
    // the end.
    EXPECT_THROW(plot.SaveData(dir.filePath("missing/data.csv")), RuntimeError);
    EXPECT_THROW(plot.SavePlot(dir.filePath("missing/plot.png")), RuntimeError);
    EXPECT_TRUE(errors.errors.empty());
}

// The CSV writer every export uses.
TEST(RoundTripsCsv, AFieldIsQuotedWhereItMustBeAndNeverReadAsAFormula) {
    // Two rules meet here. A comma, a quote or a line end puts the field in quotes, with inner
    // quotes doubled. A first character of =, +, -, @, tab or CR also gets an apostrophe before
    // it, so =HYPERLINK("x") becomes "'=HYPERLINK(""x"")". Only the first character counts: a=b
    // stays as it is. A negative number such as -5 gets the apostrophe too.
    const struct {
        const char* field;
        const char* written;
    } cases[] = {
        {"reply", "reply"},
        {"", ""},
        {"0.213", "0.213"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"=1+2", "\"'=1+2\""},
        {"+1", "\"'+1\""},
        {"-5", "\"'-5\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"\tx", "\"'\tx\""},
        {"\rx", "\"'\rx\""},
        {"a=b", "a=b"},
    };
    for (const auto& c : cases) EXPECT_EQ(lines::CsvField(c.field), c.written) << c.field;
}

TEST_F(RunWindow, EscAndCtrlWCloseTheRoundTripsWindow) {
    Open(1);
    for (const QKeyCombination key :
         {QKeyCombination(Qt::Key_Escape), QKeyCombination(Qt::ControlModifier, Qt::Key_W)}) {
        SCOPED_TRACE(QKeySequence(key).toString().toStdString());
        qt::RoundTripsWindow* plot = window.OpenRoundTrips();
        // The key goes to the window only once it is active. The wait after it matters for the
        // next round as well, which has to open a new window and not meet the one being closed.
        ASSERT_TRUE(QTest::qWaitForWindowActive(plot));
        QTest::keyClick(plot, key.key(), key.keyboardModifiers());
        EXPECT_TRUE(WaitUntil([&] { return window.RoundTrips() == nullptr; }, 2000));
    }
    EXPECT_TRUE(errors.errors.empty());
}

// A screen reader announces each of the program's windows as a window, by
// its title: the main window, the live Round trips window and a recorded run's.
TEST_F(RunWindow, EachWindowIsAWindowToAssistiveTechnology) {
    Open(1);
    RunStatistics none;
    // This constructor takes ownership of the statistics, as a recorded run has no monitor to keep
    // them. The live window only refers to those of the monitor.
    qt::RoundTripsWindow recorded(std::make_unique<const RunStatistics>(none));
    const struct {
        const char* what;
        QWidget* widget;
    } cases[] = {
        {"main window", &window},
        {"Round trips", window.OpenRoundTrips()},
        {"recorded run", &recorded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.widget, nullptr);
        QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(c.widget);
        ASSERT_NE(acc, nullptr);
        // Each window must have the role of a window and its title as its name. Comparing with
        // windowTitle() keeps the test free of the titles' wording.
        EXPECT_EQ(acc->role(), QAccessible::Window);
        EXPECT_EQ(acc->text(QAccessible::Name), c.widget->windowTitle());
    }
    EXPECT_TRUE(errors.errors.empty());
}

// ------------------------------------------------ a recorded run in a window of its own

namespace {

QList<QPointF> Points(const QXYSeries& series) {
    return series.points();
}

// Copies the points of each line, in the order of Lines(). Two windows never share series objects,
// so they can be compared only by value, and a copy can also be held against a later state of the
// same window.
std::vector<QList<QPointF>> LinePoints(const qt::RoundTripsWindow& plot) {
    std::vector<QList<QPointF>> lines;
    for (const QLineSeries* line : plot.Lines()) lines.push_back(line->points());
    return lines;
}

}  // namespace

// "Open recording…" in the Round trips window shows a recorded run as the
// window showed it live, in a second window that the monitor leaves alone.
TEST_F(RunWindow, TheRoundTripsWindowOpensARecordedRun) {
    LoopbackDevice device(LoopbackDevice::Mode::Answer, "1\r\n", 2);
    Open(device.Port(), "20", "200");
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/recorded-run-XXXXXX"));
    const QString file = dir.filePath(QStringLiteral("link.tolvane"));

    // Run 1: replies, then time-outs while the device is silent, then replies again.
    window.StartRecording(file);
    TickConnect();
    // A reference to figures that go on changing. Each wait below therefore compares with a count
    // copied just before it.
    const RunStatistics& live = window.Logic().Statistics();
    ASSERT_TRUE(WaitUntil([&] { return live.sinceOpen.replies >= 5; }, 10000));
    // Connect unticked and ticked again: the figures since the tick start again.
    TickConnect();
    TickConnect();
    const auto beforeTick = live.sinceOpen.replies;
    ASSERT_TRUE(WaitUntil([&] { return live.sinceOpen.replies >= beforeTick + 3; }, 10000));
    device.SetMode(LoopbackDevice::Mode::Silent);
    ASSERT_TRUE(WaitUntil([&] { return live.sinceOpen.timeOuts >= 2; }, 10000));
    device.SetMode(LoopbackDevice::Mode::Answer);
    const auto replies = live.sinceOpen.replies;
    ASSERT_TRUE(WaitUntil([&] { return live.sinceOpen.replies >= replies + 5; }, 10000));
    TickConnect();
    window.StopRecording();
    // A copy, not a reference: the monitor polls again later in this test, and the recorded run
    // must still be compared with the figures as they stood when the recording stopped.
    const RunStatistics run1 = live;
    // Run 2: nothing happens in it.
    window.StartRecording(file);
    window.StopRecording();

    qt::RoundTripsWindow* plot = window.OpenRoundTrips();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(plot));
    EXPECT_FALSE(plot->Recorded());
    QList<qt::RoundTripsWindow::FileKind> askedFile;
    QString answer = file;
    // As `answer` is read when the chooser is called, the same chooser later offers a file that is
    // not a recording.
    plot->SetFileChooser([&](qt::RoundTripsWindow::FileKind kind) {
        askedFile << kind;
        return answer;
    });
    std::vector<record::RunInfo> offered;
    // Called with the runs in the file, oldest first, so front() is run 1, the one with events in
    // it. The result is optional because the operator may choose none.
    plot->SetRunChooser([&](const QString& path, const std::vector<record::RunInfo>& runs) {
        EXPECT_EQ(path, file);
        offered = runs;
        return std::optional<std::int64_t>(runs.front().id);
    });
    QPushButton* open = nullptr;
    for (auto* button : plot->findChildren<QPushButton*>())
        if (button->text() == "&Open recording…") open = button;
    ASSERT_NE(open, nullptr);
    QTest::mouseClick(open, Qt::LeftButton);
    // The choosers have run by the time the click returns, so their records can be checked at
    // once.
    EXPECT_EQ(askedFile, QList{qt::RoundTripsWindow::FileKind::Recording});
    ASSERT_EQ(offered.size(), 2u) << "the run is asked for when the file holds several";

    qt::RoundTripsWindow* recorded = nullptr;
    // The recorded run's window is found below the main window, as the one that is not the live
    // plot. It does not depend on the live plot: it stays open at the end when that one is closed.
    for (auto* w : window.findChildren<qt::RoundTripsWindow*>())
        if (w != plot) recorded = w;
    ASSERT_NE(recorded, nullptr);
    EXPECT_TRUE(recorded->Recorded());
    EXPECT_TRUE(recorded->isVisible());
    EXPECT_EQ(window.RoundTrips(), plot) << "the live window stays the one the main window opens";
    EXPECT_TRUE(recorded->windowTitle().startsWith("Round trips — link.tolvane, run 1 (link window), "))
        << recorded->windowTitle().toStdString();
    // The beginning of the title is checked as fixed text above. The rest varies from run to run,
    // so the whole is compared with RunText() for the run that was chosen.
    EXPECT_EQ(recorded->windowTitle(), "Round trips — link.tolvane, " + qt::RoundTripsWindow::RunText(offered.front()));

    // The recorded run's series are the live window's for that run.
    plot->resize(recorded->size());
    Spin(50);
    plot->Refresh();
    recorded->Refresh();
    EXPECT_EQ(recorded->TimeOuts().count(), run1.sinceOpen.timeOuts);
    EXPECT_EQ(Points(recorded->TimeOuts()), Points(plot->TimeOuts()));
    EXPECT_EQ(Points(recorded->SocketErrors()), Points(plot->SocketErrors()));
    EXPECT_EQ(Points(recorded->Closes()), Points(plot->Closes()));
    EXPECT_EQ(LinePoints(*recorded), LinePoints(*plot));
    EXPECT_EQ(Points(recorded->Dots()), Points(plot->Dots()));
    // Thinning may leave out points of a long run, so no more than 100 are asked for. A shorter
    // run must show every round trip, as a dot or on a line.
    qsizetype plotted = recorded->Dots().count();
    for (const auto& line : LinePoints(*recorded)) plotted += line.size();
    EXPECT_GE(plotted, std::min<qsizetype>(run1.sinceOpen.roundTrips.Count(), 100));
    EXPECT_TRUE(recorded->FiguresText().contains(QString("requests %1").arg(run1.sinceOpen.requests)))
        << recorded->FiguresText().toStdString();
    // Both sets of figures as the live window showed them.
    ASSERT_LT(run1.sinceTick.requests, run1.sinceOpen.requests);
    // Ticking Connect again restarted these figures but not those since the window opened. The two
    // counts of requests differ, so finding both in the text shows that the recording keeps both
    // sets.
    EXPECT_TRUE(recorded->FiguresText().contains(QString("requests %1").arg(run1.sinceTick.requests)))
        << recorded->FiguresText().toStdString();
    EXPECT_EQ(recorded->FiguresText(), plot->FiguresText());

    // The monitor goes on; the recorded run does not.
    const auto lines = LinePoints(*recorded);
    const QString figures = recorded->FiguresText();
    TickConnect();
    // The live figures must move on by 5 replies first; only then does an unchanged recorded
    // window mean anything.
    ASSERT_TRUE(WaitUntil([&] { return live.sinceOpen.replies >= run1.sinceOpen.replies + 5; }, 10000));
    TickConnect();
    recorded->Refresh();
    EXPECT_EQ(LinePoints(*recorded), lines);
    EXPECT_EQ(recorded->FiguresText(), figures);

    // A file that is not a recording is said in a message that waits for nobody.
    answer = dir.filePath(QStringLiteral("notes.txt"));
    QFile notes(answer);
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("a few words, and then some more words, enough to fill a page header of a database\n");
    notes.close();
    // Counted before the click, to show that a file that can't be read opens no further window.
    const int windows = window.findChildren<qt::RoundTripsWindow*>().size();
    QTest::mouseClick(open, Qt::LeftButton);
    // The message is there as soon as the click returns. Were it modal, the click would not come
    // back until somebody had answered it.
    ASSERT_NE(plot->RecordingMessage(), nullptr);
    EXPECT_TRUE(plot->RecordingMessage()->isVisible());
    EXPECT_FALSE(plot->RecordingMessage()->isModal());
    EXPECT_TRUE(plot->RecordingMessage()->text().contains(answer)) << plot->RecordingMessage()->text().toStdString();
    EXPECT_EQ(window.findChildren<qt::RoundTripsWindow*>().size(), windows);
    plot->RecordingMessage()->close();

    // The live window closes alone.
    plot->close();
    EXPECT_TRUE(WaitUntil([&] { return window.RoundTrips() == nullptr; }, 2000));
    EXPECT_TRUE(recorded->isVisible());
    recorded->close();
    EXPECT_TRUE(errors.errors.empty());
}

// The run is chosen from a list of the file's runs, the latest first chosen.
TEST(RoundTripsRecording, TheRunIsChosenFromTheFilesRunsTheLatestFirst) {
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/recorded-runs-XXXXXX"));
    const QString file = dir.filePath(QStringLiteral("three.tolvane"));
    for (const char* link : {"east", "west", "window"}) {
        // A new Recorder on the same file adds a run to it, so the three links become runs 1, 2
        // and 3. Each is closed before the next one opens the file.
        record::Recorder recorder(file.toStdString(), 1024, "1");
        IMonitorObserver* observer = recorder.Link(link);
        // One connection and one reply after 100 ms, with a round trip of 1500 microseconds. The
        // link is ended before the recorder is closed, and its observer is not used after that.
        observer->Connected(1'797'760'800'000);
        observer->ReplyReceived("1\r\n", 1500, 1'797'760'800'100);
        recorder.EndLink(observer);
        recorder.Close();
    }
    RunStatistics stats;
    qt::RoundTripsWindow plot(stats);
    plot.SetFileChooser([&](qt::RoundTripsWindow::FileKind) { return file; });
    plot.show();
    QStringList shown;
    int chosen = -1;
    bool asked = false;
    // The dialog waits for the operator; the test answers it as they would.
    QTimer::singleShot(0, [&] {
        // OpenRecordingAs() does not return while its dialog is open, so the answer has to be
        // arranged before the call. The timer fires inside the dialog's own event loop, where the
        // dialog is the active modal widget.
        auto* list = QApplication::activeModalWidget()
                         ? QApplication::activeModalWidget()->findChild<QListWidget*>(QStringLiteral("runs"))
                         : nullptr;
        if (list) {
            asked = true;
            for (int i = 0; i < list->count(); ++i) shown << list->item(i)->text();
            // The row is read before it is changed, as it is the dialog's own choice that is
            // checked: row 2, run 3. Row 1 is then chosen instead, so that the result can't be the
            // default by accident.
            chosen = list->currentRow();
            list->setCurrentRow(1);
        }
        // Return is pressed in whatever modal dialog is open, with or without the list, so the
        // call below comes back and the test can fail instead of hanging.
        if (QApplication::activeModalWidget()) QTest::keyClick(QApplication::activeModalWidget(), Qt::Key_Return);
    });
    qt::RoundTripsWindow* recorded = plot.OpenRecordingAs();
    ASSERT_TRUE(asked);
    ASSERT_EQ(shown.size(), 3);
    EXPECT_TRUE(shown[0].startsWith("run 1 (link east), ")) << shown[0].toStdString();
    EXPECT_TRUE(shown[2].startsWith("run 3 (link window), ")) << shown[2].toStdString();
    EXPECT_EQ(chosen, 2) << "the latest";
    ASSERT_NE(recorded, nullptr);
    EXPECT_TRUE(recorded->windowTitle().startsWith("Round trips — three.tolvane, run 2 (link west), "))
        << recorded->windowTitle().toStdString();
    recorded->Refresh();
    // A single round trip makes no line, so it shows as a dot, at the reply's moment and at 1500 /
    // 1000 = 1.5 ms.
    ASSERT_EQ(recorded->Dots().count(), 1) << "the one round trip of the run";
    EXPECT_EQ(recorded->Dots().at(0), QPointF(1'797'760'800'100.0, 1.5));
    // Its CSV names the run's link.
    const QStringList rows = QString::fromUtf8(recorded->DataCsv()).split("\r\n");
    // Row 0 is the header, row 1 the connection and row 2 the reply. Fields 1 to 3 are link, list
    // and kind; the list is empty for an event, which gives "west,,reply".
    ASSERT_GE(rows.size(), 3);
    EXPECT_EQ(rows[2].section(',', 1, 3), "west,,reply") << rows[2].toStdString();
    // Deleted here, while the window it was opened from still exists.
    delete recorded;
}
