// SPDX-License-Identifier: Apache-2.0
#include "platform/widgets/FramePacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tolvane::qt {

FramePacer::FramePacer(QWidget* window) : QObject(window), window_(window) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // A pass that falls due in the middle of a run of cycles, away from
        // the last cycle's end, waits for the next one's (its list's line),
        // for a frame at most: so it does not fall on the next send.
        if (!gathering_ && !holding_ && sinceLine_.isValid() && sinceLine_.elapsed() > kGatherMs &&
            sinceLine_.elapsed() <= FrameMs()) {
            holding_ = true;
            timer_.start(FrameMs());
            return;
        }
        gathering_ = false;
        holding_ = false;
        if (!window_) return;
        // The toolkit asks for one drawing pass at a time: the request held
        // back is the only one outstanding, so passing it on draws it all.
        sincePass_.start();
        std::vector<Work> due;
        due.swap(beforePass_);
        for (Work& w : due)
            if (w.owner) w.work();
        releasing_ = true;
        QEvent request(QEvent::UpdateRequest);
        QCoreApplication::sendEvent(window_, &request);
        releasing_ = false;
        // The pass drew all there was to draw: a request the work posted
        // meanwhile asks for nothing more.
        QCoreApplication::removePostedEvents(window_, QEvent::UpdateRequest);
        // Work asked for by the work itself comes with the next pass.
        if (!beforePass_.empty()) Ask();
    });
    window->installEventFilter(this);
}

FramePacer* FramePacer::Of(const QWidget* widget) {
    const QWidget* window = widget ? widget->window() : nullptr;
    return window ? window->findChild<FramePacer*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void FramePacer::BeforePass(QObject* owner, std::function<void()> work) {
    beforePass_.push_back({owner, std::move(work)});
    if (releasing_) return;  // the pass at work asks for the next one
    if (timer_.isActive()) {
        // A later change of the same cycle: nothing more is to wait for.
        if (gathering_) timer_.start(0);
        return;
    }
    // The pass is asked for without drawing anything for it: only what the
    // work changes is drawn.
    Ask();
}

void FramePacer::LineCame() {
    sinceLine_.start();
    if (holding_ && timer_.isActive() && !releasing_) timer_.start(0);
}

int FramePacer::FrameMs() const {
    const QScreen* screen = window_ ? window_->screen() : nullptr;
    const double hz = screen ? screen->refreshRate() : 60.0;
    return static_cast<int>(std::floor(1000.0 / std::clamp(hz > 0 ? hz : 60.0, 24.0, 240.0)));
}

bool FramePacer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::UpdateRequest || releasing_) return false;
    Ask();
    return true;
}

void FramePacer::Ask() {
    // A change a frame or more after the last pass is drawn a moment later,
    // once the cycle that made it is done; one sooner waits for a later
    // change that is, or for the end of the frame after, whichever is first.
    // So the passes keep to the cycles' quiet moments instead of falling
    // wherever a frame ends, where they would hold back the next tick.
    const qint64 since = sincePass_.isValid() ? sincePass_.elapsed() : std::numeric_limits<qint64>::max();
    const int frame = FrameMs();
    const int wait = since >= frame ? kGatherMs : static_cast<int>(2 * frame - since);
    if (!timer_.isActive() || timer_.remainingTime() > wait) {
        timer_.start(wait);
        gathering_ = wait == kGatherMs;
    }
}

}  // namespace tolvane::qt
