// SPDX-License-Identifier: Apache-2.0
#include "platform/headless/HeadlessControls.h"

#include "base/RuntimeError.h"
#include "lines/LineNotes.h"
#include "platform/Handlers.h"

namespace tolvane::headless {

// value_ changes before the handler runs, so the handler reads the new Value, and assigning that
// same Value inside it returns at once instead of recursing. An error that leaves the handler does
// not put the old Value back.
void CheckBox::Value(int value) {
    if (value != 0 && value != 1) throw RuntimeError(kInvalidPropertyValue);
    if (value == value_) return;
    value_ = value;
    RunNested(click_);
}

void CheckBox::Click() {
    if (!enabled_) return;
    // Set directly: going through Value(int) would run the handler nested and bypass runs_.
    value_ = value_ == 1 ? 0 : 1;
    if (runs_) runs_(click_);
    else RunNested(click_);
}

void CommandButton::Click() {
    if (runs_) runs_(click_);
    else RunNested(click_);
}

void ListBox::AddItem(const std::string& line, const LineNote& note) {
    const std::size_t dropped = lines_.Append(line, lines::EncodeNote(note), note.continuation);
    // index_ counts from the oldest line kept, so it moves down by the lines dropped: with 3
    // dropped, a selection at 5 becomes 2, and one at 2 becomes -1.
    if (dropped == 0 || index_ < 0) return;
    const auto n = static_cast<int>(dropped);
    index_ = index_ >= n ? index_ - n : -1;
}

LineNote ListBox::Note(int index) const {
    if (index < 0 || index >= ListCount()) throw RuntimeError(kInvalidPropertyValue);
    LineNote note = lines::DecodeNote(lines_.Note(static_cast<std::size_t>(index)));
    // The store, not the decoded note, says whether the line continues an entry.
    note.continuation = lines_.Continues(static_cast<std::size_t>(index));
    return note;
}

void ListBox::Clear() {
    lines_.Clear();
    index_ = -1;
}

std::string ListBox::List(int index) const {
    if (index < 0 || index >= ListCount()) throw RuntimeError(kInvalidPropertyValue);
    return std::string(lines_.Line(static_cast<std::size_t>(index)));
}

std::vector<std::string> ListBox::Lines() const {
    std::vector<std::string> lines;
    lines.reserve(lines_.Count());
    for (std::size_t i = 0; i < lines_.Count(); ++i) lines.emplace_back(lines_.Line(i));
    return lines;
}

void ListBox::ListIndex(int index) {
    if (index < -1 || index >= ListCount()) throw RuntimeError(kInvalidPropertyValue);
    index_ = index;
}

void Window::Load() {
    RunNested(load_);
}

Integer Window::Unload() {
    // The handler gets this by reference; with none bound it stays 0.
    Integer cancel = 0;
    RunNested(unload_, cancel);
    return cancel;
}

}  // namespace tolvane::headless
