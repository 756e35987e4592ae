// SPDX-License-Identifier: Apache-2.0
#include "roundtrips/RoundTripsWindow.h"

#include <QAccessibleWidget>
#include <QAction>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QListWidget>
#include <QLocale>
#include <QLogValueAxis>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QSaveFile>
#include <QScatterSeries>
#include <QScreen>
#include <QTimeZone>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/RuntimeError.h"
#include "lines/LineNotes.h"
#include "platform/qt/DialogFolders.h"

namespace tolvane::qt {
namespace {

// Plots the events of a RunStatistics with its figures beside them, and saves the plot as PNG or
// the events as CSV. While the window is seen, a timer calls Refresh, which redraws when the
// record's Added() differs from the count last drawn. A redraw has three steps in a fixed order:
// Scale sets bottom_ and top_, Pick thins the events to pixel columns using bottom_, and Show
// moves the axes and fills the series. Opening a recording replays one run into statistics that a
// second window of this class owns.
const QColor kLineColour(0x20, 0x60, 0xc0);
// The least round trip a logarithmic axis shows: the record's resolution, 1 µs.
constexpr double kLeastLogMs = 0.001;

// These words go into the kind column of the CSV, so they stay untranslated, unlike the names in
// the legend.
const char* KindName(RoundTripPoint::Kind kind) {
    switch (kind) {
        case RoundTripPoint::kReply: return "reply";
        case RoundTripPoint::kTimeOut: return "time-out";
        case RoundTripPoint::kSocketError: return "socket error";
        case RoundTripPoint::kClose: return "close";
        case RoundTripPoint::kConnected: return "connected";
        case RoundTripPoint::kExpectFault: return "expect fault";
    }
    // Reached only by a value that is none of the enumerators; without a default case, a compiler
    // can warn of a kind that has no name here.
    return "";
}

// The series has no owner until the constructor adds it to the chart, which takes it over.
QScatterSeries* Marks(const QString& name, QScatterSeries::MarkerShape shape, const QColor& colour) {
    auto* s = new QScatterSeries;
    s->setName(name);
    s->setMarkerShape(shape);
    s->setMarkerSize(8);
    s->setColor(colour);
    return s;
}

// The window is a window to assistive technology, named by its title.
QAccessibleInterface* RoundTripsAccessible(const QString& className, QObject* object) {
    // The class name comes from the meta-object, namespaces included, so renaming or moving the
    // class means changing this string too. Null for other objects lets Qt go on to its other
    // factories.
    if (className == QLatin1String("tolvane::qt::RoundTripsWindow") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

// Ends a save at the failed step. The caller's QSaveFile is then destroyed without a commit, which
// leaves a file already at the path as it was. SavePlotAs and SaveDataAs show the error; whoever
// calls SavePlot or SaveData directly has to catch it.
[[noreturn]] void CannotWrite(const QString& path, const QString& why) {
    throw RuntimeError(("Cannot write \"" + path + "\": " + why).toStdString());
}

}  // namespace

RoundTripsWindow::RoundTripsWindow(const RunStatistics& statistics, QWidget* parent)
    : QWidget(parent, Qt::Window), statistics_(statistics) {
    // Factories are registered for the whole application, so the static's initialiser installs
    // this one with the first window and not again with later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(RoundTripsAccessible);
        return true;
    }();
    (void)factoryInstalled;
    setWindowTitle(tr("Round trips"));
    setAccessibleName(tr("Round trips"));
    resize(900, 460);

    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignBottom);
    time_ = new QDateTimeAxis;
    time_->setFormat(QStringLiteral("HH:mm:ss"));
    time_->setTitleText(tr("Time of day"));
    // Both axes begin as children of the window because the chart holds one of them at a time:
    // addAxis gives an axis to the chart, and UseAxis takes it back.
    linear_ = new QValueAxis(this);
    log_ = new QLogValueAxis(this);
    log_->setBase(10);
    log_->setMinorTickCount(8);
    for (QAbstractAxis* axis : {static_cast<QAbstractAxis*>(linear_), static_cast<QAbstractAxis*>(log_)})
        axis->setTitleText(tr("Round trip (ms)"));
    linear_->setLabelFormat(QStringLiteral("%.3g"));
    // A logarithmic axis is labelled at whole decades only ("%g": 1000, not 1e+03).
    log_->setLabelFormat(QStringLiteral("%g"));
    chart_->addAxis(time_, Qt::AlignBottom);
    chart_->addAxis(linear_, Qt::AlignLeft);
    // Line attaches each new series to roundTripAxis_, so this must be set, and the axes added to
    // the chart, before the first call of Line.
    roundTripAxis_ = linear_;

