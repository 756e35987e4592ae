// SPDX-License-Identifier: Apache-2.0
#include "ui/MainWindow.h"

#include <dlfcn.h>

#include <QAccessibleWidget>
#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <cstdio>

#include "Version.h"
#include "base/RuntimeError.h"
#include "core/LinkNotices.h"
#include "platform/qt/DialogFolders.h"
#include "platform/qt/Dispatch.h"
#include "platform/widgets/FramePacer.h"
#include "platform/widgets/ListCommands.h"
#include "platform/widgets/OwnBackground.h"
#include "record/RecordingPath.h"
#include "roundtrips/RoundTripsModule.h"
#include "ui/DesktopNotifier.h"
#include "ui/RememberedSettings.h"
#include "ui/ReplyMenus.h"
#include "ui_frmTolvane.h"

namespace tolvane::qt {
namespace {

// The main window is a window to assistive technology, named by its caption.
QAccessibleInterface* MainWindowAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("tolvane::qt::MainWindow") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Window);
    return nullptr;
}

// A message in a box that waits for nobody: made once, and shown again
// with the new text while it is open.
void ShowWaitingForNobody(QPointer<QMessageBox>& box, QWidget* owner, const QString& name, QMessageBox::Icon icon,
                          const QString& text) {
    if (!box) {
        box = new QMessageBox(icon, QStringLiteral("Tolvane"), QString(), QMessageBox::Ok, owner);
        box->setObjectName(name);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setModal(false);
        box->setWindowModality(Qt::NonModal);
        box->setTextFormat(Qt::PlainText);
    }
    box->setIcon(icon);
    box->setText(text);
    box->show();
}

// The Round trips window's module, loaded once and kept; a module that
// cannot be loaded raises a RuntimeError that says why.
OpenRoundTripsEntry LoadRoundTrips(const QString& path) {
    static QHash<QString, OpenRoundTripsEntry> loaded;
    if (const auto it = loaded.constFind(path); it != loaded.constEnd()) return *it;
    const QByteArray file = QFile::encodeName(path);
    void* handle = dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw RuntimeError(std::string(dlerror()));
    auto entry = reinterpret_cast<OpenRoundTripsEntry>(dlsym(handle, kOpenRoundTripsEntry));
    if (!entry) {
        const std::string why = path.toStdString() + ": no " + kOpenRoundTripsEntry + " in it";
        dlclose(handle);
        throw RuntimeError(why);
    }
    loaded.insert(path, entry);
    return entry;
}

// The "Record to" dialog: a path where no recording can be made is said at
// once, and the dialog stays open for another.
class RecordToDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    void accept() override {
        const QStringList files = selectedFiles();
        if (!files.isEmpty()) {
            try {
                record::CheckRecordingPath(QDir::toNativeSeparators(files.front()).toStdString());
            } catch (const RuntimeError& e) {
                QMessageBox::warning(this, windowTitle(), QString::fromStdString(e.Description()));
                return;
            }
        }
        QFileDialog::accept();
    }
};

}  // namespace

