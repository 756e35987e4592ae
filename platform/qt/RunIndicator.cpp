/*
 * The setters store a colour and schedule a repaint, which draws from the stored colours; mouse
 * events pass through the widget.
 */
#include "platform/qt/RunIndicator.h"

#include <QPaintEvent>
#include <QPainter>

namespace tolvane::qt {

RunIndicator::RunIndicator(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void RunIndicator::setFillColor(const QColor& colour) {
    if (colour == fill_) return;
    fill_ = colour;
    update();
}

void RunIndicator::setBorderColor(const QColor& colour) {
    border_ = colour;
    update();
}

void RunIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border_, 1));
    p.setBrush(fill_);
    // The pixel taken off leaves room for half the pen's width at each edge: at 20 by 12, side is
    // 11, top 0.5, and the border spans 0 to 12.
    const int side = qMin(width(), height()) - 1;
    p.drawEllipse(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
}

}  // namespace tolvane::qt
