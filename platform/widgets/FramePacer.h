// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace tolvane::qt {

// Draws a window's changes at most once per frame of the screen, and a
// moment after the first of them rather than at once: what one
// request/reply cycle changes (the run indicator at the send, the reply's
// line a fraction of a millisecond later) is drawn in one pass instead of
// two, and however fast replies come, the window draws no more often than
// the screen shows it. Only the picture waits: a line is in its list, and
// there for assistive technology, the moment it is added.
//
// A cycle's last change is its reply's line, which its list brings up to
// date before the pass (BeforePass): when that comes while the pass waits
// out its moment after the first change, the pass is drawn as soon as the
// work queued is done, in the same wake-up of the thread, instead of in one
// of its own a moment later. A pass held back to the frame after falls due
// wherever in a cycle that frame ends; while cycles come more often than
// frames, one that falls due away from a cycle's end waits, for a frame at
// most, for the next cycle's line, so that it is not drawn across the next
// request's send.
class FramePacer : public QObject {
    Q_OBJECT

public:
    // How long after the first change the pass comes, at the soonest.
    static constexpr int kGatherMs = 2;

    explicit FramePacer(QWidget* window);
    // The shortest time between two passes, in ms: a frame of the window's screen.
    int FrameMs() const;

    // The pacer of a widget's window; null where the window has none.
    static FramePacer* Of(const QWidget* widget);
    // Work to do once, just before the next pass draws: what the pass needs
    // brought up to date. The pass is asked for here.
    void BeforePass(QObject* owner, std::function<void()> work);
    // A list's line came: the end of a cycle, a quiet moment to draw in.
    void LineCame();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A pass is due: the timer is set for it.
    void Ask();

    QPointer<QWidget> window_;
    QTimer timer_;
    QElapsedTimer sincePass_;  // since the last pass began; invalid before the first
    bool releasing_ = false;
    bool gathering_ = false;   // the pass waits out its moment after a first change
    bool holding_ = false;     // the pass, due, waits for the next cycle's end
    QElapsedTimer sinceLine_;  // since a list's line last came
    struct Work {
        QPointer<QObject> owner;
        std::function<void()> work;
    };
    std::vector<Work> beforePass_;
};

}  // namespace tolvane::qt
