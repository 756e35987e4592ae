// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/RunStatistics.h"
#include "record/RunReplay.h"

class QAbstractAxis;
class QAction;
class QChart;
class QChartView;
class QCheckBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QLogValueAxis;
class QMessageBox;
class QPushButton;
class QScatterSeries;
class QValueAxis;

namespace tolvane::qt {

// The round trips of the run plotted against the time of day, with the
// receive time-outs, the socket errors, the closes by the device and the
// replies not as expected marked on the time axis, each in its own series,
// and the run's figures beside the plot.
//
// The line breaks where the link did: at a time-out, a socket error or a
// close, and where a new connection begins. Each stretch between two breaks
// is a line series of its own, up to kMaxLines of them (the newest); a
// stretch of one round trip, and any stretch older than those, shows its
// round trips as dots, so that no line joins two connections.
//
// The round-trip axis is linear unless the operator ticks "Logarithmic"; with
// "Fit to p99" its top is the p99 of the round trips in view, so that a few
// spikes do not flatten the rest. Esc and Ctrl+W close the window. "Save plot
// as PNG" writes the plot as it shows; "Save data as CSV" writes every event
// of the record.
//
// It reads the run's statistics and record and changes nothing in them. It
// draws at most kRedrawsPerSecond times a second, and only while it is shown,
// not minimised, and something new came; a plot of many points is drawn
// reduced, keeping the least and the most of each stretch of time a pixel wide.
//
// "Open recording…" shows an earlier run from a recording in a window of its
// own, which holds that run's statistics as they were when it ended.
class RoundTripsWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRedrawsPerSecond = 4;
    static constexpr int kMaxLines = 64;

    RoundTripsWindow(const RunStatistics& statistics, QWidget* parent = nullptr);
    // A window of a recorded run: it owns the run's statistics, which do not change.
    RoundTripsWindow(std::unique_ptr<const RunStatistics> recorded, QWidget* parent = nullptr);
    // Whether it shows a recorded run rather than the monitor's.
    bool Recorded() const { return owned_ != nullptr; }

    // Draws what is new now, without waiting for the next redraw.
    void Refresh();
    int Redraws() const { return redraws_; }
    // What the plot shows: the reduced round trips of the newest stretch,
    // the line of each stretch drawn as a line (oldest first), the round
    // trips drawn as dots, and the event marks.
    const QLineSeries& Series() const;
    QList<const QLineSeries*> Lines() const;
    const QScatterSeries& Dots() const { return *dots_; }
    const QScatterSeries& TimeOuts() const { return *timeOuts_; }
    const QScatterSeries& SocketErrors() const { return *socketErrors_; }
    const QScatterSeries& Closes() const { return *closes_; }
    const QScatterSeries& ExpectFaults() const { return *expectFaults_; }
    QString FiguresText() const;

    // The round-trip axis: linear or logarithmic, its top at the most or at
    // the p99 of the round trips in view. Each redraws at once.
    void SetLogarithmic(bool logarithmic);
    void SetFitToP99(bool fit);
    bool Logarithmic() const;
    bool FitToP99() const;
    // The round-trip axis in the chart, and its range in ms, as drawn.
    const QAbstractAxis& RoundTripAxis() const { return *roundTripAxis_; }
    double AxisBottom() const { return bottom_; }
    double AxisTop() const { return top_; }