struct MainWindow::Adapters {
    explicit Adapters(Ui::frmTolvane& u)
        : chkConnect(u.chkConnect),
          txtIP(u.txtIP),
          txtPort(u.txtPort),
          txtSendData(u.txtSendData),
          chkWithCR(u.chkWithCR),
          txtInterval(u.txtInterval),
          cmdChangeTimeInterval(u.cmdChangeTimeInterval),
          txtNewInterval(u.txtNewInterval),
          txtReceiveTimeOut(u.txtReceiveTimeOut),
          cmdChangeTimeOut(u.cmdChangeTimeOut),
          txtNewReceiveTimeout(u.txtNewReceiveTimeout),
          shpRun(u.shpRun),
          chkTolvane(u.chkTolvane),
          txtTolvane(u.txtTolvane),
          txtValueRange(u.txtValueRange),
          cmdClearCheckFault(u.cmdClearCheckFault),
          lstCheckFault(u.lstCheckFault),
          cmdClearReceive(u.cmdClearReceive),
          lstReceive(u.lstReceive),
          lstReConnectTimeOut(u.lstReConnectTimeOut),
          lstReceiveTimeOut(u.lstReceiveTimeOut),
          lstWinsockError(u.lstWinsockError),
          lstSubError(u.lstSubError),
          cmdClearReConnectTimeOut(u.cmdClearReConnectTimeOut),
          cmdClearReceiveTimeOut(u.cmdClearReceiveTimeOut),
          cmdWinsockError(u.cmdWinsockError),
          cmdClearSubError(u.cmdClearSubError) {}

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
    definedSize_ = size();
    // The form gives where the client area opens; a top-level form's own
    // geometry keeps only its size.
    setGeometry(QRect(property("clientOrigin").toPoint(), size()));
    roundTripsModule_ =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1String("/" TOLVANE_ROUNDTRIPS_MODULE));
    new FramePacer(this);
    SetMessageOwner(this);
    FitFixedColours();
    a_ = std::make_unique<Adapters>(*ui_);
    Adapters& a = *a_;
    logic_ = std::make_unique<frmTolvane>(frmTolvaneControls{window_,
                                                             app_,
                                                             clock_,
                                                             a.chkConnect,
                                                             a.txtIP,
                                                             a.txtPort,
                                                             a.txtSendData,
                                                             a.chkWithCR,
                                                             a.txtInterval,
                                                             a.cmdChangeTimeInterval,
                                                             a.txtNewInterval,
                                                             a.txtReceiveTimeOut,
                                                             a.cmdChangeTimeOut,
                                                             a.txtNewReceiveTimeout,
                                                             a.shpRun,
                                                             a.chkTolvane,
                                                             a.txtTolvane,
                                                             a.txtValueRange,
                                                             a.cmdClearCheckFault,
                                                             a.lstCheckFault,
                                                             a.cmdClearReceive,
                                                             a.lstReceive,
                                                             a.lstReConnectTimeOut,
                                                             a.lstReceiveTimeOut,
                                                             a.lstWinsockError,
                                                             a.lstSubError,
                                                             a.cmdClearReConnectTimeOut,
                                                             a.cmdClearReceiveTimeOut,
                                                             a.cmdWinsockError,
                                                             a.cmdClearSubError,
                                                             tmrSendData_,
                                                             tmrReceiveTimeOut_,
                                                             tmrReConnectTimeOut_,
                                                             client_});
    watch::WatchOptions watching;
    watching.program = "tolvane";
    watching.version = TOLVANE_VERSION_TEXT;
    // The writer tells of each change of its state on its own thread; the
    // window takes it up on its own, so nothing polls while all is well.
    watching.recordingChanged = [this](const record::RecorderStatus&) {
        QMetaObject::invokeMethod(
            this, [this] { RecordingChanged(); }, Qt::QueuedConnection);
    };
    watchers_ = std::make_unique<watch::Observers>(std::move(watching));
    watchers_->Attach("window", *logic_);

    // Each list's context menu clears it through its own Clear button.
    Ui::frmTolvane& u = *ui_;
    auto* receiveCommands = new ListCommands(u.lstReceive, u.cmdClearReceive);
    new ListCommands(u.lstCheckFault, u.cmdClearCheckFault);
    new ListCommands(u.lstReConnectTimeOut, u.cmdClearReConnectTimeOut);
    new ListCommands(u.lstReceiveTimeOut, u.cmdClearReceiveTimeOut);
    new ListCommands(u.lstWinsockError, u.cmdWinsockError);
    new ListCommands(u.lstSubError, u.cmdClearSubError);
    const std::pair<LogView*, LogList> csvLists[] = {{u.lstReceive, LogList::Receive},
                                                     {u.lstCheckFault, LogList::CheckFault},
                                                     {u.lstReConnectTimeOut, LogList::ReconnectTimeOut},
                                                     {u.lstReceiveTimeOut, LogList::ReceiveTimeOut},
                                                     {u.lstWinsockError, LogList::WinsockError},
                                                     {u.lstSubError, LogList::SubError}};
    for (const auto& [view, list] : csvLists)
        ListCommands::Of(view)->SetCsvNames("window", std::string(LogListName(list)));

    // The Round trips window: Ctrl+R, and the menus of the replies and of the run indicator.
    roundTripsAction_ = new QAction(tr("Round trips…"), this);
    roundTripsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    roundTripsAction_->setShortcutContext(Qt::WindowShortcut);
    addAction(roundTripsAction_);
    connect(roundTripsAction_, &QAction::triggered, this, [this] { OpenRoundTrips(); });
    receiveCommands->AddMenuAction(roundTripsAction_);

    // Recording: from the context menus of the run indicator and of Receive.
    recordAction_ = new QAction(tr("Record to…"), this);
    stopRecordingAction_ = new QAction(tr("Stop recording"), this);
    stopRecordingAction_->setEnabled(false);
    connect(recordAction_, &QAction::triggered, this, [this] {
        QString path;
        if (chooseRecordFile_) {
            path = chooseRecordFile_();
        } else {
            RecordToDialog dialog(this, tr("Record to"),
                                  DialogFolders::Start(QStringLiteral("record"), QStringLiteral("link.tolvane")),
                                  tr("Recordings (*.tolvane *.sqlite *.db);;All files (*)"));
            dialog.setObjectName(QStringLiteral("recordToDialog"));
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setOption(QFileDialog::DontConfirmOverwrite);
            if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
                path = dialog.selectedFiles().front();
            DialogFolders::Chosen(QStringLiteral("record"), path);
        }
        if (!path.isEmpty()) StartRecording(path);
    });
    connect(stopRecordingAction_, &QAction::triggered, this, [this] { StopRecording(); });
    receiveCommands->AddMenuAction(recordAction_);
    receiveCommands->AddMenuAction(stopRecordingAction_);
    // Notifications: from the run indicator's context menu, or --notify.
    notifyAction_ = new QAction(tr("Notify me"), this);
    notifyAction_->setCheckable(true);
    notifyAction_->setToolTip(
        tr("A desktop notification when the link is lost, when it comes back, and when a "
           "burst of value faults begins"));
    connect(notifyAction_, &QAction::toggled, this, [this](bool on) { SetNotify(on); });
    // The run indicator takes no focus: Receive's menu, which the keyboard
    // opens, holds each of the indicator's commands too.
    auto* beforeNotify = new QAction(this);
    beforeNotify->setSeparator(true);
    receiveCommands->AddMenuAction(beforeNotify);
    receiveCommands->AddMenuAction(notifyAction_);
    u.shpRun->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(u.shpRun, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu(this);
        menu.addAction(roundTripsAction_);
        menu.addSeparator();
        menu.addAction(recordAction_);
        menu.addAction(stopRecordingAction_);
        menu.addSeparator();
        menu.addAction(notifyAction_);
        menu.exec(ui_->shpRun->mapToGlobal(at));
    });

    // The CR box's context menu chooses the line end a tick appends; the
    // box's caption names it.
    lineEndingMenu_ = new QMenu(this);
    auto* endings = new QActionGroup(lineEndingMenu_);
    for (const LineEnding ending : kLineEndings) {
        QAction* action = lineEndingMenu_->addAction(QString::fromLatin1(LineEndingName(ending).data()));
        action->setCheckable(true);
        action->setChecked(u.chkWithCR->text() == action->text());
        endings->addAction(action);
        connect(action, &QAction::triggered, this, [this, action] { ChooseLineEnding(action->text()); });
    }
    u.chkWithCR->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(u.chkWithCR, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { lineEndingMenu_->exec(ui_->chkWithCR->mapToGlobal(at)); });
    definedWithCR_ = u.chkWithCR->geometry();
    // Hex in the request field's menu, Value pattern… in the Tolvane frame's.
    replyMenus_ = new ReplyMenus(*logic_, u.txtSendData, u.Frame3, this);

    // The boxes whose captions are their own take the caption's letter with
    // Alt; the six Clear and the two change buttons share their captions, so
    // none of them has one. The key is said in the box's description and tooltip.
    const struct {
        QAbstractButton* box;
        Qt::Key key;
    } accelerators[] = {{u.chkConnect, Qt::Key_C}, {u.chkWithCR, Qt::Key_R}, {u.chkTolvane, Qt::Key_T}};
    for (const auto& a : accelerators) {
        a.box->setShortcut(QKeySequence(Qt::ALT | a.key));
        a.box->setToolTip(a.box->shortcut().toString(QKeySequence::NativeText));
        a.box->setAccessibleDescription(WithShortcut(a.box, a.box->accessibleDescription()));
    }

    // Enter in a new interval or time-out applies it, as its change button does.
    connect(u.txtNewInterval, &QLineEdit::returnPressed, u.cmdChangeTimeInterval, &QAbstractButton::click);
    connect(u.txtNewReceiveTimeout, &QLineEdit::returnPressed, u.cmdChangeTimeOut, &QAbstractButton::click);
}

