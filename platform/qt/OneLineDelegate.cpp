#include "platform/qt/OneLineDelegate.h"

namespace tolvane::qt {

void OneLineDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    const QString& text = option->text;
    const qsizetype shownChars = std::min<qsizetype>(text.size(), kMaxShownChars);
    QString shown;
    shown.reserve(shownChars + 16);
    for (qsizetype i = 0; i < shownChars; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r')) {
            shown += QLatin1String("<CR>");
        } else if (c == QLatin1Char('\n') || c == QChar::LineSeparator) {  // the base class turns LF into the latter
            shown += QLatin1String("<LF>");
        } else {
            shown += c;
        }
    }
    if (shownChars < text.size()) shown += QStringLiteral("… (%1 characters)").arg(text.size());
    option->text = shown;
}

}  // namespace tolvane::qt
