/*
 * Shows a growing log as a list of one-line rows of equal height, so a row's place follows from
 * the vertical scroll bar's value and no layout is stored per line. Lines are appended at the end
 * while the oldest may be dropped; rows then shift, whereas line numbers stay with their lines,
 * which is why accessibility items are keyed by number. Appending and selecting only mark scroll
 * bar work as due, and a queued flush does it once for a burst of changes. Painting reads the
 * scroll bars, the store and the current row afresh, so every change ends in a repaint request and
 * not in direct drawing.
 */
#include "platform/qt/LogView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <QToolTip>
#include <QPointer>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <algorithm>

#include "platform/LineNotes.h"
#include "platform/RuntimeError.h"
#include "platform/qt/FramePacer.h"

namespace tolvane::qt {
namespace {

constexpr int kTextMargin = 3;  // between the frame and a line's text

// The length is passed along, so the bytes need no terminating zero. Bytes that are not valid
// UTF-8 come out as replacement characters.
QString FromBytes(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

// The accessibility factory goes in first, so that it is there before anything can ask for this
// view's interface.
LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent), lines_() {
    InstallLogViewAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setBackgroundRole(QPalette::Base);
    viewport()->setBackgroundRole(QPalette::Base);
    // paintEvent fills the background of the selected row alone; the rest relies on the viewport
    // being filled with the base colour beforehand.
    viewport()->setAutoFillBackground(true);
    // The vertical bar counts rows, not pixels: its value is the row at the top.
    verticalScrollBar()->setSingleStep(1);
    // Sets the line height, by which other methods divide, so it has to be known before the first
    // event comes in.
    UpdateMetrics();
}

// The line items are registered with Qt and refer to this view, so they are deleted while it still
// exists.
LogView::~LogView() { ForgetInterfaces(UINT64_MAX); }

QSize LogView::sizeHint() const { return QSize(200, 100); }

QString LogView::Line(int row) const { return FromBytes(LineBytes(row)); }

// A row out of range gives an empty text, so the -1 of RowAt can be passed in unchecked.
QString LogView::NoteText(int row) const {
    if (row < 0 || row >= Count()) return {};
    const std::string_view note = NoteBytes(row);
    if (note.empty()) return {};
    return FromBytes(lines::NoteText(lines::DecodeNote(note)));
}

// Each line is ended by a newline, the last one too: lines "a" and "b" give "a\nb\n", and an empty
// log gives an empty text.
QString LogView::AllLines() const {
    QString text;
    for (int row = 0; row < Count(); ++row) {
        text += Line(row);
        text += QLatin1Char('\n');
    }
    return text;
}

// Throws RuntimeError on failure. QSaveFile writes to a temporary file and replaces the target at
// commit, so leaving early by an exception keeps an existing file as it was.
void LogView::Save(const QString& path, FileFormat format) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw RuntimeError(("Cannot write \"" + path + "\": " + file.errorString()).toStdString());
    std::string chunk;
    auto flush = [&] {
        // A short write counts as a failure just as the -1 of an error does.
        if (file.write(chunk.data(), static_cast<qint64>(chunk.size())) != static_cast<qint64>(chunk.size()))
            throw RuntimeError(("Cannot write \"" + path + "\": " + file.errorString()).toStdString());
        chunk.clear();
    };
    if (format == FileFormat::Csv) chunk = lines::CsvHeader();
    for (int row = 0; row < Count(); ++row) {
        if (format == FileFormat::Csv) {
            chunk += lines::CsvRow(LineBytes(row), lines::DecodeNote(NoteBytes(row)));
        } else {
            chunk += lines::TextFileLine(LineBytes(row));
            chunk += '\n';
        }
        // Gathers about 64 KiB (65,536 bytes) before a write, so that a long log does not cost one
        // call per line. A chunk may run over by the length of its last line.
        if (chunk.size() >= 1 << 16) flush();
    }
    // Writes what is left below the threshold; for an empty text log that is zero bytes, which
    // passes the check.
    flush();
    // Only now does the target change. Errors that show up late, such as at the rename, are
    // reported here.
    if (!file.commit())
        throw RuntimeError(("Cannot write \"" + path + "\": " + file.errorString()).toStdString());
}

// With no current line the clipboard keeps what it had.
void LogView::CopyLine() const {
    if (current_ >= 0) QGuiApplication::clipboard()->setText(Line(current_));
}

void LogView::CopyAll() const { QGuiApplication::clipboard()->setText(AllLines()); }

void LogView::SaveAs() {
    FileFormat format = FileFormat::Text;
    QString path;
    // A chooser that has been set takes the place of the file dialog.
    if (chooseFile_) {
        path = chooseFile_(format);
    } else {
        const QString text = tr("Text (*.txt)"), csv = tr("CSV (*.csv)");
        QString filter = text;
        // The accessible name serves as the suggested file name without its label colon: "Log:"
        // suggests "Log.txt".
        const QString name = accessibleName().remove(QLatin1Char(':')).trimmed();
        path = QFileDialog::getSaveFileName(this, tr("Save as"), name + QStringLiteral(".txt"),
                                            text + QStringLiteral(";;") + csv, &filter);
        // Either sign is enough for CSV: "run.CSV" typed under the text filter is still written as
        // CSV.
        format = filter == csv || path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive) ? FileFormat::Csv
                                                                                              : FileFormat::Text;
    }
    // An empty path means that the choice was cancelled.
    if (path.isEmpty()) return;
    // The exception is turned into a message here, since it must not travel on through Qt's event
    // handling.
    try {
        Save(path, format);
    } catch (const RuntimeError& e) {
        QMessageBox::warning(this, tr("Save as"), QString::fromStdString(e.Description()));
    }
}

