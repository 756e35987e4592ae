// SPDX-License-Identifier: Apache-2.0
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "../e2e/RecordingFile.h"
#include "WindowFixture.h"
#include "platform/widgets/ListCommands.h"
#include "platform/widgets/RunIndicator.h"
#include "roundtrips/RoundTripsWindow.h"
#include "ui/Startup.h"

using testsupport::LoopbackDevice;
using testsupport::WaitUntil;
using namespace tolvane;

namespace {

QMessageBox* RecordingMessage() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("recordingMessage") && top->isVisible())
            return static_cast<QMessageBox*>(top);
    return nullptr;
}

using CsvRows = std::vector<std::vector<std::string>>;

// A CSV file read by RFC 4180: records end in CR LF, a quoted field may hold
// commas, doubled quotes and line ends.
CsvRows ParseCsv(const std::string& text) {
    CsvRows rows;
    std::vector<std::string> row;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
            else if (c == '"') quoted = false;
            else field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(field));
            field.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            row.push_back(std::move(field));
            field.clear();
            rows.push_back(std::move(row));
            row.clear();
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(field.empty() && row.empty()) << "every record ends in CR LF";
    return rows;
}

std::string ReadAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

std::string ReportCsv(const QString& recording) {
    const std::string command =
        std::string(TOLVANE_REPORT_PATH) + " --csv --link window '" + recording.toStdString() + "'";
    std::string out;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

}  // namespace

using RecordingWindow = testsupport::WindowTest;

// The three CSV exports of one run (a list's Save as…, the report's --csv,
// the Round trips window's Save data as CSV) in one form: the same header,
// and where two of them hold one line or event, the same fields.
TEST_F(RecordingWindow, TheThreeCsvExportsAgreeFieldByField) {
    // A zone with an offset in minutes, so that no export can pass off UTC as local time.
    struct Zone {
        Zone() {
            if (const char* tz = std::getenv("TZ")) saved = tz, had = true;
            setenv("TZ", "<+0545>-5:45", 1);
            tzset();
        }
        ~Zone() {
            if (had) setenv("TZ", saved.c_str(), 1);
            else unsetenv("TZ");
            tzset();
        }
        std::string saved;
        bool had = false;
    } zone;
    LoopbackDevice device;
    Open(device.Port(), "50", "200");
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/csv-exports-XXXXXX"));
    const QString recording = dir.filePath(QStringLiteral("run.tolvane"));
    window.StartRecording(recording);
    TickConnect();
    const RunStatistics& live = window.Logic().Statistics();
    ASSERT_TRUE(WaitUntil([&] { return live.sinceOpen.replies >= 4; }, 10000));
    device.SetMode(LoopbackDevice::Mode::Silent);
    ASSERT_TRUE(WaitUntil([&] { return live.sinceOpen.timeOuts >= 1; }, 10000));
    TickConnect();
    window.StopRecording();
    ASSERT_LT(ui().lstReceive->Count(), 100) << "Receive holds every line of the run";

    // Each list saved as the operator saves it.
    std::map<std::string, CsvRows> lists;
    const std::pair<qt::LogView*, const char*> views[] = {{ui().lstReceive, "Receive"},
                                                          {ui().lstReConnectTimeOut, "ReconnectTimeOut"},
                                                          {ui().lstReceiveTimeOut, "ReceiveTimeOut"},
                                                          {ui().lstWinsockError, "WinsockError"}};
    for (const auto& [view, name] : views) {
        const QString path = dir.filePath(QString::fromLatin1(name) + ".csv");
        qt::ListCommands::Of(view)->SetFileChooser([&](qt::ListCommands::FileFormat& format) {
            format = qt::ListCommands::FileFormat::Csv;
            return path;
        });
        qt::ListCommands::Of(view)->SaveAs();
        lists[name] = ParseCsv(ReadAll(path));
    }
    qt::RoundTripsWindow* plot = window.OpenRoundTrips();
    const QString plotPath = dir.filePath(QStringLiteral("round-trips.csv"));
    plot->SetFileChooser([&](qt::RoundTripsWindow::FileKind) { return plotPath; });
    plot->SaveDataAs();
    const CsvRows roundTrips = ParseCsv(ReadAll(plotPath));
    const CsvRows report = ParseCsv(ReportCsv(recording));

    const std::vector<std::string> header = {"time", "link", "list", "kind", "line", "round_trip_ms", "reason"};
    ASSERT_FALSE(report.empty());
    ASSERT_FALSE(roundTrips.empty());
    EXPECT_EQ(report[0], header);
    EXPECT_EQ(roundTrips[0], header);
    const QRegularExpression iso(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d\\d:\\d\\d$"));
    for (const auto& [name, rows] : lists) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0], header);
        // The report's lines of that list, in order, are the list's, field by field.
        CsvRows recorded;
        for (std::size_t i = 1; i < report.size(); ++i)
            if (report[i].size() > 2 && report[i][2] == name) recorded.push_back(report[i]);
        ASSERT_EQ(recorded.size() + 1, rows.size());
        for (std::size_t i = 0; i < recorded.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(rows[i + 1], recorded[i]);
            EXPECT_TRUE(iso.match(QString::fromStdString(recorded[i][0])).hasMatch()) << recorded[i][0];
            EXPECT_EQ(recorded[i][0].substr(23), "+05:45");
            EXPECT_EQ(recorded[i][4].find_first_of("\r\n"), std::string::npos) << "the line as the list shows it";
        }
    }
    // Each Receive line is a reply or a time-out of the Round trips window: the
    // same moment, link and round trip.
    CsvRows events;
    for (std::size_t i = 1; i < roundTrips.size(); ++i)
        if (roundTrips[i].size() > 3 && (roundTrips[i][3] == "reply" || roundTrips[i][3] == "time-out"))
            events.push_back(roundTrips[i]);
    const CsvRows& receive = lists["Receive"];
    ASSERT_EQ(events.size() + 1, receive.size());
    ASSERT_GE(events.size(), 5u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<std::string>& line = receive[i + 1];
        ASSERT_EQ(events[i].size(), header.size());
        EXPECT_EQ(events[i][0], line[0]) << "time";
        EXPECT_EQ(events[i][1], line[1]) << "link";
        EXPECT_EQ(events[i][5], line[5]) << "round_trip_ms";
        EXPECT_EQ(events[i][3] == "time-out", line[4].find("timeOut") != std::string::npos) << line[4];
        EXPECT_EQ(events[i][2], "");
        EXPECT_EQ(events[i][4], "");
    }
    plot->close();
    EXPECT_TRUE(errors.errors.empty());
}