    // The legend names the round trips once, first: by the first line; the
    // dots and the other lines are the same round trips.
    Line(0);
    dots_ = Marks(tr("Round trip (ms)"), QScatterSeries::MarkerShapeCircle, kLineColour);
    dots_->setMarkerSize(5);
    dots_->setBorderColor(kLineColour);
    timeOuts_ = Marks(tr("Receive time-out"), QScatterSeries::MarkerShapeRectangle, QColor(0xd0, 0x80, 0x00));
    socketErrors_ = Marks(tr("Socket error"), QScatterSeries::MarkerShapeCircle, QColor(0xc0, 0x00, 0x00));
    closes_ = Marks(tr("Closed by the device"), QScatterSeries::MarkerShapeTriangle, QColor(0x80, 0x30, 0xa0));
    // A reply not as expected keeps its round trip and breaks no line: its
    // mark is named in the legend once there is one.
    expectFaults_ = Marks(tr("Not as expected"), QScatterSeries::MarkerShapeStar, QColor(0x00, 0x80, 0x80));
    // A series can be attached only to an axis of its own chart, hence addSeries first. UseAxis
    // later moves these series together with the lines.
    for (QScatterSeries* s : {dots_, timeOuts_, socketErrors_, closes_, expectFaults_}) {
        chart_->addSeries(s);
        s->attachAxis(time_);
        s->attachAxis(linear_);
    }
    for (QLegendMarker* marker : chart_->legend()->markers(dots_)) marker->setVisible(false);
    for (QLegendMarker* marker : chart_->legend()->markers(expectFaults_)) marker->setVisible(false);

    view_ = new QChartView(chart_);
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setAccessibleName(tr("Round-trip plot"));
    figures_ = new QLabel;
    figures_->setTextFormat(Qt::PlainText);
    figures_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    figures_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    figures_->setAccessibleName(tr("Statistics"));

    logarithmic_ = new QCheckBox(tr("&Logarithmic"));
    logarithmic_->setToolTip(tr("A logarithmic round-trip axis: short round trips stay apart under a long one"));
    fitToP99_ = new QCheckBox(tr("Fit to p&99"));
    fitToP99_->setToolTip(tr("The top of the round-trip axis at the p99 of the round trips in view"));
    savePlot_ = new QPushButton(tr("Save &plot as PNG"));
    saveData_ = new QPushButton(tr("Save &data as CSV"));
    openRecording_ = new QPushButton(tr("&Open recording…"));
    openRecording_->setToolTip(tr("Show an earlier run from a recording, in a window of its own"));
    connect(logarithmic_, &QCheckBox::toggled, this, &RoundTripsWindow::SetLogarithmic);
    connect(fitToP99_, &QCheckBox::toggled, this, &RoundTripsWindow::SetFitToP99);
    connect(savePlot_, &QPushButton::clicked, this, &RoundTripsWindow::SavePlotAs);
    connect(saveData_, &QPushButton::clicked, this, &RoundTripsWindow::SaveDataAs);
    connect(openRecording_, &QPushButton::clicked, this, &RoundTripsWindow::OpenRecordingAs);

    auto* plot = new QHBoxLayout;
    plot->addWidget(view_, 1);
    plot->addWidget(figures_, 0, Qt::AlignTop);
    auto* controls = new QHBoxLayout;
    controls->addWidget(logarithmic_);
    controls->addWidget(fitToP99_);
    controls->addStretch(1);
    controls->addWidget(savePlot_);
    controls->addWidget(saveData_);
    controls->addWidget(openRecording_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(plot, 1);
    layout->addLayout(controls);

    close_ = new QAction(tr("Close"), this);
    close_->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)});
    close_->setShortcutContext(Qt::WindowShortcut);
    addAction(close_);
    connect(close_, &QAction::triggered, this, &QWidget::close);

    // Whole milliseconds by integer division: four redraws a second would give 250. The timer is
    // not started here but in showEvent.
    redraw_.setInterval(1000 / kRedrawsPerSecond);
    redraw_.setTimerType(Qt::CoarseTimer);
    connect(&redraw_, &QTimer::timeout, this, &RoundTripsWindow::Tick);
}

// The first constructor binds statistics_ to the object before owned_ takes the pointer. Moving a
// unique_ptr leaves its object where it is, so the reference stays valid while owned_ holds it.
RoundTripsWindow::RoundTripsWindow(std::unique_ptr<const RunStatistics> recorded, QWidget* parent)
    : RoundTripsWindow(*recorded, parent) {
    owned_ = std::move(recorded);
}

QString RoundTripsWindow::FiguresText() const {
    return figures_->text();
}

// The newest stretch drawn as a line, since Pick puts the lines in order of time. With none in use
// it is the first, empty series, which the constructor has made, so the index is valid.
const QLineSeries& RoundTripsWindow::Series() const {
    return *lines_[linesUsed_ ? linesUsed_ - 1 : 0];
}

// Leaves out the series kept for reuse beyond linesUsed_. The pointers belong to the chart, and a
// redraw changes the points behind them.
QList<const QLineSeries*> RoundTripsWindow::Lines() const {
    QList<const QLineSeries*> lines;
    for (std::size_t i = 0; i < linesUsed_; ++i) lines << lines_[i];
    return lines;
}

bool RoundTripsWindow::Logarithmic() const {
    return logarithmic_->isChecked();
}
bool RoundTripsWindow::FitToP99() const {
    return fitToP99_->isChecked();
}

void RoundTripsWindow::SetLogarithmic(bool logarithmic) {
    // The check box holds the state. If this changes it, toggled calls this slot again; that inner
    // call finds the box already set and emits nothing, so the recursion ends.
    logarithmic_->setChecked(logarithmic);
    // A count that Added() does not reach, so that Refresh redraws although no event was added.
    drawn_ = UINT64_MAX;
    Refresh();
}

