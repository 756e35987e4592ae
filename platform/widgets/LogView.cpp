// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/LogView.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMetaMethod>
#include <QPainter>
#include <QScrollBar>
#include <QStaticText>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionSlider>
#include <QTextOption>
#include <QToolTip>
#include <algorithm>
#include <cstdlib>

#include "lines/LineNotes.h"
#include "platform/widgets/FramePacer.h"
#include "platform/widgets/OwnBackground.h"

namespace tolvane::qt {
namespace {

constexpr int kTextMargin = 3;  // between the frame and a line's text

// A scroll bar drawn again only when what it shows changes: where its
// handle is and how long, and whether it stands at either end. A list that
// follows its lines changes the bar's range and value with every line, which
// past a few hundred lines moves the handle by no pixel at all. While the
// list sets range and value together (Held) the bar is looked at once, at
// the end, not at each step on the way.
class ScrollBar : public QScrollBar {
public:
    explicit ScrollBar(Qt::Orientation orientation) : QScrollBar(orientation) {}

    struct Held {
        explicit Held(QScrollBar* bar) : bar_(dynamic_cast<ScrollBar*>(bar)) {
            if (bar_) ++bar_->held_;
        }
        ~Held() {
            if (bar_ && --bar_->held_ == 0 && bar_->due_) {
                bar_->due_ = false;
                if (bar_->Shown() != bar_->drawn_) bar_->update();
            }
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        ScrollBar* bar_;
    };

protected:
    void sliderChange(SliderChange change) override {
        if (change == SliderValueChange || change == SliderRangeChange || change == SliderStepsChange) {
            if (held_ > 0) {
                due_ = true;
                return;
            }
            if (Shown() == drawn_) return;
        }
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* event) override {
        drawn_ = Shown();
        QScrollBar::paintEvent(event);
    }

private:
    struct Look {
        QRect handle;
        bool atMinimum = false, atMaximum = false;
        bool operator==(const Look&) const = default;
    };
    Look Shown() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
                value() == minimum(), value() == maximum()};
    }
    Look drawn_;
    int held_ = 0;
    bool due_ = false;
};

// Both scroll bars of a view held while the view sets them.
struct BarsHeld {
    explicit BarsHeld(QAbstractScrollArea* view) : v(view->verticalScrollBar()), h(view->horizontalScrollBar()) {}
    ScrollBar::Held v, h;
};

QString FromBytes(std::string_view bytes) {
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

LogView::LogView(QWidget* parent) : QAbstractScrollArea(parent), lines_() {
    InstallLogViewAccessibility();
    setFocusPolicy(Qt::StrongFocus);
    setVerticalScrollBar(new ScrollBar(Qt::Vertical));
    setHorizontalScrollBar(new ScrollBar(Qt::Horizontal));
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setBackgroundRole(QPalette::Base);
    viewport()->setBackgroundRole(QPalette::Base);
    // The rows' painter fills the background under them: one painter a pass.
    SetOwnBackground(*viewport(), true);
    verticalScrollBar()->setSingleStep(1);
    UpdateMetrics();
}

LogView::~LogView() = default;

QSize LogView::sizeHint() const {
    return QSize(200, 100);
}

QString LogView::Line(int row) const {
    return FromBytes(LineBytes(row));
}

QString LogView::NoteText(int row) const {
    if (row < 0 || row >= Count()) return {};
    const std::string_view note = NoteBytes(row);
    if (note.empty()) return {};
    return FromBytes(lines::NoteText(lines::DecodeNote(note)));
}

bool LogView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = NoteText(RowAt(help->pos().y()));
        if (text.isEmpty()) QToolTip::hideText();
        else QToolTip::showText(help->globalPos(), text, viewport(), RowRect(RowAt(help->pos().y())));
        return true;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    if (!isSignalConnected(QMetaMethod::fromSignal(&LogView::ContextMenuRequested))) {
        event->ignore();
        return;
    }
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Mouse) {
        const int row = RowAt(viewport()->mapFromGlobal(at).y());
        if (row >= 0) SetCurrentRow(row);
    } else if (current_ >= 0) {
        // From the keyboard: under the current line, where the operator is.
        FlushScrollBars();
        at = viewport()->mapToGlobal(RowRect(current_).bottomLeft());
    }
    emit ContextMenuRequested(at);
    event->accept();
}

QString LogView::ShownText(const QString& text) {
    return ShownText(std::string_view(text.toUtf8().toStdString()));
}

QString LogView::ShownText(std::string_view line) {
    const std::size_t shownChars = std::min<std::size_t>(line.size(), kMaxShownChars);
    // Every byte that is not printable ASCII is marked, so the text is ASCII.
    const std::string marked = lines::TextFileLine(line.substr(0, shownChars));
    QString shown = QString::fromLatin1(marked.data(), static_cast<qsizetype>(marked.size()));
    if (shownChars < line.size()) shown += QStringLiteral("… (%1 characters)").arg(line.size());
    return shown;
}

