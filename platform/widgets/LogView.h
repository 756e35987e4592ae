// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QAbstractScrollArea>
#include <QPointer>
#include <QStaticText>
#include <QString>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lines/LineStore.h"
#include "platform/widgets/LineShaper.h"
#include "platform/widgets/LogViewAccessible.h"

namespace tolvane::qt {
class FramePacer;
}
class QAccessibleInterface;

namespace tolvane::qt {

// A list of log lines, drawn one line of text each, all of the same height.
//
// It draws only the lines in view and keeps no object per line, so appending
// a line, selecting the newest one and emptying the list cost the same at ten
// lines and at a million; the lines are kept within the bounds of a
// lines::LineStore. A carriage return or line feed in a line (devices end
// their replies with CR LF) shows as <CR> or <LF> instead of breaking the
// line, any other byte that is not printable ASCII as <xNN>, and a line longer than a screen shows its start and its
// length; the line's text itself is kept as it came.
//
// A view scrolled to its end follows the lines appended after it; one the
// operator has scrolled up stays on the lines it shows, also when the oldest
// lines go. Either way the selection stays as it is.
//
// One line at most is selected (the current line); the operator selects with
// the mouse and the arrow, page, Home and End keys. To assistive technology
// the view is a list whose items are its lines (see LogViewAccessible.h).
//
// A line may carry a note (when it was written, a round trip, a reason),
// which is its tooltip and its accessible description.
//
// What the window does with a list (its context menu, the clipboard, saving
// to a file) is not the view's: the view asks for its context menu with
// ContextMenuRequested, from a right click, the Menu key or Shift+F10.
class LogView : public QAbstractScrollArea {
    Q_OBJECT

public:
    static constexpr int kMaxShownChars = 400;

    explicit LogView(QWidget* parent = nullptr);
    ~LogView() override;

    // Appends a line, its text UTF-8 (kept as given); the oldest entries go when the
    // list is full. A line that continues the entry of the line before it
    // goes with that entry. Returns how many lines went.
    std::size_t AddLine(std::string_view line, std::string_view note = {}, bool continuation = false);
    void Clear();
    int Count() const { return static_cast<int>(lines_.Count()); }
    std::string_view LineBytes(int row) const { return lines_.Line(static_cast<std::size_t>(row)); }
    QString Line(int row) const;
    std::string_view NoteBytes(int row) const { return lines_.Note(static_cast<std::size_t>(row)); }
    bool Continues(int row) const { return lines_.Continues(static_cast<std::size_t>(row)); }
    // What the line's tooltip says; empty for a line without a note.
    QString NoteText(int row) const;
    // The number of the line since the list was made, which stays with the
    // line as older lines go.
    std::uint64_t LineNumber(int row) const { return lines_.First() + static_cast<std::uint64_t>(row); }

    // -1 when no line is selected.
    int CurrentRow() const { return current_; }
    // Selects the line (or none, with -1) and scrolls it into view.
    void SetCurrentRow(int row);

    // The first line wholly or partly in view, and how many lines fit.
    int TopRow() const;
    int RowsInView() const;
    int LineHeight() const { return lineHeight_; }
    QRect RowRect(int row) const;  // in the viewport's coordinates
    int RowAt(int y) const;        // -1 below the last line

    // The text a line shows: line ends and bytes that are no text marked
    // (lines::TextFileLine), long lines cut short.
    static QString ShownText(const QString& text);
    static QString ShownText(std::string_view line);

    // Each line's accessible item, made when asked for and kept while the line is.
    QAccessibleInterface* LineInterface(int row) { return interfaces_.Of(row); }

    QSize sizeHint() const override;

signals:
    void CurrentRowChanged(int row);
    // A line was appended; it is the last one.
    void LineAdded();
    // The operator asks for the list's context menu, to be shown at that
    // point on the screen. A right click selects the line under it first.
    void ContextMenuRequested(const QPoint& globalPos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void UpdateMetrics();
    void UpdateScrollBars();
    void ScrollToCurrent();
    void ScrollNow(int row);
    void QueueFlush();
    // The drawing pacer of the view's window, if it has one.
    FramePacer* Pacer();
    void NoteWidth(std::string_view line);
    void FlushScrollBars();
    void Dropped(std::size_t lines);
    void UpdateRow(int row);
    // Asks for the rows from..to to be drawn again, where they are in view.
    void UpdateRows(int from, int to);
    // Asks for the rows of the lines not yet placed to be drawn where they now are.
    void PlaceLines();
    bool Unplaced(int row) const { return unplaced_ != kNone && row >= 0 && LineNumber(row) >= unplaced_; }
    struct Shown;
    // The shown text of a line in view, made and laid out once while it is.
    Shown& ShownLine(int row);
    void Prepare(Shown& slot, int row);

    lines::LineStore lines_;
    int current_ = -1;
    int lineHeight_ = 16;
    int charWidth_ = 8;
    int contentWidth_ = 0;             // of the widest line shown so far
    std::size_t longestMeasured_ = 0;  // shown characters of the longest line measured
    bool scrollBarsDue_ = false;
    bool scrollToCurrentDue_ = false;
    bool flushQueued_ = false;
    bool announceDue_ = false;  // assistive technology is to hear of the current line
    QPointer<FramePacer> pacer_;
    bool follow_ = false;       // the view was at its end when the lines now due came
    bool renumbering_ = false;  // the scroll bar follows the rows' numbering, not a scroll
    // The number of the first line of those appended to a following view of a
    // paced window since it last scrolled: they are drawn once the view has
    // scrolled to them, not before at the place they would have had without
    // the scroll, and are not drawn until then.
    static constexpr std::uint64_t kNone = UINT64_MAX;
    std::uint64_t unplaced_ = kNone;
    struct Shown {
        std::uint64_t number = 0;  // the line's number + 1; 0 for none
        bool pieced = false;       // glyphs put together from kept pieces
        QGlyphRun glyphs;
        qreal advance = 0;
        bool prepared = false;  // text laid out whole
        QStaticText text;
    };
    LineShaper shaper_;
    std::vector<Shown> shown_;
    LineInterfaces interfaces_{this};
};

}  // namespace tolvane::qt
