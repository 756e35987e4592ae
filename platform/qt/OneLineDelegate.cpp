/*
 * Every paint first builds the line's display text, because that text is part of the key under
 * which its picture is kept. A hit only copies pixels; a miss has the base class draw into a new
 * picture, which is shown and then cached.
 */
#include "platform/qt/OneLineDelegate.h"

#include <QPainter>
#include <algorithm>
#include <memory>

namespace tolvane::qt {

void OneLineDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    const QString& text = option->text;
    // The limit counts characters before replacement, so 400 line feeds still show as 1600
    // characters.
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

OneLineDelegate::OneLineDelegate(QObject* parent, bool keepPictures)
    : QStyledItemDelegate(parent), keepPictures_(keepPictures), pictures_(kKeptBytes) {}

void OneLineDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // A picture stands in only where the line lies on the list's own plain
    // background, as it does in these lists.
    const QBrush base = opt.palette.brush(QPalette::Base);
    if (!keepPictures_ || opt.rect.isEmpty() || base.style() != Qt::SolidPattern ||
        opt.backgroundBrush.style() != Qt::NoBrush || (opt.features & QStyleOptionViewItem::Alternate)) {
        // Takes the untouched option, since the base class calls initStyleOption itself.
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const qreal ratio = painter->device()->devicePixelRatioF();
    // The text is appended after the last arg(), so a %1 inside it is not taken for a placeholder.
    const QString key = QStringLiteral("%1/%2x%3/%4/%5/%6/%7/")
                            .arg(int(opt.state))
                            .arg(opt.rect.width())
                            .arg(opt.rect.height())
                            .arg(ratio)
                            .arg(opt.palette.cacheKey())
                            .arg(opt.font.key())
                            .arg(int(opt.displayAlignment)) +
                        opt.text;
    if (const QPixmap* kept = pictures_.object(key)) {
        painter->drawPixmap(opt.rect.topLeft(), *kept);
        return;
    }
    // Sized in device pixels: a 200x20 line at ratio 1.5 needs 300x30.
    auto picture = std::make_unique<QPixmap>(opt.rect.size() * ratio);
    picture->setDevicePixelRatio(ratio);
    picture->fill(base.color());
    {
        // The block ends this painter before the picture is drawn from.
        QPainter p(picture.get());
        QStyleOptionViewItem at = option;
        at.rect.moveTopLeft(QPoint(0, 0));
        QStyledItemDelegate::paint(&p, at, index);
    }
    // Drawn before insert(), which takes ownership and may delete the picture at once if it
    // exceeds the whole budget.
    painter->drawPixmap(opt.rect.topLeft(), *picture);
    // At 32 bits a pixel, 300x30 costs 36000 bytes, so 29 such pictures fit.
    const int bytes = picture->width() * picture->height() * std::max(1, picture->depth() / 8);
    pictures_.insert(key, picture.release(), bytes);
}

}  // namespace tolvane::qt