void RoundTripsWindow::SetFitToP99(bool fit) {
    fitToP99_->setChecked(fit);
    drawn_ = UINT64_MAX;
    Refresh();
}

void RoundTripsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Draws at once, so that the window does not open on an old plot and wait for the first tick.
    Tick();
    // A window shown minimised gets no timer here; changeEvent starts it when the window is
    // restored.
    if (Seen()) redraw_.start();
}

void RoundTripsWindow::hideEvent(QHideEvent* event) {
    redraw_.stop();
    QWidget::hideEvent(event);
}

void RoundTripsWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // After the label has heard of the change too.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        QMetaObject::invokeMethod(this, &RoundTripsWindow::FitFigures, Qt::QueuedConnection);
    if (event->type() != QEvent::WindowStateChange) return;
    // Minimised, the window may still count as visible: it stops drawing all the same.
    if (!Seen()) {
        redraw_.stop();
    } else if (!redraw_.isActive()) {
        // Events may have been added while the timer stood still, so the plot catches up now and
        // not at the next tick.
        Refresh();
        redraw_.start();
    }
}

// The figures change with every event. A label of a fixed size tells the
// window's layout nothing when its text changes, so that the window is laid
// out again only when the figures need another size.
void RoundTripsWindow::FitFigures() {
    // A fixed size is a minimum equal to the maximum, so both are compared. A new label has
    // neither at its hint, and the first call therefore sets them.
    const QSize size = figures_->sizeHint();
    if (size != figures_->minimumSize() || size != figures_->maximumSize()) figures_->setFixedSize(size);
}

bool RoundTripsWindow::Seen() const {
    return isVisible() && !isMinimized();
}

void RoundTripsWindow::Tick() {
    if (Seen()) Refresh();
}

// The figures are compared as text at each call, apart from the plot, so they can change without a
// redraw.
void RoundTripsWindow::Refresh() {
    const QString figures = QString::fromStdString(statistics_.Text());
    if (figures != figures_->text()) {
        figures_->setText(figures);
        FitFigures();
    }
    if (statistics_.record.Added() == drawn_) return;
    // Noted before drawing. The setters overwrite it to ask for a redraw when only the scale has
    // changed.
    drawn_ = statistics_.record.Added();
    ++redraws_;
    Redraw();
}

// Returns the i-th line, making the missing ones up to it. Lines are not removed again, only
// emptied, so a redraw reuses them. A new one joins the axis in use at that moment, which is why
// Show calls this after UseAxis.
QLineSeries* RoundTripsWindow::Line(std::size_t i) {
    while (lines_.size() <= i) {
        auto* line = new QLineSeries;
        line->setName(tr("Round trip (ms)"));
        line->setColor(kLineColour);
        chart_->addSeries(line);
        line->attachAxis(time_);
        line->attachAxis(roundTripAxis_);
        // Only the first line keeps its legend entry. The test comes before push_back, so the list
        // is still empty for that one.
        if (!lines_.empty())
            for (QLegendMarker* marker : chart_->legend()->markers(line)) marker->setVisible(false);
        lines_.push_back(line);
    }
    return lines_[i];
}

// Swaps the vertical axis for all series at once. They are detached before the old axis leaves the
// chart and attached after the new one is in it. Asking for the axis already shown does nothing.
void RoundTripsWindow::UseAxis(QAbstractAxis* axis) {
    if (axis == roundTripAxis_) return;
    const QList<QAbstractSeries*> series = chart_->series();
    for (QAbstractSeries* s : series) s->detachAxis(roundTripAxis_);
    chart_->removeAxis(roundTripAxis_);
    roundTripAxis_->setParent(this);  // the window keeps the axis it does not show
    chart_->addAxis(axis, Qt::AlignLeft);
    for (QAbstractSeries* s : series) s->attachAxis(axis);
    roundTripAxis_ = axis;
}

// Where the points lie: the record's first and last moments, and the
// round-trip axis's range.
struct RoundTripsWindow::Extent {
    // The limits are reversed so that the first event replaces both. With an empty record they
    // stay reversed and to - from would overflow, so Pick and Show look at the record's size
    // before they use them.
    std::int64_t from = std::numeric_limits<std::int64_t>::max();
    std::int64_t to = std::numeric_limits<std::int64_t>::min();
    bool logarithmic = false;
};

// What the plot shows: the stretches of round trips between breaks, the
// newest of them as lines and the rest as dots, and the marks on the time axis.
struct RoundTripsWindow::Picture {
    // One empty stretch from the start, so that stretches.back() is valid before any reply.
    std::vector<QList<QPointF>> stretches{1};
    // These pointers hold only while stretches does not grow and the Picture is not copied.
    // Returning it by value is fine: a moved vector hands over its elements in place.
    std::vector<QList<QPointF>*> lines;  // into stretches
    QList<QPointF> dots, timeOuts, errors, closes, expects;
};

