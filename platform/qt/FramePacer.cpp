#include "platform/qt/FramePacer.h"

#include <QCoreApplication>
#include <QEvent>

namespace tolvane::qt {

FramePacer::FramePacer(QWidget* window) : QObject(window), window_(window) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(kDelayMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (!window_) return;
        // The toolkit asks for one drawing pass at a time: the request held
        // back is the only one outstanding, so passing it on draws it all.
        releasing_ = true;
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(window_, &request);
        releasing_ = false;
    });
    window->installEventFilter(this);
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::UpdateRequest || releasing_) return false;
    if (!timer_.isActive()) timer_.start();
    return true;
}

}  // namespace tolvane::qt
