#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QTemporaryDir>

#include "../e2e/RecordingFile.h"
#include "WindowFixture.h"
#include "platform/widgets/RunIndicator.h"

using testsupport::LoopbackDevice;
using testsupport::WaitUntil;

namespace {

QMessageBox* RecordingMessage() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == QLatin1String("recordingMessage") && top->isVisible())
            return static_cast<QMessageBox*>(top);
    return nullptr;
}

}  // namespace

using RecordingWindow = testsupport::WindowTest;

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
    EXPECT_NE(ui().shpRun->Details().indexOf(QStringLiteral("Recording to ")), -1) << ui().shpRun->Details().toStdString();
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
    EXPECT_TRUE(errors.errors.empty());
    TickConnect();
    window.StopRecording();
    RecordingMessage()->close();
}