void LogView::UpdateMetrics() {
    const QFontMetrics fm(font());
    lineHeight_ = std::max(1, fm.height() + 2);
    charWidth_ = std::max(1, fm.averageCharWidth());
    contentWidth_ = 0;
    longestMeasured_ = 0;
    shown_.clear();  // laid out in the font that was
    shaper_.SetFont(font());
    for (int row = std::max(0, Count() - 1000); row < Count(); ++row) NoteWidth(LineBytes(row));
    UpdateScrollBars();
}

void LogView::NoteWidth(std::string_view line) {
    // Measuring a line's text costs a layout, so only a line longer than any
    // measured so far is measured: lines of a log are much alike, and the
    // width is only how far the list scrolls sideways.
    const std::size_t chars = std::min<std::size_t>(line.size(), kMaxShownChars);
    std::size_t marks = 0;
    for (std::size_t i = 0; i < chars; ++i) {
        const auto b = static_cast<unsigned char>(line[i]);
        marks += b < 0x20 || b > 0x7e;
    }
    const std::size_t shownChars = chars + 3 * marks + (line.size() > chars ? 24 : 0);
    if (shownChars <= longestMeasured_) return;
    longestMeasured_ = shownChars;
    const QFontMetrics fm(font());
    const int width = fm.horizontalAdvance(ShownText(line)) + 2 * kTextMargin + fm.averageCharWidth();
    if (width > contentWidth_) contentWidth_ = width;
}

int LogView::TopRow() const {
    return verticalScrollBar()->value();
}

int LogView::RowsInView() const {
    return std::max(1, viewport()->height() / lineHeight_);
}

QRect LogView::RowRect(int row) const {
    const int width = std::max(viewport()->width(), contentWidth_);
    return QRect(-horizontalScrollBar()->value(), (row - TopRow()) * lineHeight_, width, lineHeight_);
}

int LogView::RowAt(int y) const {
    if (y < 0) return -1;
    const int row = TopRow() + y / lineHeight_;
    return row < Count() ? row : -1;
}

void LogView::FlushScrollBars() {
    const BarsHeld held(this);
    if (scrollBarsDue_ || follow_) {
        UpdateScrollBars();
        if (follow_) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        follow_ = false;
    }
    if (scrollToCurrentDue_) {
        scrollToCurrentDue_ = false;
        if (current_ >= 0) ScrollNow(current_);
    }
    PlaceLines();
}

void LogView::PlaceLines() {
    if (unplaced_ == kNone) return;
    const std::uint64_t first = unplaced_;
    unplaced_ = kNone;
    if (first < lines_.First()) {
        viewport()->update();
        return;
    }
    UpdateRows(std::max(TopRow(), static_cast<int>(first - lines_.First())),
               std::min(Count() - 1, TopRow() + RowsInView()));
}

FramePacer* LogView::Pacer() {
    if (!pacer_) pacer_ = FramePacer::Of(this);  // kept once found
    return pacer_;
}