void RoundTripsWindow::Redraw() {
    // Scale must come first: Pick puts the marks, and round trips too small for a logarithmic
    // axis, at the bottom_ it sets.
    const Extent extent = Scale();
    Picture picture = Pick(extent);
    Show(picture, extent);
}

// Works over the whole record each time. The time range takes in events of every kind, the
// round-trip range only replies with a time that is not negative. The results go partly into the
// Extent and partly into bottom_ and top_.
RoundTripsWindow::Extent RoundTripsWindow::Scale() {
    Extent e;
    const RoundTripRecord& record = statistics_.record;
    const bool logarithmic = e.logarithmic = Logarithmic();
    std::int64_t& from = e.from;
    std::int64_t& to = e.to;
    std::vector<double> trips;  // ms
    for (std::size_t i = 0; i < record.Size(); ++i) {
        const RoundTripPoint p = record[i];
        from = std::min(from, p.epochMs);
        to = std::max(to, p.epochMs);
        if (p.kind == RoundTripPoint::kReply && p.roundTripUs >= 0) trips.push_back(p.roundTripUs / 1000.0);
    }

    // The round-trip axis: from 0 or from the decade below the least, to a
    // little above the most or the p99.
    double top = 0.0, least = 0.0;
    // Taken from all replies, so the title of the logarithmic axis names the true maximum even
    // when the axis ends at the p99. It stays -1 without a timed reply, and the title then names
    // none.
    std::int64_t mostUs = -1;
    for (std::size_t i = 0; i < record.Size(); ++i)
        if (record[i].kind == RoundTripPoint::kReply) mostUs = std::max<std::int64_t>(mostUs, record[i].roundTripUs);
    if (!trips.empty()) {
        top = *std::max_element(trips.begin(), trips.end());
        // The least positive round trip is wanted, since a zero has no logarithm. If all are zero,
        // least stays 0 and a stand-by value is used below.
        least = top;
        for (const double ms : trips)
            if (ms > 0.0) least = std::min(least, ms);
        if (FitToP99()) {
            // The p99 by nearest rank: of 250 round trips, 0.99 * 250 = 247.5 is rounded up to
            // rank 248, which is index 247.
            const auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(trips.size())));
            const auto nth = trips.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rank, 1) - 1);
            // Puts the wanted element in its sorted place without sorting the rest. It reorders
            // trips, so nothing after this may rely on their order in time.
            std::nth_element(trips.begin(), nth, trips.end());
            top = *nth;
        }
    }
    // Its labels stop at the decade below the top: the log axis's title names
    // the most, so that the top can be read.
    const QString logTitle = mostUs >= 0
                                 ? tr("Round trip (ms), the most %1").arg(QString::fromStdString(RoundTripMs(mostUs)))
                                 : tr("Round trip (ms)");
    if (log_->titleText() != logTitle) log_->setTitleText(logTitle);
    if (logarithmic) {
        // Rounds down to a whole decade: with 0.42 ms as the least, log10 is about -0.38, its
        // floor -1, and the axis starts at 0.1. Without a positive round trip it starts at 0.1 as
        // well.
        bottom_ = std::pow(10.0, std::floor(std::log10(std::max(least > 0.0 ? least : 0.1, kLeastLogMs))));
        // A tenth of headroom, and at least one full decade, so that the range is never empty:
        // with only zeros it runs from 0.1 to 1.
        top_ = std::max(top * 1.1, bottom_ * 10.0);
    } else {
        bottom_ = 0.0;
        // Without a positive round trip the axis still needs a height, so it runs from 0 to 1.
        top_ = top > 0.0 ? top * 1.1 : 1.0;
    }

    return e;
}

