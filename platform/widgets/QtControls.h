// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QCheckBox>
#include <QDate>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QString>
#include <QTime>
#include <QTimer>
#include <QWidget>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "platform/Controls.h"
#include "platform/qt/QtRuntime.h"
#include "platform/widgets/LogView.h"
#include "platform/widgets/RunIndicator.h"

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
    void Click() override { box_->click(); }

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
    void Click() override { button_->click(); }

private:
    QPushButton* button_;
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

// &H00BBGGRR values and Qt colours.
QColor ColourFromBgr(Long bgr);
Long BgrFromColour(const QColor& colour);

// Makes the window's font families resolve to close faces where they are missing.
void InstallFontSubstitutes();

// The window's way to its X server, chosen before the application object
// opens it. Pictures go through the connection's socket, not through shared
// memory: after an image in shared memory is handed over, the toolkit must
// ask the server (a round trip, waking this thread and the toolkit's X event
// thread) whether it is done with it before drawing over the same place
// again, and each pass of this window is of the same few rows of a list. A
// choice the user made in QT_XCB_NO_MITSHM stands. Once the application
// object is made, Opened() leaves the environment as it was for the
// programs the window starts.
//
// Opened() also widens the connection's send buffer. The kernel lets a
// local socket be written again only while less than a quarter of its
// buffer is taken, and a pass's picture of two rows of a list (about 75 KB)
// is more than a quarter of the usual 208 KB: the thread that drew it then
// slept until the server had read it, one more wake-up a pass for both. With
// 1 MB (or the most the system allows) the pass's requests are written at
// once and the server reads them in one go. A TCP connection to a display
// elsewhere is left to size its buffer itself.
class DisplayChoice {
public:
    // What the X connection's send buffer is widened to, in bytes, as the
    // kernel counts it; a system bound below it is taken instead.
    static constexpr int kSendBuffer = 1 << 20;

    DisplayChoice();
    DisplayChoice(const DisplayChoice&) = delete;
    DisplayChoice& operator=(const DisplayChoice&) = delete;
    void Opened();
    // The application's X connection, -1 where it has none.
    static int ConnectionSocket();

private:
    static void WidenSendBuffer();
    bool set_ = false;
};

}  // namespace tolvane::qt