// Record to… and Stop recording, as the operator reaches them: the run goes
// to the file with its lines, requests and replies, and ends when stopped.
TEST_F(RecordingWindow, RecordToAndStopRecording) {
    LoopbackDevice device;
    Open(device.Port());
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/recording-window-XXXXXX"));
    const QString file = dir.filePath(QStringLiteral("window.tolvane"));
    window.SetRecordFileChooser([&] { return file; });
    EXPECT_FALSE(window.StopRecordingAction()->isEnabled());
    window.RecordAction()->trigger();
    ASSERT_NE(window.Recording(), nullptr);
    EXPECT_TRUE(window.StopRecordingAction()->isEnabled());
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceive->Count() >= 5; }, 5000));
    EXPECT_NE(ui().shpRun->Details().indexOf(QStringLiteral("Recording to ")), -1)
        << ui().shpRun->Details().toStdString();
    TickConnect();
    const int shown = ui().lstReceive->Count() + ui().lstReConnectTimeOut->Count();
    window.StopRecordingAction()->trigger();
    EXPECT_EQ(window.Recording(), nullptr);
    EXPECT_EQ(RecordingMessage(), nullptr) << "a recording that works says nothing";

    const RecordingFile recording(file.toStdString());
    ASSERT_TRUE(recording.Open());
    EXPECT_EQ(recording.Number("SELECT count(*) FROM runs WHERE ended_ms IS NOT NULL AND link = 'window'"), 1);
    EXPECT_EQ(recording.Number("SELECT count(*) FROM lines WHERE list IN ('Receive', 'ReconnectTimeOut')"), shown);
    EXPECT_EQ(recording.Number("SELECT count(*) FROM exchanges WHERE direction = 'request'"),
              window.Logic().Statistics().sinceOpen.requests);
    EXPECT_EQ(recording.Text("SELECT host FROM settings ORDER BY id DESC LIMIT 1"), "127.0.0.1");
}