// Clicks the button rather than calling Clear, so that whatever is connected to the button happens
// as well. A disabled button ignores the click.
void LogView::ClearByButton() {
    if (clearButton_) clearButton_->click();
}

bool LogView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = NoteText(RowAt(help->pos().y()));
        // Passing the row's rectangle makes the tip go away once the mouse leaves that row.
        if (text.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), text, viewport(), RowRect(RowAt(help->pos().y())));
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QPoint at = event->globalPos();
    // A right click first selects the row under it, so that "Copy line" acts on the line pointed
    // at; below the last line the selection stays. Opened from the keyboard, the menu appears
    // under the current row instead.
    if (event->reason() == QContextMenuEvent::Mouse) {
        const int row = RowAt(viewport()->mapFromGlobal(at).y());
        if (row >= 0) SetCurrentRow(row);
    } else if (current_ >= 0) {
        at = viewport()->mapToGlobal(RowRect(current_).bottomLeft());
    }
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("Copy line"), this, &LogView::CopyLine);
    // The menu lives only for this call, so the shortcut serves as a label here; keyPressEvent
    // handles the key itself.
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(current_ >= 0);
    menu.addAction(tr("Copy all lines"), this, &LogView::CopyAll)->setEnabled(Count() > 0);
    menu.addAction(tr("Save as…"), this, &LogView::SaveAs)->setEnabled(Count() > 0);
    menu.addSeparator();
    menu.addAction(tr("Clear"), this, &LogView::ClearByButton)->setEnabled(clearButton_ != nullptr);
    if (!extraActions_.isEmpty()) {
        menu.addSeparator();
        menu.addActions(extraActions_);
    }
    // Runs a nested event loop, so lines may be added or dropped while the menu is open. The copy
    // actions read the current row and the store when triggered, not when the menu was built.
    menu.exec(at);
    event->accept();
}

// Makes control characters visible and bounds the cost of drawing a huge line: "ab\r\n" becomes
// "ab<CR><LF>". The limit counts characters of the original text, before the marks lengthen it,
// and the number in the suffix is that of the whole text.
QString LogView::ShownText(const QString& text) {
    const qsizetype shownChars = std::min<qsizetype>(text.size(), kMaxShownChars);
    QString shown;
    shown.reserve(shownChars + 24);
    for (qsizetype i = 0; i < shownChars; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r')) {
            shown += QLatin1String("<CR>");
        } else if (c == QLatin1Char('\n')) {
            shown += QLatin1String("<LF>");
        } else {
            shown += c;
        }
    }
    if (shownChars < text.size()) shown += QStringLiteral("… (%1 characters)").arg(text.size());
    return shown;
}

