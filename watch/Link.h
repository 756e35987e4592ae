// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <memory>
#include <string>

#include "base/RuntimeError.h"
#include "core/ApplyOptions.h"
#include "core/frmTolvane.h"

namespace tolvane::qt {
class QtTcpClient;
}

// One link of the probe: the window's logic bound to controls without a
// window, with timers, a TCP client, a clock and pending-event processing of
// its own. Everything the link does is the logic's; the link only loads it,
// types its options in and ticks Connect, as the window's operator does.
namespace tolvane::watch {

class Link {
public:
    // Loads the window (its Load event) and applies the options through its
    // fields and handlers. A run-time error of a handler goes to the caller.
    Link(std::string name, LinkOptions options);
    // Stops the link if it runs.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& Name() const { return name_; }
    const LinkOptions& Options() const { return options_; }

    // Ticks Connect, as the operator's click would; a run-time error goes to
    // the caller.
    void Start();
    // Unticks Connect (closing the connection and stopping every timer) and
    // unloads the window. Does nothing once stopped.
    void Stop();
    bool Running() const { return running_; }

    frmTolvane& Logic();
    frmTolvaneControls& Controls();
    qt::QtTcpClient& Client();

private:
    struct Parts;
    std::string name_;
    LinkOptions options_;
    std::unique_ptr<Parts> p_;
    bool running_ = false;
    bool stopped_ = false;
};

// The name of the link whose handler runs at this moment (the innermost one,
// when one runs inside another's pending-event processing); empty when none.
const std::string& CurrentLinkName();

// The most links' handlers that have run inside one another since the
// program started: 1 once any handler has run, as a link's pending-event
// processing runs no other link's handler.
int DeepestHandlerNesting();

// From now on no link's handler runs (its timers' ticks and its client's
// events are let go): the probe is about to stop every link, and what is
// still due in this pass of the event loop must not hold the stop back.
// Safe to call from any thread.
void EndHandlers();

// Reports an error that left a link's handler on stderr, naming the link:
// the probe's reporter for the toolkit's dispatcher.
void ReportLinkError(const std::string& handler, const std::string& description);

}  // namespace tolvane::watch