QString MainWindow::WithShortcut(const QAbstractButton* box, const QString& description) {
    if (box->shortcut().isEmpty()) return description;
    return description + QStringLiteral(" (") + box->shortcut().toString(QKeySequence::NativeText) + QLatin1Char(')');
}

RoundTripsWindow* MainWindow::OpenRoundTrips() {
    if (!roundTrips_) {
        OpenRoundTripsEntry open = nullptr;
        try {
            open = LoadRoundTrips(roundTripsModule_);
        } catch (const RuntimeError& e) {
            const QString text = tr("The Round trips window cannot be opened: its module did not load: ") +
                                 QString::fromStdString(e.Description());
            std::fprintf(stderr, "tolvane: %s\n", text.toLocal8Bit().constData());
            ShowWaitingForNobody(roundTripsMessage_, this, QStringLiteral("roundTripsMessage"), QMessageBox::Warning,
                                 text);
            return nullptr;
        }
        // The link in force, or the one the fields name before the first attempt.
        roundTrips_ = open(logic_->Statistics(), *this, [this] {
            const MonitorSettings& s = logic_->Settings();
            if (!s.host.empty()) return QString::fromStdString(s.host) + u':' + QString::number(s.port);
            return ui_->txtIP->text() + u':' + ui_->txtPort->text();
        });
    }
    roundTrips_->show();
    roundTrips_->raise();
    roundTrips_->activateWindow();
    return roundTrips_;
}