// Needed whenever the font may have changed. The widths are measured anew from the last 1000 lines
// at most, which bounds the work on a long log; resetting the longest length first is what lets
// NoteWidth measure again. Both sizes are at least 1, as the line height is a divisor.
void LogView::UpdateMetrics() {
    const QFontMetrics fm(font());
    lineHeight_ = std::max(1, fm.height() + 2);
    charWidth_ = std::max(1, fm.averageCharWidth());
    contentWidth_ = 0;
    longestMeasured_ = 0;
    for (int row = std::max(0, Count() - 1000); row < Count(); ++row) NoteWidth(LineBytes(row));
    UpdateScrollBars();
}

void LogView::NoteWidth(std::string_view line) {
    // Measuring a line's text costs a layout, so only a line longer than any
    // measured so far is measured: lines of a log are much alike, and the
    // width is only how far the list scrolls sideways.
    const std::size_t chars = std::min<std::size_t>(line.size(), kMaxShownChars);
    // Estimates the shown length from the bytes without decoding them. A CR or LF is one byte but
    // four characters when shown, hence three more for each: 10 bytes ending in CR LF count as 16.
    // The 24 allows for the suffix of a shortened line.
    std::size_t marks = 0;
    for (std::size_t i = 0; i < chars; ++i) marks += line[i] == '\r' || line[i] == '\n';
    const std::size_t shownChars = chars + 3 * marks + (line.size() > chars ? 24 : 0);
    if (shownChars <= longestMeasured_) return;
    longestMeasured_ = shownChars;
    const QFontMetrics fm(font());
    const int width = fm.horizontalAdvance(ShownText(FromBytes(line))) + 2 * kTextMargin + fm.averageCharWidth();
    // The width only grows here; dropping the longest line does not narrow it. The scroll bar
    // takes it over at the next UpdateScrollBars, which is left to the caller.
    if (width > contentWidth_) contentWidth_ = width;
}

int LogView::TopRow() const { return verticalScrollBar()->value(); }

// Counts whole rows only: 105 pixels at 20 a row give 5, though part of a sixth shows. Code that
// repaints has to allow for that sixth row.
int LogView::RowsInView() const { return std::max(1, viewport()->height() / lineHeight_); }

// In viewport coordinates: with row 10 at the top and 16 pixels a row, row 12 starts at y = 32.
// Rows out of view get a rectangle outside the viewport. The width covers the widest line, so that
// a selection reaches across when scrolled sideways.
QRect LogView::RowRect(int row) const {
    const int width = std::max(viewport()->width(), contentWidth_);
    return QRect(-horizontalScrollBar()->value(), (row - TopRow()) * lineHeight_, width, lineHeight_);
}

int LogView::RowAt(int y) const {
    // Tested before the division, which rounds towards zero and would take a point just above the
    // viewport for the top row.
    if (y < 0) return -1;
    const int row = TopRow() + y / lineHeight_;
    return row < Count() ? row : -1;
}

// The order matters: the range must include the new lines before the jump to the end, and the
// current row comes last so that it wins over following.
void LogView::FlushScrollBars() {
    if (scrollBarsDue_ || follow_) {
        UpdateScrollBars();
        if (follow_) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        follow_ = false;
    }
    if (scrollToCurrentDue_) {
        // Cleared before the call because ScrollNow calls back into this method; a flag still set
        // would make the two call each other without end.
        scrollToCurrentDue_ = false;
        if (current_ >= 0) ScrollNow(current_);
    }
}

FramePacer* LogView::Pacer() {
    if (!pacer_) pacer_ = FramePacer::Of(this);  // kept once found
    return pacer_;
}

void LogView::QueueFlush() {
    // One flush serves all the requests made before it runs.
    if (flushQueued_) return;
    flushQueued_ = true;
    auto flush = [this] {
        // Cleared first, so that a request made during the flush queues another one.
        flushQueued_ = false;
        FlushScrollBars();
    };
    // In a paced window just before it draws; elsewhere once the handler at work is done.
    if (FramePacer* pacer = Pacer()) pacer->BeforePass(this, flush);
    else QMetaObject::invokeMethod(this, flush, Qt::QueuedConnection);
}

void LogView::UpdateScrollBars() {
    scrollBarsDue_ = false;
    QScrollBar* v = verticalScrollBar();
    const int rows = RowsInView();
    v->setPageStep(rows);
    // The last value shows a full final page: 100 lines with 20 rows in view give 0 to 80.
    // Narrowing the range also pulls in a value that lies beyond it.
    v->setRange(0, std::max(0, Count() - rows));
    QScrollBar* h = horizontalScrollBar();
    h->setPageStep(std::max(1, viewport()->width()));
    h->setSingleStep(charWidth_);
    h->setRange(0, std::max(0, contentWidth_ - viewport()->width()));
}

