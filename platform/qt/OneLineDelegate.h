#pragma once
#include <QCache>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace tolvane::qt {

// Draws each list line on one line: a carriage return or line feed in it
// (devices end their replies with CR LF) shows as <CR> or <LF> instead of
// breaking the line, and a line longer than a screen shows its start and its
// length, so that a device flooding the link cannot stall the window with
// drawing. The line's text itself is left as it is.
//
// A list draws its visible lines again after every line added to it, and
// laying out a line's text is most of what drawing it costs. So each line is
// drawn once, by the style, into a picture kept for as long as the line
// looks the same (text, size, state, colours, font); later draws copy it.
class OneLineDelegate : public QStyledItemDelegate {
public:
    static constexpr qsizetype kMaxShownChars = 400;
    // Memory the kept pictures may use, per list: the visible lines of a
    // list, each as it looks selected and not.
    static constexpr int kKeptBytes = 1 << 20;

    explicit OneLineDelegate(QObject* parent = nullptr, bool keepPictures = true);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    bool keepPictures_;
    mutable QCache<QString, QPixmap> pictures_;
};

}  // namespace tolvane::qt