// Turns the record into the points to draw without touching the chart. Replies gather in
// stretches, and the other kinds become marks at the foot of the plot. It relies on bottom_ as
// Scale has just left it.
RoundTripsWindow::Picture RoundTripsWindow::Pick(const Extent& e) const {
    const RoundTripRecord& record = statistics_.record;
    const std::int64_t from = e.from, to = e.to;
    // On the logarithmic axis a reply of 0 ms is drawn at the foot, as it has no place of its own
    // there.
    auto y = [&](double ms) { return e.logarithmic ? std::max(ms, bottom_) : ms; };
    Picture pic;
    std::vector<QList<QPointF>>& stretches = pic.stretches;
    QList<QPointF>&timeOuts = pic.timeOuts, &errors = pic.errors, &closes = pic.closes, &expects = pic.expects;
    // A column of the plot a pixel wide gets at most its first, least, most
    // and last round trip of each stretch, so that spikes stay in the picture.
    // A stretch ends where the link broke or a new connection began.
    const int columns = std::max(100, view_->width());
    // At least 1, so that a single event, or several in the same millisecond, do not divide by
    // zero; they fall into column 0.
    const double span = record.Size() ? std::max<double>(1.0, static_cast<double>(to - from)) : 1.0;
    int column = -1;
    QPointF first, low, high, last;
    // Writes the open column to the current stretch and closes it. Replies of 5, 2, 3, 9 and 4 ms
    // in one column leave 5, 2, 9 and 4. With no column open it does nothing, so it can be called
    // at any break.
    auto flush = [&] {
        if (column < 0) return;
        QList<QPointF>& points = stretches.back();
        points << first;
        // Least and most go in by time, so that the line does not run backwards.
        if (low.x() <= high.x()) points << low << high;
        else points << high << low;
        points << last;
        // Without this, a reply after a break but in the same pixel column would be joined to
        // points already written to the stretch before.
        column = -1;
    };
    // Flushes first, so that the open column belongs to the stretch that ends here. Breaks in a
    // row, such as a close followed by a connection, add no further empty stretch.
    auto breakLine = [&] {
        flush();
        if (!stretches.back().isEmpty()) stretches.emplace_back();
    };
    for (std::size_t i = 0; i < record.Size(); ++i) {
        const RoundTripPoint p = record[i];
        const auto x = static_cast<double>(p.epochMs);
        switch (p.kind) {
            case RoundTripPoint::kTimeOut:
                // These events have no round trip to show, so their marks stand at the foot of the
                // axis. On the logarithmic axis that is a positive decade, where a point at 0
                // would not be possible.
                timeOuts << QPointF(x, bottom_);
                breakLine();
                continue;
            case RoundTripPoint::kSocketError:
                errors << QPointF(x, bottom_);
                breakLine();
                continue;
            case RoundTripPoint::kClose:
                closes << QPointF(x, bottom_);
                breakLine();
                continue;
            // A new connection starts a new stretch but leaves no mark.
            case RoundTripPoint::kConnected: breakLine(); continue;
            // The only mark that does not end the stretch: the replies on both sides of it stay
            // joined.
            case RoundTripPoint::kExpectFault: expects << QPointF(x, bottom_); continue;
            case RoundTripPoint::kReply: break;
        }
        // A reply without a usable time adds no point, and it does not break the line either.
        if (p.roundTripUs < 0) continue;
        const QPointF point(x, y(p.roundTripUs / 1000.0));
        // With 900 columns over 60,000 ms, a reply 30,000 ms after the start gets 0.5 * 899 =
        // 449.5, so column 449. The last event gets 899, the last column.
        const int c = static_cast<int>(static_cast<double>(p.epochMs - from) / span * (columns - 1));
        if (c != column) {
            flush();
            column = c;
            // One reply is all four points until others join it in the column.
            first = low = high = point;
        }
        if (point.y() < low.y()) low = point;
        if (point.y() > high.y()) high = point;
        last = point;
    }
    // The last column has no successor to push it out, so it is written here.
    flush();

    // The newest stretches of two points or more are lines; the rest are dots.
    QList<QPointF>& dots = pic.dots;
    // Filled only after the loop, when stretches no longer grows; a pointer taken earlier could be
    // left dangling by emplace_back.
    std::vector<QList<QPointF>*>& lines = pic.lines;
    // From the newest back, so that when there are more than kMaxLines stretches it is the older
    // ones that turn into dots.
    for (auto s = stretches.rbegin(); s != stretches.rend(); ++s) {
        // A column of one reply was written as the same point four times. Removing equal
        // neighbours first makes the size below count real points, so a lone reply becomes a dot
        // and not a line of no length.
        s->erase(std::unique(s->begin(), s->end()), s->end());
        if (s->size() >= 2 && lines.size() < static_cast<std::size_t>(kMaxLines)) lines.push_back(&*s);
        else dots << *s;
    }
    // They were gathered newest first. Turned round, they are in order of time, and Series can
    // take the last as the newest.
    std::reverse(lines.begin(), lines.end());

    return pic;
}

