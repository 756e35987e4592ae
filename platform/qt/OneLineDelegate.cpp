#include "platform/qt/OneLineDelegate.h"

namespace tolvane::qt {

void OneLineDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    QString shown;
    shown.reserve(option->text.size() + 8);
    for (const QChar c : option->text) {
        if (c == QLatin1Char('\r')) {
            shown += QLatin1String("<CR>");
        } else if (c == QLatin1Char('\n') || c == QChar::LineSeparator) {  // the base class turns LF into the latter
            shown += QLatin1String("<LF>");
        } else {
            shown += c;
        }
    }
    option->text = shown;
}

}  // namespace tolvane::qt
