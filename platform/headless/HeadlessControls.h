// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "lines/LineStore.h"
#include "platform/Controls.h"

// The window's controls without a window, for a program that runs the
// monitor with no display, and the plain controls of the simulated platform:
// the fields hold their text, the check boxes their value, the lists their
// lines (within the bounds the window's lists keep). Nothing is drawn. The
// operator's clicks are calls; an error raised in the handler they run goes
// to the caller, carrying the handler's name, unless the control is given
// another way to run the operator's handlers (the simulated platform
// dispatches them as its event loop would).
namespace tolvane::headless {

// Runs the handler of an operator's action.
using OperatorRuns = std::function<void(const Handler&)>;

class TextField : public ITextField {
public:
    explicit TextField(std::string text = {}) : text_(std::move(text)) {}
    std::string Text() const override { return text_; }
    void Text(const std::string& text) override { text_ = text; }

private:
    std::string text_;
};

// Assigning a different Value runs the Click handler to its end before the
// assignment returns, also while the box is disabled; an error raised in it
// leaves the assignment. A Value other than 0 or 1 is refused.
class CheckBox : public ICheckBox {
public:
    explicit CheckBox(std::string caption = {}, OperatorRuns runs = {})
        : caption_(std::move(caption)), runs_(std::move(runs)) {}
    std::string Caption() const override { return caption_; }
    void Caption(const std::string& caption) { caption_ = caption; }
    int Value() const override { return value_; }
    void Value(int value) override;
    bool Enabled() const override { return enabled_; }
    void Enabled(bool enabled) override { enabled_ = enabled; }
    void OnClick(Handler handler) override { click_ = std::move(handler); }
    void Details(std::function<std::string()> text) override { details_ = std::move(text); }
    std::string DetailsText() const { return details_ ? details_() : std::string(); }
    // The operator clicks the box: ignored while it is disabled.
    void Click() override;

private:
    std::string caption_;
    OperatorRuns runs_;
    int value_ = 0;
    bool enabled_ = true;
    Handler click_;
    std::function<std::string()> details_;
};

class CommandButton : public ICommandButton {
public:
    explicit CommandButton(OperatorRuns runs = {}) : runs_(std::move(runs)) {}
    void OnClick(Handler handler) override { click_ = std::move(handler); }
    void Click() override;

private:
    OperatorRuns runs_;
    Handler click_;
};

// A log list kept within the bounds of a lines::LineStore, as the window's
// lists are: when the oldest lines go, the selection follows its line (or
// goes with it).
class ListBox : public IListBox {
public:
    // The window's bounds, or others (a program that keeps only what it needs
    // of each list gives smaller ones): whole entries go, oldest first.
    ListBox() = default;
    ListBox(std::size_t maxLines, std::size_t maxTextBytes, std::size_t blockBytes)
        : lines_(maxLines, maxTextBytes, blockBytes) {}
    void AddItem(const std::string& line) override { AddItem(line, LineNote{}); }
    void AddItem(const std::string& line, const LineNote& note) override;
    LineNote Note(int index) const override;
    void Clear() override;
    int ListCount() const override { return static_cast<int>(lines_.Count()); }
    std::string List(int index) const override;
    int ListIndex() const override { return index_; }
    void ListIndex(int index) override;
    // Every line, oldest first.
    std::vector<std::string> Lines() const;

private:
    lines::LineStore lines_;
    int index_ = -1;
};

class Shape : public IShape {
public:
    explicit Shape(Long colour) : colour_(colour) {}
    Long FillColor() const override { return colour_; }
    void FillColor(Long colour) override { colour_ = colour; }
    void Details(std::function<std::string()> text) override { details_ = std::move(text); }
    std::string DetailsText() const { return details_ ? details_() : std::string(); }

private:
    Long colour_;
    std::function<std::string()> details_;
};

class Window : public IWindow {
public:
    std::string Caption() const override { return caption_; }
    void Caption(const std::string& caption) override { caption_ = caption; }
    void OnLoad(Handler handler) override { load_ = std::move(handler); }
    void OnUnload(Event<Integer&> handler) override { unload_ = std::move(handler); }
    void Load();
    // Returns the cancel flag.
    Integer Unload();

private:
    std::string caption_ = "Tolvane";
    Handler load_;
    Event<Integer&> unload_;
};

}  // namespace tolvane::headless
