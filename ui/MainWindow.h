// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QDBusConnection>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "core/frmTolvane.h"
#include "platform/qt/QtTcpClient.h"
#include "platform/widgets/QtControls.h"
#include "roundtrips/RoundTripsWindow.h"
#include "ui/Options.h"
#include "watch/Observers.h"

class QAbstractButton;
class QAction;
class QMenu;
class QMessageBox;

namespace tolvane {
class LinkNotices;
}

namespace Ui {
class frmTolvane;
}

namespace tolvane::qt {

class DesktopNotifier;
class RememberedSettings;

// The main window: the form's widgets, their platform adapters, the timers,
// the TCP client, and the logic bound to them; and, through the watchers
// every monitor has, its recording and its metrics.
class ReplyMenus;

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Runs the window's Load event. Call once, before the window is shown.
    void Load();

    Ui::frmTolvane& Form() { return *ui_; }
    frmTolvane& Logic() { return *logic_; }
    QtTcpClient& Client() { return client_; }
    QtTimer& SendTimer() { return tmrSendData_; }
    QtTimer& ReceiveTimer() { return tmrReceiveTimeOut_; }
    QtTimer& WatchdogTimer() { return tmrReConnectTimeOut_; }

    // The Round trips window: opened, or raised when it is open already (Ctrl+R).
    // Its module (and Qt Charts with it) is loaded the first time; a module
    // that cannot be loaded is said in a message that waits for nobody, the
    // window goes on as ever, and null is returned.
    RoundTripsWindow* OpenRoundTrips();
    RoundTripsWindow* RoundTrips() const { return roundTrips_; }
    // The module's file: beside the program's folder, where the build and
    // the install put it, unless another is given.
    QString RoundTripsModule() const { return roundTripsModule_; }
    void SetRoundTripsModule(const QString& path) { roundTripsModule_ = path; }
    // The message of the latest module that could not be loaded, while it is open.
    QMessageBox* RoundTripsMessage() const;
    // What a tick of the CR box appends: "CR", "LF" or "CRLF", chosen from its
    // context menu. The box's caption names the choice, whole.
    void ChooseLineEnding(const QString& ending);
    QMenu* LineEndingMenu() const { return lineEndingMenu_; }
    // The choices for devices that answer otherwise (Hex, Value pattern…).
    ReplyMenus* ReplyChoices() const { return replyMenus_; }
    QAction* RoundTripsAction() const { return roundTripsAction_; }

    // What the command line asks for beyond the fields: a recording from the
    // first event, and the metrics. Raises std::exception for what cannot start.
    void StartExtras(const WindowOptions& options);

    // Records every event to the file from now on, ending a recording already
    // under way; a file that cannot be written pauses the recording, and the
    // operator is told, while the monitor goes on as ever.
    void StartRecording(const QString& path);
    // Ends the recording: what waits is committed and the run is ended.
    void StopRecording();
    record::Recorder* Recording() const { return watchers_->Recording(); }
    QAction* RecordAction() const { return recordAction_; }
    QAction* StopRecordingAction() const { return stopRecordingAction_; }
    // Asks where to record; an empty path when the operator cancels. The
    // standard file dialog unless one is given.
    void SetRecordFileChooser(std::function<QString()> chooser) { chooseRecordFile_ = std::move(chooser); }

    // The window may be made larger than defined, never smaller: the lists
    // grow (Receive most) and the frames with them. At the defined size
    // every control stays where the window defines it; the title bar keeps
    // no maximize button.
    void AllowGrowing();
    bool Growing() const { return growing_; }

    // Keeps what the window holds in the settings when it closes (nullptr:
    // nothing is kept). The settings outlive the window.
    void Remember(RememberedSettings* settings) { remembered_ = settings; }

    // "Notify me" in the run indicator's menu: desktop notifications when the
    // link is lost, when it comes back and when a burst of value faults
    // begins, on the session's bus unless another is given.
    QAction* NotifyAction() const { return notifyAction_; }
    void SetNotify(bool on);
    void SetNotificationBus(const QDBusConnection& bus, std::int64_t gapMs);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The window fixes the text colour of its headings and of a frame's
    // caption. On a palette where that colour would not stand out from the
    // frame (a dark one), those texts get a light background of their own.
    void FitFixedColours();
    // The CR box shows the chosen line end's name whole.
    void FitLineEndingCaption();
    // A box's description with its accelerator, where it has one.
    static QString WithShortcut(const QAbstractButton* box, const QString& description);

    std::unique_ptr<Ui::frmTolvane> ui_;
    ReplyMenus* replyMenus_ = nullptr;
    struct Adapters;
    std::unique_ptr<Adapters> a_;
    QtTimer tmrSendData_{1000};
    QtTimer tmrReceiveTimeOut_{1000};
    QtTimer tmrReConnectTimeOut_{7000};
    QtTcpClient client_;
    QtWindow window_{this};
    QtApp app_;
    QtClock clock_;
    std::unique_ptr<frmTolvane> logic_;
    QPointer<RoundTripsWindow> roundTrips_;
    QString roundTripsModule_;
    QPointer<QMessageBox> roundTripsMessage_;
    QMenu* lineEndingMenu_ = nullptr;
    QAction* roundTripsAction_ = nullptr;

    // Tells the operator of a change in the recording's state, once per change.
    void RecordingChanged();
    std::unique_ptr<watch::Observers> watchers_;
    std::uint64_t recordingState_ = 0;
    QAction* recordAction_ = nullptr;
    QAction* stopRecordingAction_ = nullptr;
    std::function<QString()> chooseRecordFile_;
    QPointer<QMessageBox> recordingMessage_;
    QRect definedWithCR_;  // where the window defines the CR box

    // The controls that follow the window's size, at their defined places.
    void FollowSize();
    bool growing_ = false;
    QSize definedSize_;
    QHash<QWidget*, QRect> defined_;

    RememberedSettings* remembered_ = nullptr;

    QAction* notifyAction_ = nullptr;
    std::unique_ptr<QDBusConnection> notificationBus_;
    std::int64_t notificationGapMs_ = 30'000;
    std::unique_ptr<DesktopNotifier> notifier_;
    std::unique_ptr<LinkNotices> notices_;
};

}  // namespace tolvane::qt
