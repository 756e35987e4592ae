#pragma once
#include <QTimer>
#include <QWidget>
#include <cstdint>

#include "core/RunStatistics.h"

class QChart;
class QChartView;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QScatterSeries;
class QValueAxis;

namespace tolvane::qt {

// The round trips of the run plotted against the time of day, with the
// receive time-outs and the socket errors and closes marked on the time
// axis, and the run's figures beside the plot.
//
// It reads the run's statistics and record and changes nothing in them. It
// draws at most kRedrawsPerSecond times a second, and only while it is shown
// and something new came; a plot of many points is drawn reduced, keeping the
// least and the most of each stretch of time a pixel wide.
class RoundTripsWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRedrawsPerSecond = 4;

    RoundTripsWindow(const RunStatistics& statistics, QWidget* parent = nullptr);

    // Draws what is new now, without waiting for the next redraw.
    void Refresh();
    int Redraws() const { return redraws_; }
    // What the plot shows: the reduced round trips, and the event marks.
    const QLineSeries& Series() const { return *roundTrips_; }
    const QScatterSeries& TimeOuts() const { return *timeOuts_; }
    const QScatterSeries& SocketErrors() const { return *socketErrors_; }
    QString FiguresText() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    const RunStatistics& statistics_;
    QTimer redraw_;
    std::uint64_t drawn_ = UINT64_MAX;  // the record's Added() when last drawn
    int redraws_ = 0;
    QChart* chart_;
    QChartView* view_;
    QLineSeries* roundTrips_;
    QScatterSeries* timeOuts_;
    QScatterSeries* socketErrors_;
    QDateTimeAxis* time_;
    QValueAxis* ms_;
    QLabel* figures_;
};

}  // namespace tolvane::qt
