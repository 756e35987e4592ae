// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QHash>
#include <cstdint>

class QAccessibleInterface;

namespace tolvane::qt {

class LogView;

// What assistive technology sees of a log view: a list whose items are its
// lines, each named by its text and described by its note.
//
// A line's item is made when asked for and kept while the line is in the
// view, so that it is the same item each time; the items stay bounded however
// many lines assistive technology walks through, and those of the lines in
// view and of the current line are never withdrawn while their lines are
// there.
class LineInterfaces {
public:
    static constexpr qsizetype kKept = 4096;

    explicit LineInterfaces(LogView* view) : view_(view) {}
    ~LineInterfaces() { ForgetBelow(UINT64_MAX); }
    LineInterfaces(const LineInterfaces&) = delete;
    LineInterfaces& operator=(const LineInterfaces&) = delete;

    // The item of the line in that row; null outside the lines.
    QAccessibleInterface* Of(int row);
    // Forgets the items of the lines numbered below that (those that went).
    void ForgetBelow(std::uint64_t number);
    // Tells assistive technology that the line is selected and has the focus.
    void Selected(int row);
    // Whether assistive technology listens: events for it are made only then.
    static bool Listening();

private:
    // Forgets the items of the lines neither in view nor current.
    void Trim();

    LogView* view_;
    QHash<std::uint64_t, unsigned> ids_;  // line number -> accessible id
};

// Installs the accessible interface of the log views (once per program).
void InstallLogViewAccessibility();

}  // namespace tolvane::qt
