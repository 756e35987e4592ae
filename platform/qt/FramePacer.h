#pragma once
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace tolvane::qt {

// Draws a window's changes a moment after the first of them rather than at
// once, so that what one request/reply cycle changes (the run indicator at
// the send, the reply's line a fraction of a millisecond later) is drawn in
// one pass instead of two, and a fast cycle draws a few times per frame of
// the screen instead of twice per cycle. The moment is far below what the
// eye sees, and short enough that the drawing is over long before the next
// send tick of even a 10 ms interval.
class FramePacer : public QObject {
public:
    static constexpr int kDelayMs = 2;
    explicit FramePacer(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    QTimer timer_;
    bool releasing_ = false;
};

}  // namespace tolvane::qt
