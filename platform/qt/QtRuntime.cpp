// SPDX-License-Identifier: Apache-2.0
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
std::string Utf8(const QString& text) {
    return text.toStdString();
}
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
Integer QtApp::Major() const {
    return TOLVANE_VERSION_MAJOR;
}
Integer QtApp::Minor() const {
    return TOLVANE_VERSION_MINOR;
}
Integer QtApp::Revision() const {
    return TOLVANE_VERSION_PATCH;
}

namespace {

// Where the unquoted pattern letter c first appears in a date-time format at
// or after from; -1 when it does not.
qsizetype FindField(const QString& format, QChar c, qsizetype from = 0) {
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == QLatin1Char('\'')) quoted = !quoted;
        else if (!quoted && i >= from && format[i] == c) return i;
    }
    return -1;
}

qsizetype FieldEnd(const QString& format, qsizetype at) {
    const QChar c = format[at];
    while (at < format.size() && format[at] == c) ++at;
    return at;
}

// The format without its time-zone field and the spaces or brackets around it.
QString WithoutTimeZone(QString format) {
    for (qsizetype t = FindField(format, QLatin1Char('t')); t >= 0; t = FindField(format, QLatin1Char('t'))) {
        qsizetype begin = t, end = FieldEnd(format, t);
        if (begin > 0 && format[begin - 1] == QLatin1Char('(') && end < format.size() &&
            format[end] == QLatin1Char(')')) {
            --begin, ++end;
        }
        while (begin > 0 && format[begin - 1].isSpace()) --begin;
        if (begin == 0)
            while (end < format.size() && format[end].isSpace()) ++end;
        format.remove(begin, end - begin);
    }
    return format;
}

}  // namespace

QString QtClock::TimeFormat(const QLocale& locale) {
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (FindField(format, QLatin1Char('s')) >= 0) return format;
    const qsizetype minutes = FindField(format, QLatin1Char('m'));
    if (minutes < 0) return QStringLiteral("HH:mm:ss");
    QString separator;
    for (qsizetype i = minutes - 1; i >= 0; --i) {
        const QChar c = format[i];
        if (c == QLatin1Char('h') || c == QLatin1Char('H')) break;
        separator.prepend(c);
    }
    if (separator.contains(QLatin1Char('\''))) {
        // A word between hours and minutes: the locale's own text with seconds.
        const QString full = WithoutTimeZone(locale.timeFormat(QLocale::LongFormat));
        if (FindField(full, QLatin1Char('s')) >= 0 && FindField(full, QLatin1Char('m')) >= 0) return full;
    }
    if (separator.isEmpty() || separator.contains(QLatin1Char('\''))) separator = QStringLiteral(":");
    format.insert(FieldEnd(format, minutes), separator + QStringLiteral("ss"));
    return format;
}

QString QtClock::TimeOfDayFormat(const QLocale& locale) {
    QString format = TimeFormat(locale);
    const qsizetype seconds = FindField(format, QLatin1Char('s'));
    format.insert(FieldEnd(format, seconds), QStringLiteral(".zzz"));
    return format;
}

// Where the ms go is marked in the format by a character no locale writes,
// and the text of each second is cut there: the format stays whole, as the
// hour of "h:mm:ss AP" is of 12 only beside its AM/PM.
constexpr char16_t kMsMark = u'\x1f';

QtClock::QtClock(QLocale locale) : locale_(std::move(locale)) {
    format_ = TimeFormat(locale_);
    format_.insert(FieldEnd(format_, FindField(format_, QLatin1Char('s'))), QStringLiteral("'\x1f'"));
    for (int d = 0; d < 10; ++d) digits_[d] = Utf8(locale_.toString(d));
}

const QtClock::Second& QtClock::TextsOf(std::int64_t second) const {
    if (kept_[0].second == second) return kept_[0];
    if (kept_[1].second == second) return kept_[1];
    std::swap(kept_[0], kept_[1]);  // the one kept longest goes
    Second& s = kept_[0];
    // The clocks of a thread with the same locale (the probe's links) share
    // the texts of a second: each second's local time is looked up once,
    // and the time zone read once, for all of them.
    struct Shared {
        QLocale locale;
        QString format;
        Second texts;
    };
    thread_local Shared shared[2];
    for (const Shared& c : shared) {
        if (c.texts.second == second && c.format == format_ && c.locale == locale_) {
            s = c.texts;
            return s;
        }
    }
    s.second = second;
    const QDateTime local = QDateTime::fromSecsSinceEpoch(second).toLocalTime();
    s.date = Utf8(DateTextOf(locale_, local.date()));
    const QString text = locale_.toString(local.time(), format_);
    const qsizetype cut = text.indexOf(QChar(kMsMark));
    s.beforeMs = Utf8(text.left(cut));
    s.afterMs = cut < 0 ? std::string() : Utf8(text.mid(cut + 1));
    std::swap(shared[0], shared[1]);
    shared[0] = Shared{locale_, format_, s};
    return s;
}

QString QtClock::DateTextOf(const QLocale& locale, const QDate& date) {
    return locale.toString(date, QLocale::ShortFormat);
}

QString QtClock::TimeTextOf(const QLocale& locale, const QTime& time) {
    return locale.toString(time, TimeFormat(locale));
}

std::int64_t QtClock::EpochMs() const {
    return QDateTime::currentMSecsSinceEpoch();
}

namespace {
std::int64_t SecondOf(std::int64_t epochMs) {
    return epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000;
}
}  // namespace

std::string QtClock::TimeOfDay(std::int64_t epochMs) const {
    const std::int64_t second = SecondOf(epochMs);
    const Second& s = TextsOf(second);
    const auto ms = static_cast<int>(epochMs - second * 1000);
    std::string text = s.beforeMs;
    text += '.';
    text += digits_[ms / 100];
    text += digits_[ms / 10 % 10];
    text += digits_[ms % 10];
    text += s.afterMs;
    return text;
}

std::string QtClock::DateText() const {
    return TextsOf(SecondOf(EpochMs())).date;
}

std::string QtClock::TimeText() const {
    const Second& s = TextsOf(SecondOf(EpochMs()));
    return s.beforeMs + s.afterMs;
}

}  // namespace tolvane::qt
