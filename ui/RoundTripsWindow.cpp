/*
 * Plots a run's round trips as one line and two sets of event marks, with the run's figures as
 * text beside them. The constructor builds the chart and sets up a timer without starting it;
 * showing the window draws once and starts the timer, hiding stops it. Each tick calls Refresh,
 * which rebuilds the three series and both axis ranges only when the record's count has moved
 * since the last drawing.
 */
#include "ui/RoundTripsWindow.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QScatterSeries>
#include <QValueAxis>
#include <algorithm>
#include <limits>

namespace tolvane::qt {

RoundTripsWindow::RoundTripsWindow(const RunStatistics& statistics, QWidget* parent)
    : QWidget(parent, Qt::Window), statistics_(statistics) {
    setWindowTitle(tr("Round trips"));
    setAccessibleName(tr("Round trips"));
    resize(900, 420);

    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignBottom);
    roundTrips_ = new QLineSeries;
    roundTrips_->setName(tr("Round trip (ms)"));
    timeOuts_ = new QScatterSeries;
    timeOuts_->setName(tr("Receive time-out"));
    timeOuts_->setMarkerShape(QScatterSeries::MarkerShapeRectangle);
    timeOuts_->setMarkerSize(8);
    timeOuts_->setColor(QColor(0xd0, 0x80, 0x00));
    socketErrors_ = new QScatterSeries;
    socketErrors_->setName(tr("Socket error or close"));
    socketErrors_->setMarkerSize(8);
    socketErrors_->setColor(QColor(0xc0, 0x00, 0x00));
    for (QAbstractSeries* s : {static_cast<QAbstractSeries*>(roundTrips_), static_cast<QAbstractSeries*>(timeOuts_),
                               static_cast<QAbstractSeries*>(socketErrors_)})
        chart_->addSeries(s);

    time_ = new QDateTimeAxis;
    time_->setFormat(QStringLiteral("HH:mm:ss"));
    time_->setTitleText(tr("Time of day"));
    ms_ = new QValueAxis;
    ms_->setTitleText(tr("Round trip (ms)"));
    ms_->setLabelFormat(QStringLiteral("%.3g"));
    chart_->addAxis(time_, Qt::AlignBottom);
    chart_->addAxis(ms_, Qt::AlignLeft);
    // A series attaches only to an axis of its own chart, so series and axes are both added first.
    for (QAbstractSeries* s : chart_->series()) {
        s->attachAxis(time_);
        s->attachAxis(ms_);
    }

    view_ = new QChartView(chart_);
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setAccessibleName(tr("Round-trip plot"));
    figures_ = new QLabel;
    figures_->setTextFormat(Qt::PlainText);
    figures_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    figures_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    figures_->setAccessibleName(tr("Statistics"));
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(view_, 1);
    layout->addWidget(figures_);

    redraw_.setInterval(1000 / kRedrawsPerSecond);
    redraw_.setTimerType(Qt::CoarseTimer);
    connect(&redraw_, &QTimer::timeout, this, &RoundTripsWindow::Refresh);
}

QString RoundTripsWindow::FiguresText() const { return figures_->text(); }

// Refreshing first brings the plot up to date at once; the timer's first tick comes only about 250
// ms later (1000 / 4).
void RoundTripsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    Refresh();
    redraw_.start();
}

void RoundTripsWindow::hideEvent(QHideEvent* event) {
    redraw_.stop();
    QWidget::hideEvent(event);
}

void RoundTripsWindow::Refresh() {
    const RoundTripRecord& record = statistics_.record;
    const QString figures = QString::fromStdString(statistics_.Text());
    if (figures != figures_->text()) figures_->setText(figures);
    // drawn_ starts at UINT64_MAX, so the first call draws even an empty record and gives the axes
    // their ranges.
    if (record.Added() == drawn_) return;
    drawn_ = record.Added();
    ++redraws_;

    QList<QPointF> trips, timeOuts, errors;
    std::int64_t from = std::numeric_limits<std::int64_t>::max(), to = std::numeric_limits<std::int64_t>::min();
    double top = 0.0;
    for (std::size_t i = 0; i < record.Size(); ++i) {
        const RoundTripPoint p = record[i];
        from = std::min(from, p.epochMs);
        to = std::max(to, p.epochMs);
        if (p.roundTripUs >= 0) top = std::max(top, p.roundTripUs / 1000.0);
    }
    // A column of the plot a pixel wide gets at most its first, least, most
    // and last round trip, so that spikes stay in the picture.
    const int columns = std::max(100, view_->width());
    // An empty record leaves from and to at opposite extremes, whose difference would overflow, so
    // it is not taken then. The floor of 1 prevents a division by zero when all points share one
    // millisecond.
    const double span = record.Size() ? std::max<double>(1.0, static_cast<double>(to - from)) : 1.0;
    int column = -1;
    QPointF first, least, most, last;
    // Least and most go in by time, so that the line runs forward within a column. A column of one
    // point yields it four times; the unique pass below leaves one.
    auto flush = [&] {
        if (column < 0) return;
        trips << first;
        if (least.x() <= most.x()) trips << least << most;
        else trips << most << least;
        trips << last;
    };
    for (std::size_t i = 0; i < record.Size(); ++i) {
        const RoundTripPoint p = record[i];
        const auto x = static_cast<double>(p.epochMs);
        if (p.kind == RoundTripPoint::kTimeOut) {
            timeOuts << QPointF(x, 0.0);
            continue;
        }
        if (p.kind != RoundTripPoint::kReply) {
            errors << QPointF(x, 0.0);
            continue;
        }
        if (p.roundTripUs < 0) continue;
        const QPointF point(x, p.roundTripUs / 1000.0);
        // With a view 800 wide and a span of 10000 ms, a point 2500 ms after the first falls in
        // column 199 (0.25 * 799, cut off) and the newest in 799.
        const int c = static_cast<int>(static_cast<double>(p.epochMs - from) / span * (columns - 1));
        if (c != column) {
            flush();
            column = c;
            first = least = most = point;
        }
        if (point.y() < least.y()) least = point;
        if (point.y() > most.y()) most = point;
        last = point;
    }
    // The loop writes a column out only when another begins, so the last one is still pending
    // here.
    flush();
    trips.erase(std::unique(trips.begin(), trips.end()), trips.end());
    roundTrips_->replace(trips);
    timeOuts_->replace(timeOuts);
    socketErrors_->replace(errors);
    if (record.Size() == 0) {
        const QDateTime now = QDateTime::currentDateTime();
        time_->setRange(now.addSecs(-60), now);
    } else {
        time_->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(std::max(to, from + 1000)));
    }
    // A tenth of headroom: a longest trip of 20 ms gives an axis up to 22.
    ms_->setRange(0.0, top > 0.0 ? top * 1.1 : 1.0);
}

}  // namespace tolvane::qt
