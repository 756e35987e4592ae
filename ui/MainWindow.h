#pragma once
#include <QPointer>
#include <QWidget>
#include <memory>

#include "core/frmTolvane.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtTcpClient.h"
#include "ui/RoundTripsWindow.h"

class QAbstractButton;
class QAction;
class QMenu;

namespace Ui {
class frmTolvane;
}

namespace tolvane::qt {

// The main window: the form's widgets, their platform adapters, the timers,
// the TCP client, and the logic bound to them.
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
    RoundTripsWindow* OpenRoundTrips();
    RoundTripsWindow* RoundTrips() const { return roundTrips_; }
    // What a tick of the CR box appends: "CR", "LF" or "CRLF", chosen from its
    // context menu. The box's caption names the choice, whole.
    void ChooseLineEnding(const QString& ending);
    QMenu* LineEndingMenu() const { return lineEndingMenu_; }
    QAction* RoundTripsAction() const { return roundTripsAction_; }

protected:
    void closeEvent(QCloseEvent* event) override;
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
    QMenu* lineEndingMenu_ = nullptr;
    QAction* roundTripsAction_ = nullptr;
    QRect definedWithCR_;  // where the window defines the CR box
};

}  // namespace tolvane::qt