void LogView::UpdateRow(int row) {
    // The row just past the whole ones is included, as part of it may show. A row of -1, meaning
    // none, falls out here because it lies above any top row.
    if (row < TopRow() || row > TopRow() + RowsInView()) return;
    viewport()->update(QRect(0, (row - TopRow()) * lineHeight_, viewport()->width(), lineHeight_));
}

std::size_t LogView::AddLine(std::string_view line, std::string_view note) {
    // A view at its end follows the new line, as log views do; one the
    // operator has scrolled up stays where it is. The selection is not touched.
    if (!scrollBarsDue_) follow_ = TopRow() + RowsInView() >= Count();
    const std::size_t dropped = lines_.Append(line, note);
    // Rows have shifted by now, so the top and current rows are corrected before anything below
    // uses them.
    if (dropped > 0) Dropped(dropped);
    NoteWidth(line);
    // The scroll bars follow later: a handler may append several lines, and
    // setting them costs more than the line.
    if (!scrollBarsDue_) {
        scrollBarsDue_ = true;
        QueueFlush();
    }
    UpdateRow(Count() - 1);
    // Listeners find the line in the store, but the scroll bars may not include it until the
    // flush.
    emit LineAdded();
    return dropped;
}

void LogView::Dropped(std::size_t lines) {
    // The view keeps showing the lines it showed, where they still are.
    const int n = static_cast<int>(lines);
    ForgetInterfaces(lines_.First());
    // Read before the range is set, which might change the value. With 3 lines dropped, a top row
    // of 10 becomes 7, a current row of 5 becomes 2, and a current row of 2 is gone and becomes
    // -1.
    const int top = std::max(0, TopRow() - n);
    if (current_ >= 0) current_ = current_ >= n ? current_ - n : -1;
    UpdateScrollBars();
    verticalScrollBar()->setValue(top);
    // Needed even when the scroll value stays the same: at the top, row 0 is now another line.
    viewport()->update();
}

void LogView::Clear() {
    const bool hadCurrent = current_ >= 0;
    lines_.Clear();
    ForgetInterfaces(UINT64_MAX);
    current_ = -1;
    contentWidth_ = 0;
    longestMeasured_ = 0;
    UpdateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
    // Sent last, so that a listener finds the view already empty. A flush still queued does no
    // harm: it finds no current row to scroll to.
    if (hadCurrent) emit CurrentRowChanged(-1);
}

// A row out of range clears the selection. Selecting the current row again sends no signal but
// still brings it into view.
void LogView::SetCurrentRow(int row) {
    if (row < -1 || row >= Count()) row = -1;
    if (row != current_) {
        const int old = current_;
        current_ = row;
        UpdateRow(old);
        UpdateRow(row);
        // Assistive technology hears of the selected line where the operator
        // is: in the list that has the focus. The others it reads when asked,
        // without an event for every line a writer selects.
        if (row >= 0 && hasFocus() && QAccessible::isActive()) {
            if (QAccessibleInterface* item = LineInterface(row)) {
                QAccessibleEvent selection(item, QAccessible::Selection);
                QAccessible::updateAccessibility(&selection);
                QAccessibleEvent focus(item, QAccessible::Focus);
                QAccessible::updateAccessibility(&focus);
            }
        }
        emit CurrentRowChanged(row);
    }
    if (row >= 0) ScrollToCurrent();
}

void LogView::ScrollToCurrent() {
    // A paced window scrolls to the current line when it next draws: a
    // writer that selects every line it adds scrolls once a frame.
    if (Pacer()) {
        // The flush reads the current row when it runs, so of several selections in between only
        // the last is scrolled to.
        scrollToCurrentDue_ = true;
        QueueFlush();
        return;
    }
    ScrollNow(current_);
}

void LogView::ScrollNow(int row) {
    scrollToCurrentDue_ = false;
    // Brings the range up to date first; otherwise a row just added would lie past the old maximum
    // and the bar would stop short of it.
    FlushScrollBars();
    QScrollBar* v = verticalScrollBar();
    const int rows = RowsInView();
    // Moves as little as possible and not at all for a row in full view. With 20 rows from 80 on,
    // row 100 gives 100 - 20 + 1 = 81, which puts it at the bottom.
    if (row < v->value()) v->setValue(row);
    else if (row >= v->value() + rows) v->setValue(row - rows + 1);
}