QMessageBox* MainWindow::RoundTripsMessage() const {
    return roundTripsMessage_;
}

void MainWindow::ChooseLineEnding(const QString& ending) {
    for (const LineEnding e : kLineEndings) {
        const QString name = QString::fromLatin1(LineEndingName(e).data(), LineEndingName(e).size());
        if (ending != name) continue;
        logic_->ChooseLineEnding(e);
        QCheckBox* box = ui_->chkWithCR;
        // A new caption takes its own mnemonic for the box's key, none here:
        // the box keeps the key its tooltip names.
        const QKeySequence key = box->shortcut();
        box->setText(name);
        box->setShortcut(key);
        box->setAccessibleDescription(WithShortcut(box, QString::fromLatin1(LineEndingDescription(e).data())));
        for (QAction* action : lineEndingMenu_->actions()) action->setChecked(action->text() == ending);
        FitLineEndingCaption();
    }
}

void MainWindow::FitLineEndingCaption() {
    // CR keeps the box where the window defines it; a longer choice widens
    // the box just enough to show its caption whole, into the room to its
    // right, never past the frame's inner edge.
    QCheckBox* box = ui_->chkWithCR;
    QRect g = definedWithCR_;
    if (box->text() != QString::fromLatin1(LineEndingName(LineEnding::CR).data())) {
        const int room = box->parentWidget()->contentsRect().right() + 1 - g.x();
        g.setWidth(std::clamp(box->sizeHint().width(), g.width(), std::max(g.width(), room)));
    }
    if (box->geometry() != g) box->setGeometry(g);
}

MainWindow::~MainWindow() {
    if (notices_) logic_->RemoveObserver(notices_.get());
    watchers_.reset();
}

void MainWindow::SetNotify(bool on) {
    if (notifyAction_->isChecked() != on) notifyAction_->setChecked(on);  // comes back here through toggled
    if (on == static_cast<bool>(notices_)) return;
    if (!on) {
        logic_->RemoveObserver(notices_.get());
        notices_.reset();
        notifier_.reset();
        return;
    }
    notifier_ = std::make_unique<DesktopNotifier>(notificationBus_ ? *notificationBus_ : QDBusConnection::sessionBus());
    notices_ = std::make_unique<LinkNotices>([this](const LinkNotice& n) { notifier_->Show(n); }, notificationGapMs_);
    logic_->AddObserver(notices_.get());
}

