// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/QtControls.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFont>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QSignalBlocker>
#include <QTime>
#include <QToolTip>

#include "Version.h"
#include "lines/LineNotes.h"
#include "platform/qt/Dispatch.h"

namespace tolvane::qt {

QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQString(const QString& text) {
    return text.toStdString();
}

void QtTextField::Text(const std::string& text) {
    // The send tick writes the two interval displays on every tick, mostly
    // with the text they already hold: leave those alone rather than lay out
    // and redraw the field, and keep what the operator has selected in it.
    const QString value = ToQString(text);
    if (value == edit_->text()) return;
    edit_->setText(value);
}

QtCheckBox::QtCheckBox(QCheckBox* box) : box_(box) {
    QObject::connect(box_, &QCheckBox::toggled, box_, [this](bool) { Changed(); });
}

void QtCheckBox::Value(int value) {
    if (value != 0 && value != 1) throw RuntimeError(kInvalidPropertyValue);
    if (value == Value()) return;
    std::exception_ptr error;
    std::exception_ptr* outer = assignmentError_;
    assignmentError_ = &error;
    box_->setChecked(value == 1);  // runs the handler through Changed()
    assignmentError_ = outer;
    if (error) std::rethrow_exception(error);
}

void QtCheckBox::Changed() {
    if (assignmentError_ != nullptr) {
        // Inside the logic's assignment: run the handler to its end here and
        // hand any error back to the assignment.
        std::exception_ptr* sink = assignmentError_;
        assignmentError_ = nullptr;
        try {
            RunNested(click_);
        } catch (...) { *sink = std::current_exception(); }
        assignmentError_ = sink;
        return;
    }
    if (!box_->isEnabled()) {
        // A disabled box ignores the operator, whatever the way in.
        const QSignalBlocker block(box_);
        box_->setChecked(!box_->isChecked());
        return;
    }
    Dispatch(click_);
}

namespace {

// Shows a widget's tooltip from a text worked out when it is asked for; a
// button's tooltip ends with its accelerator, where it has one.
class TooltipFilter : public QObject {
public:
    explicit TooltipFilter(std::function<std::string()> text) : text_(std::move(text)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        const auto* help = static_cast<QHelpEvent*>(event);
        QString text = ToQString(text_());
        if (const auto* button = qobject_cast<QAbstractButton*>(widget); button && !button->shortcut().isEmpty()) {
            if (!text.isEmpty()) text += QLatin1Char('\n');
            text += button->shortcut().toString(QKeySequence::NativeText);
        }
        QToolTip::showText(help->globalPos(), text, widget);
        return true;
    }

private:
    std::function<std::string()> text_;
};

}  // namespace

void QtCheckBox::Details(std::function<std::string()> text) {
    if (tooltip_) box_->removeEventFilter(tooltip_.get());
    tooltip_.reset();
    if (!text) return;
    tooltip_ = std::make_unique<TooltipFilter>(std::move(text));
    box_->installEventFilter(tooltip_.get());
}

QtCommandButton::QtCommandButton(QPushButton* button) : button_(button) {
    QObject::connect(button, &QPushButton::clicked, button, [this] { Dispatch(click_); });
}

std::string QtListBox::List(int index) const {
    if (index < 0 || index >= list_->Count()) throw RuntimeError(kInvalidPropertyValue);
    return std::string(list_->LineBytes(index));
}

void QtListBox::AddItem(const std::string& line, const LineNote& note) {
    list_->AddLine(line, lines::EncodeNote(note), note.continuation);
}

LineNote QtListBox::Note(int index) const {
    if (index < 0 || index >= list_->Count()) throw RuntimeError(kInvalidPropertyValue);
    LineNote note = lines::DecodeNote(list_->NoteBytes(index));
    note.continuation = list_->Continues(index);
    return note;
}

void QtListBox::ListIndex(int index) {
    if (index < -1 || index >= list_->Count()) throw RuntimeError(kInvalidPropertyValue);
    list_->SetCurrentRow(index);
}

Long QtShape::FillColor() const {
    return BgrFromColour(shape_->fillColor());
}
void QtShape::FillColor(Long colour) {
    shape_->setFillColor(ColourFromBgr(colour));
}

void QtShape::Details(std::function<std::string()> text) {
    if (!text) {
        shape_->SetDetails({});
        return;
    }
    shape_->SetDetails([text = std::move(text)] { return ToQString(text()); });
}

void QtWindow::Load() {
    Dispatch(load_);
}

Integer QtWindow::Unload() {
    Integer cancel = 0;
    Dispatch(unload_, cancel);
    return cancel;
}

QColor ColourFromBgr(Long bgr) {
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

Long BgrFromColour(const QColor& colour) {
    return static_cast<Long>(colour.red() | (colour.green() << 8) | (colour.blue() << 16));
}

void InstallFontSubstitutes() {
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), {QStringLiteral("DejaVu Sans"), QStringLiteral("Verdana"),
                                                          QStringLiteral("Sans Serif")});
    QFont::insertSubstitutions(QStringLiteral("MS Serif"),
                               {QStringLiteral("Liberation Serif"), QStringLiteral("Times New Roman"),
                                QStringLiteral("DejaVu Serif"), QStringLiteral("Serif")});
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
}

namespace {
constexpr char kNoSharedImages[] = "QT_XCB_NO_MITSHM";
}

DisplayChoice::DisplayChoice() {
    if (qEnvironmentVariableIsSet(kNoSharedImages)) return;
    set_ = qputenv(kNoSharedImages, "1");
}

void DisplayChoice::Opened() {
    if (set_) qunsetenv(kNoSharedImages);
    set_ = false;
    WidenSendBuffer();
}

int DisplayChoice::ConnectionSocket() {
#if QT_CONFIG(xcb)
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) return -1;
    // The toolkit's X plugin has loaded the X library; the window does not
    // link it for this one call.
    void* xcb = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!xcb) return -1;
    using Descriptor = int (*)(xcb_connection_t*);
    const auto descriptor = reinterpret_cast<Descriptor>(::dlsym(xcb, "xcb_get_file_descriptor"));
    const int fd = descriptor ? descriptor(connection) : -1;
    ::dlclose(xcb);
    return fd;
#else
    return -1;
#endif
}

void DisplayChoice::WidenSendBuffer() {
    const int fd = ConnectionSocket();
    if (fd < 0) return;
    // A local socket only: a TCP connection (a display forwarded from
    // another machine) sizes its buffer itself, and a size set would fix it.
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 || address.ss_family != AF_UNIX)
        return;
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0 || size >= kSendBuffer) return;
    // The kernel doubles what it is asked for (its own share) and holds it
    // to the system's bound.
    const int asked = kSendBuffer / 2;
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &asked, sizeof asked);
}

}  // namespace tolvane::qt