// Brings the chart to the picture in a fixed order: empty the lines if an axis moves, change the
// axis and fill the marks, set the ranges, then fill the lines. It also leaves top_ and linesUsed_
// as the accessors and the next redraw need them.
void RoundTripsWindow::Show(Picture& pic, const Extent& e) {
    const RoundTripRecord& record = statistics_.record;
    const std::int64_t from = e.from, to = e.to;
    const bool logarithmic = e.logarithmic;
    const std::vector<QList<QPointF>*>& lines = pic.lines;
    const QList<QPointF>&dots = pic.dots, &timeOuts = pic.timeOuts, &errors = pic.errors, &closes = pic.closes,
          &expects = pic.expects;
    // Qt Charts lays a series out anew, the whole of it and its outline
    // stroked, whenever its points change and whenever either axis's range
    // does; a range set on the round-trip axis and then rounded is two. So
    // that a redraw lays each line out once: while the axes move, the lines
    // are empty, and they are filled after. An axis is only set where its
    // range changed.
    QDateTime timeFrom, timeTo;
    if (record.Size() == 0) {
        // With no events the axis shows the last minute.
        timeTo = QDateTime::currentDateTime();
        timeFrom = timeTo.addSecs(-60);
    } else {
        timeFrom = QDateTime::fromMSecsSinceEpoch(from);
        // At least one second wide, so that a single event does not give a range of no width.
        timeTo = QDateTime::fromMSecsSinceEpoch(std::max(to, from + 1000));
    }
    const bool timeMoves = timeFrom != time_->min() || timeTo != time_->max();
    // The axis… fields hold what Scale asked for at the last change, not what the axis shows. The
    // linear axis is rounded after it is set, so a comparison with its own maximum could find a
    // change in every redraw. A switch between the axes counts as a move too, so the lines are
    // empty while UseAxis works.
    const bool tripsMove = !axisSet_ || logarithmic != axisLogarithmic_ || bottom_ != axisBottom_ || top_ != axisTop_;
    if (timeMoves || tripsMove)
        for (std::size_t i = 0; i < linesUsed_; ++i)
            if (lines_[i]->count()) lines_[i]->clear();

    // A logarithmic axis takes no point at 0: it comes after the points for
    // it, and goes before those for the linear one.
    auto fill = [](QXYSeries* series, const QList<QPointF>& points) {
        // Unchanged points are left alone, as replace would lay the series out again. The counts
        // are compared first because that is cheap.
        if (series->count() != points.size() || series->points() != points) series->replace(points);
    };
    if (!logarithmic) UseAxis(linear_);
    fill(dots_, dots);
    fill(timeOuts_, timeOuts);
    fill(socketErrors_, errors);
    fill(closes_, closes);
    fill(expectFaults_, expects);
    // Shown from the first such mark on; it is not hidden again.
    if (!expects.isEmpty())
        for (QLegendMarker* marker : chart_->legend()->markers(expectFaults_)) marker->setVisible(true);
    if (logarithmic) UseAxis(log_);
    if (timeMoves) time_->setRange(timeFrom, timeTo);
    if (tripsMove) {
        axisSet_ = true;
        axisLogarithmic_ = logarithmic;
        // Stored before the rounding below, to match the values that Scale computes next time.
        axisBottom_ = bottom_;
        axisTop_ = top_;
        if (logarithmic) {
            log_->setRange(bottom_, top_);
        } else {
            // Round figures on the ticks: the top moves up to the next one.
            linear_->setRange(bottom_, top_);
            linear_->applyNiceNumbers();
        }
    }
    // Takes over the rounded top in every linear redraw, also when the range was left as it was,
    // because Scale has overwritten top_ with the unrounded value.
    if (!logarithmic) top_ = linear_->max();
    // Only now, with both ranges settled, do the lines get their points.
    for (std::size_t i = 0; i < lines.size(); ++i) fill(Line(i), *lines[i]);
    // Lines of the last redraw that this one does not need are emptied and kept. Those beyond
    // linesUsed_ are empty already, so the loop can stop there.
    for (std::size_t i = lines.size(); i < linesUsed_; ++i)
        if (lines_[i]->count()) lines_[i]->clear();
    linesUsed_ = lines.size();
}

// ------------------------------------------------------------------ saving

void RoundTripsWindow::SavePlotAs() {
    // chooseFile_, when set, stands in for the file dialog. DialogFolders is then neither asked
    // for a folder nor told of the choice.
    const QString path = chooseFile_
                             ? chooseFile_(FileKind::Png)
                             : QFileDialog::getSaveFileName(
                                   this, tr("Save plot as PNG"),
                                   DialogFolders::Start(QStringLiteral("plot"), QStringLiteral("round-trips.png")),
                                   tr("PNG image (*.png)"));
    // An empty path means that the dialog was cancelled, which is not an error.
    if (path.isEmpty()) return;
    if (!chooseFile_) DialogFolders::Chosen(QStringLiteral("plot"), path);
    try {
        SavePlot(path);
    } catch (const RuntimeError& e) {
        QMessageBox::warning(this, tr("Save plot as PNG"), QString::fromStdString(e.Description()));
    }
}

void RoundTripsWindow::SaveDataAs() {
    const QString path =
        chooseFile_
            ? chooseFile_(FileKind::Csv)
            : QFileDialog::getSaveFileName(
                  this, tr("Save data as CSV"),
                  DialogFolders::Start(QStringLiteral("data"), QStringLiteral("round-trips.csv")), tr("CSV (*.csv)"));
    if (path.isEmpty()) return;
    if (!chooseFile_) DialogFolders::Chosen(QStringLiteral("data"), path);
    try {
        SaveData(path);
    } catch (const RuntimeError& e) {
        QMessageBox::warning(this, tr("Save data as CSV"), QString::fromStdString(e.Description()));
    }
}

