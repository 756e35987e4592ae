#pragma once
#include <QStyledItemDelegate>

namespace tolvane::qt {

// Draws each list line on one line: a carriage return or line feed in it
// (devices end their replies with CR LF) shows as <CR> or <LF> instead of
// breaking the line. The line's text itself is left as it is.
class OneLineDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace tolvane::qt