void LogView::QueueFlush() {
    if (flushQueued_) return;
    flushQueued_ = true;
    auto flush = [this] {
        flushQueued_ = false;
        FlushScrollBars();
        // Assistive technology hears of the line selected by then, once,
        // however many were selected since it last heard.
        if (announceDue_) {
            announceDue_ = false;
            interfaces_.Selected(current_);
        }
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
    v->setRange(0, std::max(0, Count() - rows));
    QScrollBar* h = horizontalScrollBar();
    h->setPageStep(std::max(1, viewport()->width()));
    h->setSingleStep(charWidth_);
    h->setRange(0, std::max(0, contentWidth_ - viewport()->width()));
}

void LogView::UpdateRow(int row) {
    // Only a line in view is drawn again; one above or below it is drawn when
    // it comes into view, and one not yet placed once it is.
    if (row < 0 || Unplaced(row)) return;
    UpdateRows(row, row);
}

void LogView::UpdateRows(int from, int to) {
    if (from > to) return;
    const QRect rect = QRect(0, (from - TopRow()) * lineHeight_, viewport()->width(), (to - from + 1) * lineHeight_) &
                       viewport()->rect();
    if (!rect.isEmpty()) viewport()->update(rect);
}

LogView::Shown& LogView::ShownLine(int row) {
    // The lines in view are drawn again and again as the list scrolls and
    // its selection moves: their shown text is made and laid out once. The
    // cache holds twice the lines in view, each in the slot of its number,
    // which stays with the line.
    std::size_t size = 64;
    while (size < 2 * static_cast<std::size_t>(RowsInView() + 1)) size *= 2;
    if (shown_.size() < size) {
        shown_.clear();
        shown_.resize(size);
    }
    const std::uint64_t number = LineNumber(row);
    Shown& slot = shown_[number & (shown_.size() - 1)];
    if (slot.number != number + 1) {
        slot.number = number + 1;
        slot.prepared = false;
        // Put together from the pieces kept from the lines before, where the
        // toolkit would lay the glyphs out just so; else laid out whole.
        slot.pieced = shaper_.Shape(ShownText(LineBytes(row)), slot.glyphs, slot.advance);
        if (!slot.pieced) Prepare(slot, row);
    }
    return slot;
}

void LogView::Prepare(Shown& slot, int row) {
    slot.text.setTextFormat(Qt::PlainText);  // a device's "<b>" is text
    QTextOption oneLine;
    oneLine.setWrapMode(QTextOption::NoWrap);
    slot.text.setTextOption(oneLine);
    slot.text.setText(ShownText(LineBytes(row)));
    slot.text.prepare(QTransform(), font());
    slot.prepared = true;
}

std::size_t LogView::AddLine(std::string_view line, std::string_view note, bool continuation) {
    // A view at its end follows the new line, as log views do; one the
    // operator has scrolled up stays where it is. The selection is not touched.
    if (!scrollBarsDue_) follow_ = TopRow() + RowsInView() >= Count();
    const std::size_t dropped = lines_.Append(line, note, continuation);
    if (dropped > 0) Dropped(dropped);
    NoteWidth(line);
    // The scroll bars follow later: a handler may append several lines, and
    // setting them costs more than the line.
    if (!scrollBarsDue_) {
        scrollBarsDue_ = true;
        QueueFlush();
    }
    // A view that follows its lines in a paced window scrolls to them just
    // before the pass: the line is drawn where the scroll puts it, once.
    if (follow_ && Pacer()) {
        if (unplaced_ == kNone) unplaced_ = LineNumber(Count() - 1);
    } else {
        UpdateRow(Count() - 1);
    }
    if (FramePacer* pacer = Pacer()) pacer->LineCame();
    emit LineAdded();
    return dropped;
}

void LogView::Dropped(std::size_t lines) {
    // The view keeps showing the lines it showed, where they still are.
    const int n = static_cast<int>(lines);
    interfaces_.ForgetBelow(lines_.First());
    const std::uint64_t shownFirst = lines_.First() - lines + static_cast<std::uint64_t>(TopRow());
    const int top = std::max(0, TopRow() - n);
    if (current_ >= 0) current_ = current_ >= n ? current_ - n : -1;
    // Only the rows' numbering moves: the scroll bar follows it without
    // moving the picture, which is drawn again only when other lines are
    // shown than before.
    const BarsHeld held(this);
    renumbering_ = true;
    UpdateScrollBars();
    verticalScrollBar()->setValue(top);
    renumbering_ = false;
    if (Count() == 0 || LineNumber(TopRow()) != shownFirst) viewport()->update();
}

void LogView::Clear() {
    const bool hadCurrent = current_ >= 0;
    lines_.Clear();
    interfaces_.ForgetBelow(UINT64_MAX);
    current_ = -1;
    unplaced_ = kNone;
    contentWidth_ = 0;
    longestMeasured_ = 0;
    const BarsHeld held(this);
    UpdateScrollBars();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
    viewport()->update();
    if (hadCurrent) emit CurrentRowChanged(-1);
}

void LogView::SetCurrentRow(int row) {
    if (row < -1 || row >= Count()) row = -1;
    if (row != current_) {
        const int old = current_;
        current_ = row;
        UpdateRow(old);
        UpdateRow(row);
        // Told once a frame, as the scrolling is: a writer that selects
        // every reply it adds would otherwise raise events with every reply.
        if (row >= 0 && hasFocus() && LineInterfaces::Listening()) {
            announceDue_ = true;
            QueueFlush();
        }
        emit CurrentRowChanged(row);
    }
    if (row >= 0) ScrollToCurrent();
}

void LogView::ScrollToCurrent() {
    // Nothing to do for a line wholly in view while the view stays put.
    if (!scrollBarsDue_ && !follow_ && current_ >= TopRow() && current_ < TopRow() + RowsInView()) return;
    // A paced window scrolls to the current line when it next draws: a
    // writer that selects every line it adds scrolls once a frame.
    if (Pacer()) {
        scrollToCurrentDue_ = true;
        QueueFlush();
        return;
    }
    ScrollNow(current_);
}

void LogView::ScrollNow(int row) {
    scrollToCurrentDue_ = false;
    FlushScrollBars();
    QScrollBar* v = verticalScrollBar();
    const int rows = RowsInView();
    if (row < v->value()) v->setValue(row);
    else if (row >= v->value() + rows) v->setValue(row - rows + 1);
}

void LogView::scrollContentsBy(int dx, int dy) {
    if (renumbering_) return;
    // What stays in view is moved on the screen as it is; only the lines
    // that come into view are drawn.
    const int pixels = dy * lineHeight_;
    if (std::abs(pixels) >= viewport()->height() || std::abs(dx) >= viewport()->width()) {
        viewport()->update();
        return;
    }
    // Below the rows wholly in view, the part of a row that shows: where it
    // showed no line before a scroll to newer lines, it shows none after it
    // or a line still to be placed, so only the whole rows are moved and the
    // part stays as it is. (The view is scrolled already: its old top is dy
    // rows further down.)
    const int whole = RowsInView() * lineHeight_;
    const int partBefore = TopRow() + dy + RowsInView();
    if (dx == 0 && dy < 0 && whole < viewport()->height() && Pacer() && (partBefore >= Count() || Unplaced(partBefore)))
        viewport()->scroll(0, pixels, QRect(0, 0, viewport()->width(), whole));
    else viewport()->scroll(dx, pixels);
}

void LogView::resizeEvent(QResizeEvent* event) {
    // A view at its end stays there: when the sideways scroll bar comes in
    // under the lines, the newest one is not left behind it.
    QScrollBar* v = verticalScrollBar();
    const bool atEnd = v->value() >= v->maximum();
    const BarsHeld held(this);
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
    viewport()->update();
}

void LogView::focusOutEvent(QFocusEvent* event) {
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}

void LogView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    FillBackground(painter, *viewport(), event->region());
    const QRect area = event->rect();
    const int first = TopRow() + std::max(0, area.top()) / lineHeight_;
    const int last = std::min(Count() - 1, TopRow() + area.bottom() / lineHeight_);
    const QPalette::ColorGroup group = !isEnabled() ? QPalette::Disabled
                                       : hasFocus() ? QPalette::Active
                                                    : QPalette::Inactive;
    painter.setFont(font());
    for (int row = first; row <= last && !Unplaced(row); ++row) {
        const QRect rect = RowRect(row);
        const bool selected = row == current_;
        if (selected) painter.fillRect(rect, palette().brush(group, QPalette::Highlight));
        painter.setPen(palette().color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        // Where the painter's drawText(rect, AlignLeft | AlignVCenter |
        // TextSingleLine) puts the text, and cut at the rectangle's edges as
        // it is only where the text does not fit.
        const QRect textRect = rect.adjusted(kTextMargin, 0, -kTextMargin, 0);
        Shown& shown = ShownLine(row);
        if (shown.pieced && shown.advance <= textRect.width() && shaper_.Height() <= textRect.height()) {
            // It fits: drawn uncut, as the laid-out text would be.
            painter.drawGlyphRun(
                QPointF(textRect.left(), textRect.top() + (textRect.height() - shaper_.Height()) / 2.0), shown.glyphs);
        } else {
            if (!shown.prepared) Prepare(shown, row);
            const QStaticText& text = shown.text;
            const QSizeF size = text.size();
            const bool cut = size.width() > textRect.width() || size.height() > textRect.height();
            if (cut) {
                painter.save();
                painter.setClipRect(textRect, Qt::IntersectClip);
            }
            painter.drawStaticText(QPointF(textRect.left(), textRect.top() + (textRect.height() - size.height()) / 2.0),
                                   text);
            if (cut) painter.restore();
        }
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
    // Shift+F10 asks for the context menu as the Menu key does.
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        const QPoint at = current_ >= 0 ? RowRect(current_).bottomLeft() : viewport()->rect().center();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, viewport()->mapToGlobal(at), event->modifiers());
        contextMenuEvent(&menu);
        event->setAccepted(menu.isAccepted());
        if (menu.isAccepted()) return;
    }
    int row = current_;
    const int page = std::max(1, RowsInView() - 1);
    switch (event->key()) {
        case Qt::Key_Up: row = row < 0 ? Count() - 1 : row - 1; break;
        case Qt::Key_Down: row = row < 0 ? 0 : row + 1; break;
        case Qt::Key_PageUp: row = std::max(0, (row < 0 ? TopRow() : row) - page); break;
        case Qt::Key_PageDown: row = (row < 0 ? TopRow() : row) + page; break;
        case Qt::Key_Home: row = 0; break;
        case Qt::Key_End: row = Count() - 1; break;
        default: QAbstractScrollArea::keyPressEvent(event); return;
    }
    if (Count() > 0) SetCurrentRow(std::clamp(row, 0, Count() - 1));
    event->accept();
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int row = RowAt(event->position().toPoint().y());
        if (row >= 0) SetCurrentRow(row);
    }
    event->accept();
}

}  // namespace tolvane::qt