// Repaints everything instead of shifting pixels; paintEvent takes the new position from the
// scroll bars, so the distances are not needed.
void LogView::scrollContentsBy(int, int) { viewport()->update(); }

void LogView::resizeEvent(QResizeEvent* event) {
    // A view at its end stays there: when the sideways scroll bar comes in
    // under the lines, the newest one is not left behind it.
    QScrollBar* v = verticalScrollBar();
    // Read before the resize, since a lower viewport raises the maximum: 100 lines go from 80 to
    // 81 when 20 rows become 19, and a value of 80 would no longer count as the end.
    const bool atEnd = v->value() >= v->maximum();
    QAbstractScrollArea::resizeEvent(event);
    UpdateScrollBars();
    if (atEnd) v->setValue(v->maximum());
}

void LogView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) UpdateMetrics();
    QAbstractScrollArea::changeEvent(event);
}

void LogView::focusInEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusInEvent(event);
    // The colours of the selection and its focus frame depend on the focus, so gaining it has to
    // redraw them, as does losing it.
    viewport()->update();
}

void LogView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void LogView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QRect area = event->rect();
    // Draws only the rows the area touches: at 16 pixels a row and row 10 at the top, y from 20 to
    // 50 gives rows 11 to 13. An empty log has a last row of -1, so the loop does not run.
    const int first = TopRow() + std::max(0, area.top()) / lineHeight_;
    const int last = std::min(Count() - 1, TopRow() + area.bottom() / lineHeight_);
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                       : hasFocus() ? QPalette::Active
                                                    : QPalette::Inactive;
    painter.setFont(font());
    for (int row = first; row <= last; ++row) {
        const QRect rect = RowRect(row);
        const bool selected = row == current_;
        if (selected) painter.fillRect(rect, palette().brush(group, QPalette::Highlight));
        painter.setPen(palette().color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter.drawText(rect.adjusted(kTextMargin, 0, -kTextMargin, 0),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, ShownText(Line(row)));
        if (selected && hasFocus()) {
            QStyleOptionFocusRect focus;
            focus.initFrom(this);
            focus.rect = rect;
            focus.backgroundColor = palette().color(group, QPalette::Highlight);
            style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
        }
    }
}

void LogView::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Copy) {
        CopyLine();
        event->accept();
        return;
    }
    int row = current_;
    // One row less than the view holds, so that a line of the old page stays in sight as a point
    // of reference.
    const int page = std::max(1, RowsInView() - 1);
    switch (event->key()) {
        // With no current row, Up starts at the last line and Down at the first. Steps past either
        // end are allowed here and clamped below.
        case Qt::Key_Up: row = row < 0 ? Count() - 1 : row - 1; break;
        case Qt::Key_Down: row = row < 0 ? 0 : row + 1; break;
        case Qt::Key_PageUp: row = std::max(0, (row < 0 ? TopRow() : row) - page); break;
        case Qt::Key_PageDown: row = (row < 0 ? TopRow() : row) + page; break;
        case Qt::Key_Home: row = 0; break;
        case Qt::Key_End: row = Count() - 1; break;
        default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    // The count is tested because clamp requires its lower bound not to exceed the upper, and an
    // empty log would give 0 and -1.
    if (Count() > 0) SetCurrentRow(std::clamp(row, 0, Count() - 1));
    event->accept();
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int row = RowAt(event->position().toPoint().y());
        // A click below the last line keeps the selection. The right button selects in
        // contextMenuEvent.
        if (row >= 0) SetCurrentRow(row);
    }
    event->accept();
}

// ------------------------------------------------------------ accessibility

namespace {

// One line of a log view, as assistive technology sees it.
class LineAccessible : public QAccessibleInterface {
public:
    // Holds the line's number rather than its row, so that the item stays with its line when older
    // ones are dropped.
    LineAccessible(LogView* view, std::uint64_t number) : view_(view), number_(number) {}

