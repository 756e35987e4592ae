// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/OwnBackground.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QWidget>

namespace tolvane::qt {

// Lets a widget paint its background within its own paint pass. The choice lives only in the
// widget's own attributes: SetOwnBackground writes them, and FillBackground reads them through
// OwnsBackground, drawing nothing for an unmarked widget. Call FillBackground before drawing the
// contents, or it covers them.
void SetOwnBackground(QWidget& widget, bool filled) {
    // The toolkit's own fill is off; what it would fill, the widget fills.
    widget.setAutoFillBackground(false);
    widget.setAttribute(Qt::WA_OpaquePaintEvent, filled);
    widget.update();
}

bool OwnsBackground(const QWidget& widget) {
    return widget.testAttribute(Qt::WA_OpaquePaintEvent) && !widget.autoFillBackground();
}

void FillBackground(QPainter& painter, const QWidget& widget, const QRegion& region) {
    if (!OwnsBackground(widget)) return;
    const QBrush brush = widget.palette().brush(widget.backgroundRole());
    if (brush.style() == Qt::TexturePattern) {
        const QRect box = region.boundingRect();
        painter.save();
        painter.setClipRegion(region);
        // The offset ties the tiles to the widget's origin, so partial repaints join up: with a
        // 64-pixel tile, a box starting at x = 70 begins 6 pixels into it.
        painter.drawTiledPixmap(box, brush.texture(), box.topLeft());
        painter.restore();
    } else if (brush.gradient() && (brush.gradient()->coordinateMode() == QGradient::ObjectMode ||
                                    brush.gradient()->coordinateMode() == QGradient::ObjectBoundingMode)) {
        painter.save();
        painter.setClipRegion(region);
        // An object-mode gradient stretches over the shape filled, so the whole device is filled
        // and the clip limits it; filling each rectangle would restart the gradient there.
        painter.fillRect(0, 0, painter.device()->width(), painter.device()->height(), brush);
        painter.restore();
    } else {
        for (const QRect& rect : region) painter.fillRect(rect, brush);
    }
    if (widget.testAttribute(Qt::WA_StyledBackground)) {
        painter.save();
        painter.setClipRegion(region);
        QStyleOption option;
        option.initFrom(&widget);
        widget.style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, &widget);
        painter.restore();
    }
}

}  // namespace tolvane::qt
