#pragma once
#include <QCheckBox>
#include <QLineEdit>
#include <QDate>
#include <QLocale>
#include <QTime>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "platform/Controls.h"
#include "platform/qt/LogView.h"
#include "platform/qt/PeriodicTicker.h"
#include "platform/qt/RunIndicator.h"

// The window's controls on Qt widgets. Text crosses between the logic and
// the widgets as UTF-8.
namespace tolvane::qt {

QString ToQString(const std::string& text);
std::string FromQString(const QString& text);

class QtTextField : public ITextField {
public:
    explicit QtTextField(QLineEdit* edit) : edit_(edit) {}
    std::string Text() const override { return FromQString(edit_->text()); }
    void Text(const std::string& text) override;

private:
    QLineEdit* edit_;
};

// The handler hangs on the value change, so every way the operator changes
// the box runs it: a mouse click, the space bar, an accessibility "toggle".
class QtCheckBox : public ICheckBox {
public:
    explicit QtCheckBox(QCheckBox* box);
    std::string Caption() const override { return FromQString(box_->text()); }
    int Value() const override { return box_->isChecked() ? 1 : 0; }
    void Value(int value) override;
    bool Enabled() const override { return box_->isEnabled(); }
    void Enabled(bool enabled) override { box_->setEnabled(enabled); }
    void OnClick(Handler handler) override { click_ = std::move(handler); }
    // The box's tooltip, worked out when it is shown.
    void Details(std::function<std::string()> text) override;

private:
    void Changed();
    QCheckBox* box_;
    std::unique_ptr<QObject> tooltip_;
    Handler click_;
    // While the logic assigns Value: where an error of the handler goes.
    std::exception_ptr* assignmentError_ = nullptr;
};

class QtCommandButton : public ICommandButton {
public:
    explicit QtCommandButton(QPushButton* button);
    void OnClick(Handler handler) override { click_ = std::move(handler); }

private:
    Handler click_;
};

class QtListBox : public IListBox {
public:
    explicit QtListBox(LogView* list) : list_(list) {}
    void AddItem(const std::string& line) override { list_->AddLine(line); }
    void AddItem(const std::string& line, const LineNote& note) override;
    LineNote Note(int index) const override;
    void Clear() override { list_->Clear(); }
    int ListCount() const override { return list_->Count(); }
    std::string List(int index) const override;
    int ListIndex() const override { return list_->CurrentRow(); }
    void ListIndex(int index) override;

private:
    LogView* list_;
};

class QtTimer : public ITimer {
public:
    explicit QtTimer(Long interval);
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

class QtShape : public IShape {
public:
    explicit QtShape(RunIndicator* shape) : shape_(shape) {}
    Long FillColor() const override;
    void FillColor(Long colour) override;
    void Details(std::function<std::string()> text) override;

private:
    RunIndicator* shape_;
};

class QtWindow : public IWindow {
public:
    explicit QtWindow(QWidget* window) : window_(window) {}
    std::string Caption() const override { return FromQString(window_->windowTitle()); }
    void Caption(const std::string& caption) override { window_->setWindowTitle(ToQString(caption)); }
    void OnLoad(Handler handler) override { load_ = std::move(handler); }
    void OnUnload(Event<Integer&> handler) override { unload_ = std::move(handler); }
    void Load();
    // Returns the cancel flag.
    Integer Unload();

private:
    QWidget* window_;
    Handler load_;
    Event<Integer&> unload_;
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

// &H00BBGGRR values and Qt colours.
QColor ColourFromBgr(Long bgr);
Long BgrFromColour(const QColor& colour);

// Makes the window's font families resolve to close faces where they are missing.
void InstallFontSubstitutes();

}  // namespace tolvane::qt