    bool isValid() const override { return view_ && Row() >= 0; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        const int row = Row();
        if (row < 0) return {};
        // Gives the whole line, not the shortened and marked text that is painted.
        if (t == QAccessible::Name) return view_->Line(row);
        if (t == QAccessible::Description) return view_->NoteText(row);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        const int row = Row();
        if (row < 0) return {};
        const QRect r = view_->RowRect(row);
        return QRect(view_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        const int row = Row();
        if (row < 0) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.focusable = true;
        s.selected = row == view_->CurrentRow();
        s.focused = s.selected && view_->hasFocus();
        const int top = view_->TopRow();
        // A row showing only in part at the bottom counts as off screen, since RowsInView counts
        // whole rows.
        if (row < top || row >= top + view_->RowsInView() || !view_->isVisible()) {
            s.offscreen = true;
            s.invisible = true;
        }
        return s;
    }

    int Row() const {
        if (!view_ || view_->Count() == 0) return -1;
        const std::uint64_t first = view_->LineNumber(0);
        // The first test keeps the unsigned subtraction from wrapping. With 50 lines from number
        // 1000 on, 1003 is row 3, while 999 (dropped) and 1050 (not there) give -1.
        if (number_ < first || number_ - first >= static_cast<std::uint64_t>(view_->Count())) return -1;
        return static_cast<int>(number_ - first);
    }

private:
    QPointer<LogView> view_;
    std::uint64_t number_;
};

// The view: a list whose children are its lines.
class LogViewAccessible : public QAccessibleWidget {
public:
    explicit LogViewAccessible(LogView* view) : QAccessibleWidget(view, QAccessible::List) {}
    LogView* View() const { return static_cast<LogView*>(widget()); }

    int childCount() const override { return View()->Count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= View()->Count()) return nullptr;
        return View()->LineInterface(index);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        // The role and the parent together show that the item is one of this view's lines, which
        // the cast below depends on.
        if (!child || child->role() != QAccessible::ListItem || child->parent() != this) return -1;
        return static_cast<const LineAccessible*>(child)->Row();
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint p = View()->viewport()->mapFromGlobal(QPoint(x, y));
        // Points on the frame or the scroll bars belong to no line.
        if (!View()->viewport()->rect().contains(p)) return nullptr;
        const int row = View()->RowAt(p.y());
        return row >= 0 ? View()->LineInterface(row) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const int row = View()->CurrentRow();
        return row >= 0 && View()->hasFocus() ? View()->LineInterface(row) : nullptr;
    }
};

QAccessibleInterface* LogViewFactory(const QString& className, QObject* object) {
    // Qt asks with the class names up the inheritance chain, so a class derived from LogView is
    // served too. The name must match the meta-object's, namespace included; null leaves the
    // object to other factories.
    if (className == QLatin1String("tolvane::qt::LogView") && object->isWidgetType())
        return new LogViewAccessible(static_cast<LogView*>(object));
    return nullptr;
}

}  // namespace

// Makes a line's item when first asked for and returns the same one while it is kept. At the limit
// all items are deleted at once, so a pointer from an earlier call must not be held on to.
QAccessibleInterface* LogView::LineInterface(int row) {
    if (row < 0 || row >= Count()) return nullptr;
    const std::uint64_t number = LineNumber(row);
    if (const auto it = interfaces_.constFind(number); it != interfaces_.constEnd())
        return QAccessible::accessibleInterface(it.value());
    // Bounded however many lines assistive technology walks through: the
    // items of lines it has moved on from are made again when asked for.
    if (interfaces_.size() >= kKeptInterfaces) ForgetInterfaces(UINT64_MAX);
    auto* item = new LineAccessible(this, number);
    // Registering hands the item over to Qt; the map keeps only its id, through which
    // ForgetInterfaces deletes it.
    interfaces_.insert(number, QAccessible::registerAccessibleInterface(item));
    return item;
}

// Deletes the items of lines numbered under the limit: the first line still held keeps its item
// after a drop, and UINT64_MAX clears them all.
void LogView::ForgetInterfaces(std::uint64_t below) {
    for (auto it = interfaces_.begin(); it != interfaces_.end();) {
        if (it.key() < below) {
            QAccessible::deleteAccessibleInterface(it.value());
            it = interfaces_.erase(it);
        } else {
            ++it;
        }
    }
}

void InstallLogViewAccessibility() {
    // Every view's constructor calls this; the static initializer installs the factory on the
    // first call only.
    static const bool installed = [] {
        QAccessible::installFactory(LogViewFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace tolvane::qt
