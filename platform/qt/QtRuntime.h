// SPDX-License-Identifier: Apache-2.0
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
// seconds. A line's note writes its time of day with the same text, the ms
// added after the seconds, so that the line and its tooltip read alike.
//
// The texts change once a second, and working them out reads the time zone
// and the locale: they are worked out once for each second and kept for the
// rest of it.
class QtClock : public IClock {
public:
    explicit QtClock(QLocale locale = QLocale::system());
    std::string DateText() const override;
    std::string TimeText() const override;
    std::int64_t EpochMs() const override;
    // The locale's time text of the moment, ".mmm" after its seconds.
    std::string TimeOfDay(std::int64_t epochMs) const override;

    // The locale's short time format with the seconds in it. Where the short
    // format stops at the minutes, the seconds follow them after the
    // separator the locale puts between the hours and the minutes; where that
    // separator is a word (fr_CA's "HH 'h' mm"), the locale's long format is
    // taken without its time zone, as it has the locale's own way of writing
    // the seconds ("14 h 05 min 09 s"); failing that, ":" separates them.
    static QString TimeFormat(const QLocale& locale);
    // The same with the ms after the seconds, "ss.zzz".
    static QString TimeOfDayFormat(const QLocale& locale);
    // The texts of a date and of a time in a locale.
    static QString DateTextOf(const QLocale& locale, const QDate& date);
    static QString TimeTextOf(const QLocale& locale, const QTime& time);

private:
    // The texts of one second since the epoch: its date, and its time cut
    // where the ms go.
    struct Second {
        std::int64_t second = std::numeric_limits<std::int64_t>::min();
        std::string date, beforeMs, afterMs;
    };
    const Second& TextsOf(std::int64_t second) const;

    QLocale locale_;
    QString format_;          // the time format, the place of the ms marked
    std::string digits_[10];  // the locale's digits
    // Now's second, and that of the latest note, which are mostly the same.
    mutable Second kept_[2];
};

}  // namespace tolvane::qt
