#include "platform/qt/QtRuntime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QList>
#include <QPointer>

#include "Version.h"
#include "platform/qt/Dispatch.h"

namespace tolvane::qt {

namespace {
std::string Utf8(const QString& text) { return text.toStdString(); }
}  // namespace

QtTimer::QtTimer(Long interval, PeriodicTicker::Timer timer)
    : ticker_(timer, [this] { Tick(); }), interval_(interval) {}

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
    date_ = Utf8(DateTextOf(locale_, now.date()));
    time_ = Utf8(TimeTextOf(locale_, now.time()));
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
        timeOfDay_ = Utf8(time.toString(QStringLiteral("HH:mm:ss")));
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

}  // namespace tolvane::qt