// Read when a plot is saved, so a link name that changes later is followed. An empty name gives
// the title without a link.
QString RoundTripsWindow::PlotTitle() const {
    const QString link = linkName_ ? linkName_() : QString();
    QString title = link.isEmpty() ? tr("Round trips") : tr("Round trips of %1").arg(link);
    const RoundTripRecord& record = statistics_.record;
    if (record.Size() == 0) return title + tr(", no events yet");
    // The C locale keeps the digits and the form of the date the same whatever language the user
    // has set.
    const QLocale c = QLocale::c();
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(record[0].epochMs);
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(record[record.Size() - 1].epochMs);
    // The second date is left out when it equals the first: "2026-12-20 10:15:00 to 11:02:30".
    return title + QStringLiteral(", ") + c.toString(from, QStringLiteral("yyyy-MM-dd HH:mm:ss")) + tr(" to ") +
           c.toString(to,
                      to.date() == from.date() ? QStringLiteral("HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Centres this window on the owner and then moves it onto the owner's screen. It can run before
// the window is shown, when its own frame is not known yet. Without a screen the geometry stays as
// it is.
void RoundTripsWindow::PlaceWithin(const QWidget& owner) {
    const QScreen* screen = owner.screen();
    if (!screen) return;
    // The frame the window manager gives the owner, taken for this window's too.
    const QRect outer = owner.frameGeometry(), inner = owner.geometry();
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    // setGeometry places the area inside the frame, so the frame's width is taken off the screen
    // first; otherwise the title bar could lie beyond the edge.
    const QRect area = screen->availableGeometry().marginsRemoved(frame);
    QRect g(QPoint(), size().boundedTo(area.size()));
    g.moveCenter(inner.center());
    // On a screen 1920 wide, a window of 900 centred at 1800 would reach about 2250 and is moved
    // left to end at the edge. Left and top are corrected last, so they would win if both sides
    // could not hold.
    if (g.right() > area.right()) g.moveRight(area.right());
    if (g.bottom() > area.bottom()) g.moveBottom(area.bottom());
    if (g.left() < area.left()) g.moveLeft(area.left());
    if (g.top() < area.top()) g.moveTop(area.top());
    setGeometry(g);
}

void RoundTripsWindow::SavePlot(const QString& path) {
    // Takes in the events since the last tick, also when the window is hidden and the timer stands
    // still.
    Refresh();
    // The picture carries its title; the window shows the plot without one.
    // An axis taken out of the chart lingers in the picture until its items
    // are deleted, which the event loop does later.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    chart_->setTitle(PlotTitle());
    // Lays the chart out at once, so that the title has its room when the picture is taken; the
    // same call below gives the room back.
    chart_->layout()->activate();
    // Taken before the file is opened, so the title is gone from the window again whether or not
    // the write succeeds.
    const QPixmap picture = view_->grab();
    chart_->setTitle(QString());
    chart_->layout()->activate();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) CannotWrite(path, file.errorString());
    if (!picture.save(&file, "PNG")) CannotWrite(path, file.errorString());
    // QSaveFile writes to a temporary file, and only this puts it in place of the target. A
    // failure can still show here, so the result is tested.
    if (!file.commit()) CannotWrite(path, file.errorString());
}

void RoundTripsWindow::SaveData(const QString& path) const {
    const QByteArray csv = DataCsv();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) CannotWrite(path, file.errorString());
    // A short count is a failure as well as the -1 of an error.
    if (file.write(csv) != csv.size()) CannotWrite(path, file.errorString());
    if (!file.commit()) CannotWrite(path, file.errorString());
}

// One row for each event in the record, not the thinned points of the plot, so neither the
// window's width nor its axis affects the file.
QByteArray RoundTripsWindow::DataCsv() const {
    const RoundTripRecord& record = statistics_.record;
    std::string csv = lines::CsvHeader();
    // A rough size per row to spare reallocations; longer rows only make the string grow.
    csv.reserve(record.Size() * 64 + 64);
    for (std::size_t i = 0; i < record.Size(); ++i) {
        const RoundTripPoint p = record[i];
        lines::CsvRecord row;
        row.time = lines::IsoLocalTime(p.epochMs);
        row.link = csvLink_;
        row.kind = KindName(p.kind);
        // Other kinds, and replies without a usable time, leave the round trip unset.
        if (p.kind == RoundTripPoint::kReply && p.roundTripUs >= 0) row.roundTripMs = RoundTripMs(p.roundTripUs);
        csv += lines::CsvRow(row);
    }
    return QByteArray::fromStdString(csv);
}

// ------------------------------------------------------------------ a recorded run

QString RoundTripsWindow::RunText(const record::RunInfo& run) {
    // The offset is stored in minutes and QTimeZone takes seconds: 60 becomes 3600. The run's
    // times are thus shown by the clock of the recording, not of the reader.
    const QTimeZone zone(run.utcOffsetMin * 60);
    const QDateTime began = QDateTime::fromMSecsSinceEpoch(run.beganMs, zone);
    const QLocale c = QLocale::c();
    QString text = tr("run %1 (link %2), %3")
                       .arg(run.id)
                       .arg(run.link.empty() ? QStringLiteral("window") : QString::fromStdString(run.link))
                       .arg(c.toString(began, QStringLiteral("yyyy-MM-dd HH:mm")));
    // A run without a recorded end is shown up to its last event and marked as such below; with
    // neither, only the beginning is known.
    const std::optional<std::int64_t> end = run.endedMs ? run.endedMs : run.lastEventMs;
    if (!end) return text + tr(", no end recorded");
    const QDateTime ended = QDateTime::fromMSecsSinceEpoch(*end, zone);
    text += tr(" to ") + c.toString(ended, ended.date() == began.date() ? QStringLiteral("HH:mm")
                                                                        : QStringLiteral("yyyy-MM-dd HH:mm"));
    if (!run.endedMs) text += tr(" (no end recorded)");
    return text;
}

// Returns a window that is not shown yet and deletes itself on closing. Errors from the replay are
// not caught here but go to the caller.
RoundTripsWindow* RoundTripsWindow::OpenRecording(const QString& path, const record::RunInfo& run, QWidget* parent) {
    // Replayed before the window is made, so that a failure leaves no half-built window behind.
    auto statistics = std::make_unique<const RunStatistics>(record::ReplayRun(path.toStdString(), run.id));
    auto* window = new RoundTripsWindow(std::move(statistics), parent);
    // The link column of the CSV; a run without a link name is called "window", as in RunText.
    window->csvLink_ = run.link.empty() ? "window" : run.link;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(tr("Round trips — %1, %2").arg(QFileInfo(path).fileName(), RunText(run)));
    window->setAccessibleName(window->windowTitle());
    const QString link = QStringLiteral("%1 (%2, run %3)")
                             .arg(run.link.empty() ? QStringLiteral("window") : QString::fromStdString(run.link),
                                  QFileInfo(path).fileName())
                             .arg(run.id);
    // Captured by value, because the window calls this long after the function has returned.
    window->SetLinkName([link] { return link; });
    return window;
}

QMessageBox* RoundTripsWindow::RecordingMessage() const {
    return recordingMessage_.data();
}

// Returns the new window, or null when the user cancels or the recording cannot be shown. Reading,
// choosing and replaying share one try block, so a RuntimeError from any of them ends in the same
// message.
RoundTripsWindow* RoundTripsWindow::OpenRecordingAs() {
    const QString path = chooseFile_
                             ? chooseFile_(FileKind::Recording)
                             : QFileDialog::getOpenFileName(this, tr("Open recording"),
                                                            DialogFolders::Start(QStringLiteral("open"), QString()),
                                                            tr("Recordings (*.tolvane *.sqlite *.db);;All files (*)"));
    if (path.isEmpty()) return nullptr;
    if (!chooseFile_) DialogFolders::Chosen(QStringLiteral("open"), path);
    const QString shown = QDir::toNativeSeparators(path);
    try {
        const std::vector<record::RunInfo> runs = record::ListRuns(path.toStdString());
        if (runs.empty()) throw RuntimeError(("\"" + shown + "\" holds no run").toStdString());
        // The last run listed is the choice when there is only one; with more, the user or
        // chooseRun_ decides and this value is replaced.
        std::optional<std::int64_t> id = runs.back().id;
        if (runs.size() > 1) id = chooseRun_ ? chooseRun_(path, runs) : ChooseRun(shown, runs);
        if (!id) return nullptr;
        const auto run = std::find_if(runs.begin(), runs.end(), [&](const record::RunInfo& r) { return r.id == *id; });
        // The chosen id has to be one of the runs listed, which an answer from chooseRun_ might
        // not be.
        if (run == runs.end()) return nullptr;
        // Beside the window it was opened from, and not closed with it.
        RoundTripsWindow* window = OpenRecording(path, *run, parentWidget() ? parentWidget() : this);
        // Sized before it is placed, since PlaceWithin works from the current size.
        window->resize(size());
        window->PlaceWithin(*this);
        window->show();
        window->raise();
        window->activateWindow();
        return window;
    } catch (const RuntimeError& e) {
        // Told in a message that waits for nobody: the live plot goes on drawing.
        if (!recordingMessage_) {
            recordingMessage_ =
                new QMessageBox(QMessageBox::Warning, tr("Open recording"), QString(), QMessageBox::Ok, this);
            // Closing the box deletes it, and a later failure builds a new one. A failure while it
            // is still open only changes its text, so boxes do not pile up.
            recordingMessage_->setAttribute(Qt::WA_DeleteOnClose);
            recordingMessage_->setWindowModality(Qt::NonModal);
            // File names are shown as they are, even where they contain characters that would pass
            // for markup.
            recordingMessage_->setTextFormat(Qt::PlainText);
        }
        recordingMessage_->setText(tr("Cannot show a run of %1").arg(shown));
        recordingMessage_->setInformativeText(QString::fromStdString(e.Description()));
        recordingMessage_->show();
        return nullptr;
    }
}

// Asks in a modal dialog and returns the id of the run picked. Its event loop keeps timers going,
// so the live plot is still drawn meanwhile.
std::optional<std::int64_t> RoundTripsWindow::ChooseRun(const QString& path, const std::vector<record::RunInfo>& runs) {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Open recording"));
    auto* label = new QLabel(tr("%1 holds %2 runs. Which one should be shown?").arg(path).arg(runs.size()));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("runs"));
    list->setAccessibleName(tr("Runs"));
    label->setBuddy(list);
    // Rows are added in the order of runs and not sorted, so a row's number is its index in the
    // vector.
    for (const record::RunInfo& run : runs) list->addItem(RunText(run));
    // The last run listed is selected to begin with, so that Enter alone opens it.
    list->setCurrentRow(list->count() - 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(list, &QListWidget::itemActivated, &dialog, &QDialog::accept);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(label);
    layout->addWidget(list);
    layout->addWidget(buttons);
    dialog.resize(520, 320);
    // Cancelling and having no row selected count the same. The test for a negative row also
    // protects the index below.
    if (dialog.exec() != QDialog::Accepted || list->currentRow() < 0) return std::nullopt;
    return runs[static_cast<std::size_t>(list->currentRow())].id;
}

}  // namespace tolvane::qt