void MainWindow::SetNotificationBus(const QDBusConnection& bus, std::int64_t gapMs) {
    const bool on = static_cast<bool>(notices_);
    SetNotify(false);
    notificationBus_ = std::make_unique<QDBusConnection>(bus);
    notificationGapMs_ = gapMs;
    SetNotify(on);
}

void MainWindow::AllowGrowing() {
    if (growing_) return;
    growing_ = true;
    Ui::frmTolvane& u = *ui_;
    for (QWidget* w : std::initializer_list<QWidget*>{
             u.Frame3, u.lstCheckFault, u.lstReceive, u.Frame2, u.Label5_0, u.Label5_1, u.Label5_2, u.Label5_3,
             u.lstReConnectTimeOut, u.lstReceiveTimeOut, u.lstWinsockError, u.lstSubError, u.cmdClearReConnectTimeOut,
             u.cmdClearReceiveTimeOut, u.cmdWinsockError, u.cmdClearSubError})
        defined_.insert(w, w->geometry());
    const QRect at = geometry();  // a change of flags may move the window
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, false);
    setGeometry(at);
    setMinimumSize(definedSize_);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FollowSize();
}

void MainWindow::FollowSize() {
    if (!growing_) return;
    Ui::frmTolvane& u = *ui_;
    const int wider = std::max(0, width() - definedSize_.width());
    const int taller = std::max(0, height() - definedSize_.height());
    // Receive takes two thirds of the height added, the status lists the rest;
    // the settings and the value test keep their height.
    const int receive = taller * 2 / 3, status = taller - receive;
    auto place = [this](QWidget* w, int dx, int dy, int dw, int dh) {
        const QRect g = defined_.value(w).adjusted(dx, dy, dx + dw, dy + dh);
        if (w->geometry() != g) w->setGeometry(g);
    };
    place(u.Frame3, 0, 0, wider, 0);
    place(u.lstCheckFault, 0, 0, wider, 0);
    place(u.lstReceive, 0, 0, wider, receive);
    place(u.Frame2, 0, receive, wider, status);
    // The four columns of the status share the added width as they share the defined one.
    const struct {
        QWidget *heading, *list, *clear;
    } columns[] = {{u.Label5_0, u.lstReConnectTimeOut, u.cmdClearReConnectTimeOut},
                   {u.Label5_1, u.lstReceiveTimeOut, u.cmdClearReceiveTimeOut},
                   {u.Label5_2, u.lstWinsockError, u.cmdWinsockError},
                   {u.Label5_3, u.lstSubError, u.cmdClearSubError}};
    int all = 0;
    for (const auto& c : columns) all += defined_.value(c.list).width();
    int shift = 0, given = 0, before = 0;
    for (const auto& c : columns) {
        before += defined_.value(c.list).width();
        const int share = wider * before / all - given;
        place(c.heading, shift, 0, 0, 0);
        place(c.list, shift, 0, share, status);
        place(c.clear, shift, status, share, 0);
        given += share;
        shift += share;
    }
}

void MainWindow::Load() {
    window_.Load();
}

void MainWindow::StartExtras(const WindowOptions& options) {
    if (options.recordLimitMb) watchers_->RecordLimitMb(*options.recordLimitMb);
    if (!options.metrics.empty()) {
        try {
            watchers_->ServeMetrics(options.metrics);
        } catch (const std::exception& e) {
            // The option names what the exporter's own words call the metrics.
            std::string why = e.what();
            for (const std::string lead : {"Metrics address ", "Metrics: "})
                if (why.rfind(lead, 0) == 0) why.erase(0, lead.size());
            throw std::runtime_error("--metrics: " + why);
        }
        watchers_->Metrics()->SetDetail(options.metricsDetail);
        watchers_->Metrics()->SetReady(true);
    }
    if (!options.record.empty()) StartRecording(QString::fromStdString(options.record));
}

void MainWindow::StartRecording(const QString& path) {
    watchers_->StartRecording(path.toStdString());
    // A change before the window heard of it is taken up here.
    recordingState_ = 0;
    QMetaObject::invokeMethod(
        this, [this] { RecordingChanged(); }, Qt::QueuedConnection);
    stopRecordingAction_->setEnabled(true);
    std::fprintf(stderr, "tolvane: recording to %s\n", Recording()->Path().c_str());
}

