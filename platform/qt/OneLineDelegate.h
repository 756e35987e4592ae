#pragma once
#include <QStyledItemDelegate>

namespace tolvane::qt {

// Draws each list line on one line: a carriage return or line feed in it
// (devices end their replies with CR LF) shows as <CR> or <LF> instead of
// breaking the line, and a line longer than a screen shows its start and its
// length, so that a device flooding the link cannot stall the window with
// drawing. The line's text itself is left as it is.
class OneLineDelegate : public QStyledItemDelegate {
public:
    static constexpr qsizetype kMaxShownChars = 400;
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace tolvane::qt