    // Asks where to save the plot (PNG) or the data (CSV); an empty path when
    // the operator cancels. The standard file dialog unless one is given.
    enum class FileKind { Png, Csv, Recording };
    using FileChooser = std::function<QString(FileKind kind)>;
    void SetFileChooser(FileChooser chooser) { chooseFile_ = std::move(chooser); }
    // The commands of the buttons: ask, then write; an error is shown in a message box.
    void SavePlotAs();
    void SaveDataAs();
    // Asks which of a recording's runs to show; none when the operator
    // cancels. A list of the runs, the latest chosen, unless one is given.
    using RunChooser =
        std::function<std::optional<std::int64_t>(const QString& path, const std::vector<record::RunInfo>& runs)>;
    void SetRunChooser(RunChooser chooser) { chooseRun_ = std::move(chooser); }
    // The command of "Open recording…": asks for the file and, when it holds
    // several runs, for the run, then opens a window of that run beside this
    // one; a file that cannot be shown is said in a message that waits for
    // nobody. The new window, or null.
    RoundTripsWindow* OpenRecordingAs();
    // A window of the run of the recording at path, titled with the file and
    // the run, not yet shown. Raises a RuntimeError that names the file.
    static RoundTripsWindow* OpenRecording(const QString& path, const record::RunInfo& run, QWidget* parent);
    // "run 3 (link window), 2026-12-20 14:05 to 15:10", in the local time of the run's start.
    static QString RunText(const record::RunInfo& run);
    // The message of the latest file that could not be shown, while it is open.
    QMessageBox* RecordingMessage() const;
    // Write the plot as PNG, or the record in the tool's CSV form
    // (lines::CsvHeader): each event's time, the link, its kind and its
    // round trip. An error raises a RuntimeError that names the file.
    void SavePlot(const QString& path);
    void SaveData(const QString& path) const;
    // The link the plot is of, for the saved plot's title: "127.0.0.1:10000".
    void SetLinkName(std::function<QString()> name) { linkName_ = std::move(name); }
    // The saved plot's title: "Round trips of LINK, FROM to TO", the span of
    // the record in local time ("no events yet" while it is empty).
    QString PlotTitle() const;
    // Gives the window a place beside `owner` that lies wholly within the
    // available area of the owner's screen, smaller where the area is.
    void PlaceWithin(const QWidget& owner);
    // The record as that CSV.
    QByteArray DataCsv() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The redraw timer's tick: nothing while the window cannot be seen.
    void Tick();
    bool Seen() const;
    void FitFigures();
    // The standard question of which run: a list of them, the latest chosen.
    std::optional<std::int64_t> ChooseRun(const QString& path, const std::vector<record::RunInfo>& runs);
    void UseAxis(QAbstractAxis* axis);
    QLineSeries* Line(std::size_t i);
    // A redraw: the axes' extent from the record, the points to show, and
    // the chart brought to them.
    struct Extent;
    struct Picture;
    void Redraw();
    Extent Scale();
    Picture Pick(const Extent& extent) const;
    void Show(Picture& picture, const Extent& extent);

    std::unique_ptr<const RunStatistics> owned_;  // a recorded run's
    const RunStatistics& statistics_;
    QTimer redraw_;
    std::uint64_t drawn_ = UINT64_MAX;  // the record's Added() when last drawn
    int redraws_ = 0;
    QChart* chart_;
    QChartView* view_;
    std::vector<QLineSeries*> lines_;  // made as stretches need them, at most kMaxLines
    std::size_t linesUsed_ = 0;
    QScatterSeries* dots_;
    QScatterSeries* timeOuts_;
    QScatterSeries* socketErrors_;
    QScatterSeries* closes_;
    QScatterSeries* expectFaults_;
    QDateTimeAxis* time_;
    QValueAxis* linear_;
    QLogValueAxis* log_;
    QAbstractAxis* roundTripAxis_;  // the one in the chart
    double bottom_ = 0.0, top_ = 1.0;
    // The round-trip axis's range as last asked of it, before rounding.
    bool axisSet_ = false, axisLogarithmic_ = false;
    double axisBottom_ = 0.0, axisTop_ = 0.0;
    QLabel* figures_;
    QCheckBox* logarithmic_;
    QCheckBox* fitToP99_;
    QPushButton* savePlot_;
    QPushButton* saveData_;
    QPushButton* openRecording_;
    QAction* close_;
    FileChooser chooseFile_;
    RunChooser chooseRun_;
    QPointer<QMessageBox> recordingMessage_;
    std::function<QString()> linkName_;
    std::string csvLink_ = "window";  // the link named in the CSV's rows
};

}  // namespace tolvane::qt
