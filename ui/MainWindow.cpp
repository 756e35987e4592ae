#include "ui/MainWindow.h"

#include <QAccessibleWidget>
#include <QCloseEvent>

#include "platform/qt/Dispatch.h"
#include "platform/qt/FramePacer.h"
#include "ui_frmTolvane.h"

namespace tolvane::qt {
namespace {

// The main window is a window to assistive technology, named by its caption.
QAccessibleInterface* MainWindowAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("tolvane::qt::MainWindow") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

}  // namespace

struct MainWindow::Adapters {
    explicit Adapters(Ui::frmTolvane& u)
        : chkConnect(u.chkConnect), txtIP(u.txtIP), txtPort(u.txtPort), txtSendData(u.txtSendData),
          chkWithCR(u.chkWithCR), txtInterval(u.txtInterval), cmdChangeTimeInterval(u.cmdChangeTimeInterval),
          txtNewInterval(u.txtNewInterval), txtReceiveTimeOut(u.txtReceiveTimeOut),
          cmdChangeTimeOut(u.cmdChangeTimeOut), txtNewReceiveTimeout(u.txtNewReceiveTimeout), shpRun(u.shpRun),
          chkTolvane(u.chkTolvane), txtTolvane(u.txtTolvane), txtValueRange(u.txtValueRange),
          cmdClearCheckFault(u.cmdClearCheckFault), lstCheckFault(u.lstCheckFault),
          cmdClearReceive(u.cmdClearReceive), lstReceive(u.lstReceive), lstReConnectTimeOut(u.lstReConnectTimeOut),
          lstReceiveTimeOut(u.lstReceiveTimeOut), lstWinsockError(u.lstWinsockError), lstSubError(u.lstSubError),
          cmdClearReConnectTimeOut(u.cmdClearReConnectTimeOut), cmdClearReceiveTimeOut(u.cmdClearReceiveTimeOut),
          cmdWinsockError(u.cmdWinsockError), cmdClearSubError(u.cmdClearSubError) {}

    QtCheckBox chkConnect;
    QtTextField txtIP, txtPort, txtSendData;
    QtCheckBox chkWithCR;
    QtTextField txtInterval;
    QtCommandButton cmdChangeTimeInterval;
    QtTextField txtNewInterval, txtReceiveTimeOut;
    QtCommandButton cmdChangeTimeOut;
    QtTextField txtNewReceiveTimeout;
    QtShape shpRun;
    QtCheckBox chkTolvane;
    QtTextField txtTolvane, txtValueRange;
    QtCommandButton cmdClearCheckFault;
    QtListBox lstCheckFault;
    QtCommandButton cmdClearReceive;
    QtListBox lstReceive, lstReConnectTimeOut, lstReceiveTimeOut, lstWinsockError, lstSubError;
    QtCommandButton cmdClearReConnectTimeOut, cmdClearReceiveTimeOut, cmdWinsockError, cmdClearSubError;
};

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), ui_(std::make_unique<Ui::frmTolvane>()) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(MainWindowAccessible);
        return true;
    }();
    (void)factoryInstalled;
    ui_->setupUi(this);
    // A fixed client area with a title bar, minimize and close, and no maximize button.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(size());
    // The form gives where the client area opens; a top-level form's own
    // geometry keeps only its size.
    setGeometry(QRect(property("clientOrigin").toPoint(), size()));
    new FramePacer(this);
    SetMessageOwner(this);
    a_ = std::make_unique<Adapters>(*ui_);
    Adapters& a = *a_;
    logic_ = std::make_unique<frmTolvane>(frmTolvaneControls{
        window_, app_, clock_, a.chkConnect, a.txtIP, a.txtPort, a.txtSendData, a.chkWithCR, a.txtInterval,
        a.cmdChangeTimeInterval, a.txtNewInterval, a.txtReceiveTimeOut, a.cmdChangeTimeOut,
        a.txtNewReceiveTimeout, a.shpRun, a.chkTolvane, a.txtTolvane, a.txtValueRange, a.cmdClearCheckFault,
        a.lstCheckFault, a.cmdClearReceive, a.lstReceive, a.lstReConnectTimeOut, a.lstReceiveTimeOut,
        a.lstWinsockError, a.lstSubError, a.cmdClearReConnectTimeOut, a.cmdClearReceiveTimeOut,
        a.cmdWinsockError, a.cmdClearSubError, tmrSendData_, tmrReceiveTimeOut_, tmrReConnectTimeOut_, client_});
}

MainWindow::~MainWindow() = default;

void MainWindow::Load() { window_.Load(); }

void MainWindow::closeEvent(QCloseEvent* event) {
    window_.Unload();  // the cancel flag is never set: the window always closes
    event->accept();
}

}  // namespace tolvane::qt