// A file that cannot be written pauses the recording: the operator is told
// in a message that waits for nobody and in the run indicator's tooltip,
// and the monitor polls on as before.
TEST_F(RecordingWindow, AFileThatCannotBeWrittenPausesTheRecordingAndNothingElse) {
    LoopbackDevice device;
    Open(device.Port());
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/recording-window-XXXXXX"));
    // A folder where the file's folder should be is a plain file: nobody,
    // root included, can create the recording there.
    QFile blocker(dir.filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    window.StartRecording(dir.filePath(QStringLiteral("not-a-folder/window.tolvane")));
    TickConnect();
    ASSERT_TRUE(WaitUntil([&] { return RecordingMessage() != nullptr; }, 5000));
    EXPECT_FALSE(RecordingMessage()->isModal());
    EXPECT_NE(RecordingMessage()->text().indexOf(QStringLiteral("Recording paused")), -1)
        << RecordingMessage()->text().toStdString();
    EXPECT_NE(ui().shpRun->Details().indexOf(QStringLiteral("Recording paused")), -1);
    ASSERT_TRUE(WaitUntil([&] { return ui().lstReceive->Count() >= 5; }, 5000)) << "polling goes on";
    const QString path = dir.filePath(QStringLiteral("not-a-folder/window.tolvane"));
    EXPECT_TRUE(RecordingMessage()->text().startsWith("Recording paused: " + path + ": "))
        << "the message names its file: " << RecordingMessage()->text().toStdString();
    // The folder made: the recording resumes at its next try, and says so once, naming its file.
    ASSERT_TRUE(blocker.remove());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(WaitUntil(
        [&] { return RecordingMessage() && RecordingMessage()->text().startsWith("Recording resumed"); }, 15000));
    EXPECT_TRUE(RecordingMessage()->text().startsWith("Recording resumed: " + path + ": "))
        << RecordingMessage()->text().toStdString();
    EXPECT_FALSE(RecordingMessage()->text().contains("Recording to")) << "no message that repeats itself";
    EXPECT_TRUE(errors.errors.empty());
    TickConnect();
    window.StopRecording();
    RecordingMessage()->close();
}

// The "Record to" dialog checks the path before it closes: a folder that does
// not exist is said in a message, the dialog stays open, and a path that can
// take a recording closes it and records there.
TEST_F(RecordingWindow, RecordToRefusesAPathInAMissingFolderBeforeTheDialogCloses) {
    LoopbackDevice device;
    Open(device.Port());
    QTemporaryDir dir(QStringLiteral(TOLVANE_TEST_RUNTIME_DIR "/record-to-XXXXXX"));
    const QString bad = dir.filePath(QStringLiteral("nodir/run.tolvane"));
    const QString good = dir.filePath(QStringLiteral("run.tolvane"));
    QString warning;
    bool stayedOpen = false;
    int step = 0;
    QElapsedTimer clock;
    clock.start();
    QTimer driver;
    // The dialogs wait for the operator; the test answers them as they would.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (clock.elapsed() > 20000) {
            if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        auto* box = qobject_cast<QMessageBox*>(modal);
        auto save = [](QFileDialog* d, const QString& path) {
            if (auto* name = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(path);
            for (QPushButton* b : d->findChildren<QPushButton*>())
                if (d->findChild<QDialogButtonBox*>()->buttonRole(b) == QDialogButtonBox::AcceptRole) {
                    // Clicked once this tick is over, so that the message it may bring is answered by the next.
                    QMetaObject::invokeMethod(b, &QPushButton::click, Qt::QueuedConnection);
                    return;
                }
        };
        if (step == 0 && dialog && dialog->objectName() == QLatin1String("recordToDialog")) {
            step = 1;
            save(dialog, bad);
        } else if (step == 1 && box) {
            warning = box->text();
            step = 2;
            box->close();
        } else if (step == 2 && dialog) {
            stayedOpen = dialog->isVisible();
            step = 3;
            save(dialog, good);
        }
    });
    driver.start(20);
    window.RecordAction()->trigger();
    driver.stop();
    EXPECT_EQ(step, 3);
    EXPECT_EQ(warning.toStdString(), "the folder of \"" + bad.toStdString() + "\" does not exist (\"" +
                                         dir.filePath(QStringLiteral("nodir")).toStdString() + "\")");
    EXPECT_TRUE(stayedOpen) << "the dialog stays open for another path";
    ASSERT_NE(window.Recording(), nullptr);
    EXPECT_EQ(window.Recording()->Path(), good.toStdString());
    window.StopRecording();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("nodir")))) << "nothing made where it was refused";
    EXPECT_TRUE(errors.errors.empty());
}

// SIGTERM while a dialog waits over the window (the operator choosing where
// to record): the dialog is dismissed and the window closes, so that the
// program ends with it instead of living on until the dialog is answered.
TEST(WindowSignals, ASignalDuringADialogClosesTheDialogAndTheWindow) {
    QWidget window;
    tolvane::qt::CloseOnSignal(window);
    window.show();
    int answer = -1;
    bool answeredBySignal = false;
    QTimer::singleShot(0, &window, [&] {
        QDialog dialog(&window);
        dialog.setModal(true);
        QTimer::singleShot(0, &dialog, [] { ::raise(SIGTERM); });
        // Should the signal leave it open, the test still ends.
        QTimer::singleShot(20'000, &dialog, [&] { dialog.done(2); });
        answer = dialog.exec();
        answeredBySignal = answer == QDialog::Rejected;
    });
    ASSERT_TRUE(WaitUntil([&] { return answer != -1; }, 30'000));
    EXPECT_TRUE(answeredBySignal) << "the dialog stayed open over the closed window";
    EXPECT_FALSE(window.isVisible());
}
