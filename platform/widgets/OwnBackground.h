// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QRegion>

class QPainter;
class QWidget;

namespace tolvane::qt {

// A widget that fills its own background, with the painter that draws the
// rest of it, instead of the toolkit filling it first with a painter of its
// own: one painter a drawing pass instead of two. The widget is marked as
// painting every pixel of what it is asked to draw (Qt::WA_OpaquePaintEvent)
// while its background is filled (autoFillBackground), and FillBackground
// fills the region asked for exactly as the toolkit would: the widget's
// background brush over each of its rectangles, a tiled picture or a
// gradient of the widget's box clipped to it, and the style's own
// background where the widget has one. A widget owns its background while it
// is so marked and the toolkit does not fill it.
void SetOwnBackground(QWidget& widget, bool filled);
bool OwnsBackground(const QWidget& widget);
void FillBackground(QPainter& painter, const QWidget& widget, const QRegion& region);

}  // namespace tolvane::qt
