#pragma once
#include <QPointer>
#include <QWidget>
#include <memory>

#include "core/frmTolvane.h"
#include "platform/qt/QtControls.h"
#include "platform/qt/QtTcpClient.h"
#include "ui/Options.h"
#include "ui/RoundTripsWindow.h"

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
    // What a tick of the CR box appends: "CR", "LF" or "CRLF", chosen from its context menu.
    void ChooseLineEnding(const QString& ending);
    QMenu* LineEndingMenu() const { return lineEndingMenu_; }
    QAction* RoundTripsAction() const { return roundTripsAction_; }

    // What the command line asks for beyond the fields: a recording from the
    // first event, and the metrics. Raises std::exception for what cannot start.
    void StartExtras(const WindowOptions& options);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The window fixes the text colour of its headings and of a frame's
    // caption. On a palette where that colour would not stand out from the
    // frame (a dark one), those texts get a light background of their own.
    void FitFixedColours();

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
};

}  // namespace tolvane::qt