void MainWindow::StopRecording() {
    if (!Recording()) return;
    watchers_->StopRecording();
    stopRecordingAction_->setEnabled(false);
}

void MainWindow::RecordingChanged() {
    const record::Recorder* recorder = Recording();
    if (!recorder) return;
    const std::uint64_t state = recorder->StateChanges();
    if (state == recordingState_) return;
    recordingState_ = state;
    const record::RecorderStatus status = recorder->Status();
    const std::string text = status.paused ? status.text
                                           : "Recording resumed: " + recorder->Path() + ": " +
                                                 std::to_string(status.waiting) + " events waiting";
    std::fprintf(stderr, "tolvane: %s\n", text.c_str());
    std::fflush(stderr);
    // Told once per change, in a message that waits for nobody.
    ShowWaitingForNobody(recordingMessage_, this, QStringLiteral("recordingMessage"),
                         status.paused ? QMessageBox::Warning : QMessageBox::Information, QString::fromStdString(text));
}

void MainWindow::FitFixedColours() {
    // WCAG 2: text needs a contrast of at least 4.5 to 1 with what is behind it.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    auto readable = [&](const QColor& text, const QColor& behind) {
        const double a = luminance(text), b = luminance(behind);
        return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05) >= 4.5;
    };
    const QString light = QStringLiteral("#f0f0f0");
    const QColor windowColour = palette().color(QPalette::Window);
    Ui::frmTolvane& u = *ui_;
    // An opaque label in a frame shows the frame's own background, which
    // some styles draw a shade off the window's.
    for (QGroupBox* frame : {u.Frame1_0, u.Frame3, u.Frame2}) {
        QList<QWidget*> opaque;
        for (QLabel* label : frame->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->autoFillBackground()) opaque.append(label);
        // The run indicator fills its own background the same way, so that a
        // change of its colour draws the indicator alone, not the frame under it.
        if (u.shpRun->parentWidget() == frame) {
            SetOwnBackground(*u.shpRun, true);
            opaque.append(u.shpRun);
        }
        if (opaque.isEmpty()) continue;
        // The frame drawn without its controls, only at the pixels read.
        QRegion read;
        for (QWidget* w : opaque) read += QRect(w->geometry().center(), QSize(1, 1));
        const QRect within = read.boundingRect();
        QImage bare(within.size(), QImage::Format_ARGB32);
        bare.fill(frame->palette().color(QPalette::Window));
        frame->render(&bare, QPoint(), read, QWidget::DrawWindowBackground);
        for (QWidget* w : opaque) {
            const QColor inside = bare.pixelColor(w->geometry().center() - within.topLeft());
            QPalette p = w->palette();
            if (p.color(QPalette::Window) == inside) continue;
            p.setColor(QPalette::Window, inside);
            w->setPalette(p);
        }
    }
    // The window definition's own style of a control, kept from the first time.
    auto defined = [](QWidget* w) {
        const QVariant kept = w->property("definedStyleSheet");
        if (kept.isValid()) return kept.toString();
        w->setProperty("definedStyleSheet", w->styleSheet());
        return w->styleSheet();
    };
    const bool blueReadable = readable(QColor(0, 0, 192), windowColour);  // the headings' text
    for (QLabel* heading : {u.Label7, u.Label5_0, u.Label5_1, u.Label5_2, u.Label5_3}) {
        QString sheet = defined(heading);
        if (!blueReadable) sheet += QStringLiteral(" background-color: ") + light + ';';
        if (heading->styleSheet() != sheet) heading->setStyleSheet(sheet);
    }
    QString caption = defined(u.Frame1_0);  // its caption's text is black
    if (!readable(QColor(0, 0, 0), windowColour))
        caption += QStringLiteral(" QGroupBox#Frame1_0::title { color: #000000; background-color: ") + light + " }";
    if (u.Frame1_0->styleSheet() != caption) u.Frame1_0->setStyleSheet(caption);
}

void MainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange && ui_) FitFixedColours();
    QWidget::changeEvent(event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (remembered_) remembered_->Keep(*this);
    window_.Unload();  // the cancel flag is never set: the window always closes
    StopRecording();   // what waits is committed, and the run ends with the window
    event->accept();
}

}  // namespace tolvane::qt
