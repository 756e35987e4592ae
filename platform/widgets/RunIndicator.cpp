// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/RunIndicator.h"

#include <QAccessibleWidget>
#include <QHelpEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QToolTip>

#include "platform/widgets/OwnBackground.h"

namespace tolvane::qt {
namespace {

// A picture to assistive technology: the toolkit's own "indicator" role is
// an unknown object on the desktop's accessibility bus.
class RunIndicatorAccessible : public QAccessibleWidget {
public:
    explicit RunIndicatorAccessible(RunIndicator* shape) : QAccessibleWidget(shape, QAccessible::Graphic) {}
    QString text(QAccessible::Text t) const override {
        // Details() is asked again whenever the description is read, so the text is that of the
        // moment; the name and the other texts stay with the base class.
        if (t == QAccessible::Description) return static_cast<RunIndicator*>(widget())->Details();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* RunIndicatorFactory(const QString& className, QObject* object) {
    // The string has to equal the meta-object's class name, namespace included: after a rename it
    // would no longer match, and the Graphic role would be lost without an error. A null answer
    // leaves the object to other factories.
    if (className == QLatin1String("tolvane::qt::RunIndicator") && object->isWidgetType())
        return new RunIndicatorAccessible(static_cast<RunIndicator*>(object));
    return nullptr;
}

}  // namespace

RunIndicator::RunIndicator(QWidget* parent) : QWidget(parent) {
    // A static local is initialised once, so the first indicator installs the factory and later
    // ones add no second copy of it.
    static const bool installed = [] {
        QAccessible::installFactory(RunIndicatorFactory);
        return true;
    }();
    (void)installed;
}

QString RunIndicator::Details() const {
    return details_ ? details_() : accessibleDescription();
}

void RunIndicator::setFillColor(const QColor& colour) {
    if (colour == fill_) return;
    fill_ = colour;
    update();
}

void RunIndicator::setBorderColor(const QColor& colour) {
    border_ = colour;
    update();
}

bool RunIndicator::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), Details(), this);
        return true;
    }
    return QWidget::event(event);
}

void RunIndicator::Draw(QPainter& p) const {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(border_, 1));
    p.setBrush(fill_);
    // One less than the shorter side leaves half a unit for the pen of width 1. At 20 by 16 the
    // side is 15 and the circle's rectangle starts at (2.5, 0.5), so the outline runs from 0 to 16
    // in height.
    const int side = qMin(width(), height()) - 1;
    p.drawEllipse(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side));
}

void RunIndicator::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    const QBrush& behind = palette().brush(backgroundRole());
    const bool filled = autoFillBackground() || OwnsBackground(*this);
    if (!filled || behind.style() != Qt::SolidPattern || !behind.isOpaque()) {
        FillBackground(p, *this, event->region());
        Draw(p);
        return;
    }
    // On a background of one colour the indicator shows one of two pictures,
    // lit and dark, turn about with every request: each is drawn once, onto
    // that colour, and then copied as it is.
    const qreal ratio = devicePixelRatioF();
    // What the kept picture depends on. A new setting that changes the drawing has to join Look,
    // or an old picture would be shown.
    const Look look{fill_.rgba(), border_.rgba(), behind.color().rgba(), size(), ratio};
    Kept* kept = nullptr;
    for (Kept& k : kept_)
        if (k.look == look) kept = &k;
    if (!kept) {
        // The two slots are overwritten in turn: a third look replaces the one stored first.
        Kept& k = kept_[nextKept_];
        nextKept_ = (nextKept_ + 1) % kept_.size();
        k.look = look;
        // Sized in device pixels: 16 by 16 at a ratio of 1.5 gives 24 by 24. The ratio is set
        // before painting, so that Draw keeps to the widget's own units.
        k.picture = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_RGB32);
        k.picture.setDevicePixelRatio(ratio);
        k.picture.fill(behind.color());
        QPainter onto(&k.picture);
        Draw(onto);
        kept = &k;
    }
    p.drawImage(QPointF(0, 0), kept->picture);
}

}  // namespace tolvane::qt
