#include "platform/qt/QtControls.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QFont>
#include <QHelpEvent>
#include <QToolTip>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QSignalBlocker>
#include <QTime>

#include "Version.h"
#include "logs/LineNotes.h"
#include "platform/qt/Dispatch.h"

namespace tolvane::qt {

QString ToQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQString(const QString& text) { return text.toStdString(); }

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
        } catch (...) {
            *sink = std::current_exception();
        }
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

// Shows a widget's tooltip from a text worked out when it is asked for.
class TooltipFilter : public QObject {
public:
    explicit TooltipFilter(std::function<std::string()> text) : text_(std::move(text)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        const auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), ToQString(text_()), widget);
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

QtCommandButton::QtCommandButton(QPushButton* button) {
    QObject::connect(button, &QPushButton::clicked, button, [this] { Dispatch(click_); });
}

std::string QtListBox::List(int index) const {
    if (index < 0 || index >= list_->Count()) throw RuntimeError(kInvalidPropertyValue);
    return std::string(list_->LineBytes(index));
}

void QtListBox::AddItem(const std::string& line, const LineNote& note) {
    list_->AddLine(line, logs::EncodeNote(note));
}

LineNote QtListBox::Note(int index) const {
    if (index < 0 || index >= list_->Count()) throw RuntimeError(kInvalidPropertyValue);
    return logs::DecodeNote(list_->NoteBytes(index));
}

void QtListBox::ListIndex(int index) {
    if (index < -1 || index >= list_->Count()) throw RuntimeError(kInvalidPropertyValue);
    list_->SetCurrentRow(index);
}

QtTimer::QtTimer(Long interval) : ticker_([this] { Tick(); }), interval_(interval) {}

// A tick that falls due while the timer's own handler still runs (inside a
// call that processes pending events) is dropped, as the toolkit's timers do.
void QtTimer::Tick() {
    if (ticking_) return;
    ticking_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{ticking_};
    Dispatch(tick_);
}

void QtTimer::Enabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    Apply();
}

void QtTimer::Interval(Long ms) {
    if (ms < 0) throw RuntimeError(kInvalidPropertyValue);
    interval_ = ms;
    Apply();
}

void QtTimer::Apply() {
    if (enabled_ && interval_ > 0) {
        ticker_.Start(interval_);  // (re)starts at the interval in force
    } else {
        ticker_.Stop();
    }
}

Long QtShape::FillColor() const { return BgrFromColour(shape_->fillColor()); }
void QtShape::FillColor(Long colour) { shape_->setFillColor(ColourFromBgr(colour)); }

void QtShape::Details(std::function<std::string()> text) {
    if (!text) {
        shape_->SetDetails({});
        return;
    }
    shape_->SetDetails([text = std::move(text)] { return ToQString(text()); });
}

void QtWindow::Load() { Dispatch(load_); }

Integer QtWindow::Unload() {
    Integer cancel = 0;
    Dispatch(unload_, cancel);
    return cancel;
}

namespace {

// Holds back the redrawing of windows while it lives, and asks for it again
// when it ends.
class RedrawDeferral : public QObject {
public:
    RedrawDeferral() { QCoreApplication::instance()->installEventFilter(this); }
    ~RedrawDeferral() override {
        QCoreApplication::instance()->removeEventFilter(this);
        for (const QPointer<QObject>& w : held_)
            if (w) QCoreApplication::postEvent(w, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() != QEvent::UpdateRequest || !receiver->isWidgetType()) return false;
        if (!held_.contains(receiver)) held_.append(receiver);
        return true;
    }

private:
    QList<QPointer<QObject>> held_;
};

}  // namespace

// Every handler already queued runs here. Redrawing what they changed waits
// until the handler that called this returns, which it does at once: the
// forced reconnect calls this between closing and connecting again, and
// drawing the lines it has just logged would hold the new connection back by
// a millisecond or more.
void QtApp::DoEvents() {
    RedrawDeferral deferral;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
Integer QtApp::Major() const { return TOLVANE_VERSION_MAJOR; }
Integer QtApp::Minor() const { return TOLVANE_VERSION_MINOR; }
Integer QtApp::Revision() const { return TOLVANE_VERSION_PATCH; }

QString QtClock::TimeFormat(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (format.contains(QLatin1Char('s'))) return format;
    // Short formats often stop at the minutes: the seconds follow them, after
    // the separator the locale puts between the hours and the minutes.
    const qsizetype minutes = format.indexOf(QLatin1Char('m'));
    if (minutes < 0) return QStringLiteral("HH:mm:ss");
    qsizetype end = minutes;
    while (end < format.size() && format[end] == QLatin1Char('m')) ++end;
    QString separator;
    for (qsizetype i = minutes - 1; i >= 0; --i) {
        const QChar c = format[i];
        if (c == QLatin1Char('h') || c == QLatin1Char('H')) break;
        separator.prepend(c);
    }
    if (separator.isEmpty() || separator.contains(QLatin1Char('\''))) separator = QStringLiteral(":");
    format.insert(end, separator + QStringLiteral("ss"));
    return format;
}

void QtClock::Refresh() const {
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    const qint64 second = utc.toSecsSinceEpoch();
    if (second == second_) return;
    second_ = second;
    const QDateTime now = utc.toLocalTime();
    date_ = FromQString(DateTextOf(locale_, now.date()));
    time_ = FromQString(TimeTextOf(locale_, now.time()));
}

QString QtClock::DateTextOf(const QLocale& locale, const QDate& date) {
    return locale.toString(date, QLocale::ShortFormat);
}

QString QtClock::TimeTextOf(const QLocale& locale, const QTime& time) {
    return locale.toString(time, TimeFormat(locale));
}

std::int64_t QtClock::EpochMs() const { return QDateTime::currentMSecsSinceEpoch(); }

std::string QtClock::TimeOfDay(std::int64_t epochMs) const {
    // The local time of a second is worked out once; its ms are added here.
    const std::int64_t second = epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000;
    if (second != timeOfDaySecond_) {
        timeOfDaySecond_ = second;
        const QTime time = QDateTime::fromSecsSinceEpoch(second).toLocalTime().time();
        timeOfDay_ = FromQString(time.toString(QStringLiteral("HH:mm:ss")));
    }
    const auto ms = static_cast<int>(epochMs - second * 1000);
    std::string text = timeOfDay_;
    text += '.';
    text += static_cast<char>('0' + ms / 100);
    text += static_cast<char>('0' + ms / 10 % 10);
    text += static_cast<char>('0' + ms % 10);
    return text;
}

std::string QtClock::DateText() const {
    Refresh();
    return date_;
}

std::string QtClock::TimeText() const {
    Refresh();
    return time_;
}

QColor ColourFromBgr(Long bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

Long BgrFromColour(const QColor& colour) {
    return static_cast<Long>(colour.red() | (colour.green() << 8) | (colour.blue() << 16));
}

void InstallFontSubstitutes() {
    QFont::insertSubstitutions(QStringLiteral("Tahoma"),
                               {QStringLiteral("DejaVu Sans"), QStringLiteral("Verdana"), QStringLiteral("Sans Serif")});
    QFont::insertSubstitutions(QStringLiteral("MS Serif"),
                               {QStringLiteral("Liberation Serif"), QStringLiteral("Times New Roman"),
                                QStringLiteral("DejaVu Serif"), QStringLiteral("Serif")});
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
}

}  // namespace tolvane::qt
