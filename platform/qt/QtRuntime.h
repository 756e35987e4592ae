#pragma once
#include <QDate>
#include <QLocale>
#include <QString>
#include <QTime>
#include <cstdint>
#include <limits>
#include <string>

#include "platform/Controls.h"
#include "platform/qt/PeriodicTicker.h"

// The parts of the Qt platform that need no window: timers, the
// application's pending-event processing and version, and the clock. The
// headless probe runs on these with the toolkit's core alone.
namespace tolvane::qt {

class QtTimer : public ITimer {
public:
    // The kernel's timer keeps the closest schedule but holds a file
    // descriptor; a program with many timers runs them on the toolkit's.
    explicit QtTimer(Long interval, PeriodicTicker::Timer timer = PeriodicTicker::Timer::Kernel);
    bool Enabled() const override { return enabled_; }
    void Enabled(bool enabled) override;
    Long Interval() const override { return interval_; }
    void Interval(Long ms) override;
    void OnTimer(Handler handler) override { tick_ = std::move(handler); }
    // Whether the underlying schedule is running (false while idle at interval 0).
    bool Running() const { return ticker_.Active(); }

private:
    void Apply();
    void Tick();
    PeriodicTicker ticker_;
    bool enabled_ = false;
    bool ticking_ = false;
    Long interval_;
    Handler tick_;
};

class QtApp : public IApp {
public:
    void DoEvents() override;
    Integer Major() const override;
    Integer Minor() const override;
    Integer Revision() const override;
};

// Date and time as the system locale writes them; the time always with
// seconds, written after the minutes with the locale's own separator.
//
// The texts change once a second, and working them out reads the time zone
// and the locale: they are worked out once for each second and kept for the
// rest of it.
class QtClock : public IClock {
public:
    explicit QtClock(QLocale locale = QLocale::system()) : locale_(std::move(locale)) {}
    std::string DateText() const override;
    std::string TimeText() const override;
    std::int64_t EpochMs() const override;
    std::string TimeOfDay(std::int64_t epochMs) const override;

    // The locale's short time format with the seconds in it.
    static QString TimeFormat(const QLocale& locale);
    // The texts of a date and of a time in a locale.
    static QString DateTextOf(const QLocale& locale, const QDate& date);
    static QString TimeTextOf(const QLocale& locale, const QTime& time);

private:
    void Refresh() const;
    QLocale locale_;
    mutable qint64 second_ = std::numeric_limits<qint64>::min();  // of the texts kept, since the epoch
    mutable std::string date_, time_;
    mutable std::int64_t timeOfDaySecond_ = std::numeric_limits<std::int64_t>::min();
    mutable std::string timeOfDay_;
};

}  // namespace tolvane::qt
