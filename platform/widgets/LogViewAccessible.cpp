// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/LogViewAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include "platform/widgets/LogView.h"

namespace tolvane::qt {
namespace {

// The accessibility bus carries a text only up to its first NUL: a NUL is
// passed on as the list shows it, so that the rest of the text comes too.
QString Whole(QString text) {
    return text.replace(QChar(0), QLatin1String("<x00>"));
}

// One line of a log view, as assistive technology sees it. It follows its
// line by number, so that it stays on its line as older lines go.
class LineAccessible : public QAccessibleInterface {
public:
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
        if (t == QAccessible::Name) return Whole(view_->Line(row));
        if (t == QAccessible::Description) return Whole(view_->NoteText(row));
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
        if (row < top || row >= top + view_->RowsInView() || !view_->isVisible()) {
            s.offscreen = true;
            s.invisible = true;
        }
        return s;
    }

    int Row() const {
        if (!view_ || view_->Count() == 0) return -1;
        const std::uint64_t first = view_->LineNumber(0);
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
        if (!child || child->role() != QAccessible::ListItem || child->parent() != this) return -1;
        return static_cast<const LineAccessible*>(child)->Row();
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint p = View()->viewport()->mapFromGlobal(QPoint(x, y));
        if (!View()->viewport()->rect().contains(p)) return nullptr;
        const int row = View()->RowAt(p.y());
        return row >= 0 ? View()->LineInterface(row) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        const int row = View()->CurrentRow();
        return row >= 0 && View()->hasFocus() ? View()->LineInterface(row) : nullptr;
    }
};

// Whether a bridge to assistive technology is on: the toolkit tells its
// observers when one comes or goes, and asks the platform otherwise.
class ListenerWatch : public QAccessible::ActivationObserver {
public:
    ListenerWatch() { QAccessible::installActivationObserver(this); }
    void accessibilityActiveChanged(bool active) override { active_ = active; }
    bool active_ = false;
};

ListenerWatch& Watch() {
    static ListenerWatch* watch = new ListenerWatch;  // for the program's life: the toolkit keeps a pointer to it
    return *watch;
}

QAccessibleInterface* LogViewFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tolvane::qt::LogView") && object->isWidgetType())
        return new LogViewAccessible(static_cast<LogView*>(object));
    return nullptr;
}

}  // namespace

QAccessibleInterface* LineInterfaces::Of(int row) {
    if (row < 0 || row >= view_->Count()) return nullptr;
    const std::uint64_t number = view_->LineNumber(row);
    if (const auto it = ids_.constFind(number); it != ids_.constEnd())
        return QAccessible::accessibleInterface(it.value());
    // Bounded however many lines assistive technology walks through: the
    // items of lines it has moved on from are made again when asked for.
    if (ids_.size() >= kKept) Trim();
    auto* item = new LineAccessible(view_, number);
    ids_.insert(number, QAccessible::registerAccessibleInterface(item));
    return item;
}

void LineInterfaces::ForgetBelow(std::uint64_t number) {
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (it.key() < number) {
            QAccessible::deleteAccessibleInterface(it.value());
            it = ids_.erase(it);
        } else {
            ++it;
        }
    }
}

void LineInterfaces::Trim() {
    // What the operator sees and where the list's focus is stay the same
    // items; assistive technology holding one of them never finds it gone.
    const int top = view_->TopRow();
    const std::uint64_t shownFrom = view_->LineNumber(top);
    const std::uint64_t shownTo = view_->LineNumber(top + view_->RowsInView());  // a part-shown last line too
    const int current = view_->CurrentRow();
    const std::uint64_t currentNumber = current >= 0 ? view_->LineNumber(current) : UINT64_MAX;
    for (auto it = ids_.begin(); it != ids_.end();) {
        if ((it.key() >= shownFrom && it.key() <= shownTo) || it.key() == currentNumber) {
            ++it;
        } else {
            QAccessible::deleteAccessibleInterface(it.value());
            it = ids_.erase(it);
        }
    }
}

bool LineInterfaces::Listening() {
    return Watch().active_ || QAccessible::isActive();
}

void LineInterfaces::Selected(int row) {
    // Assistive technology hears of the selected line where the operator
    // is: in the list that has the focus. The others it reads when asked,
    // without an event for every line a writer selects.
    if (row < 0 || !view_->hasFocus() || !Listening()) return;
    if (QAccessibleInterface* item = Of(row)) {
        QAccessibleEvent selection(item, QAccessible::Selection);
        QAccessible::updateAccessibility(&selection);
        QAccessibleEvent focus(item, QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

void InstallLogViewAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(LogViewFactory);
        Watch();
        return true;
    }();
    (void)installed;
}

}  // namespace tolvane::qt
