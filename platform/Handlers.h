// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <exception>
#include <string>
#include <utility>

#include "base/RuntimeError.h"
#include "platform/Controls.h"

// Running the logic's handlers, for every platform.
namespace tolvane {

// Runs a handler inside another: a run-time error leaves it carrying the
// handler's name and goes on to the caller.
template <class... Args, class... Passed>
void RunNested(const Event<Args...>& handler, Passed&&... args) {
    if (!handler) return;
    try {
        handler.fn(std::forward<Passed>(args)...);
    } catch (RuntimeError& e) {
        e.NoteHandler(handler.name);
        throw;
    }
}

// Runs a handler where its event is dispatched: an error that leaves it goes
// to report(handler name, description) and no further.
template <class Report, class... Args, class... Passed>
void RunDispatched(const Event<Args...>& handler, Report&& report, Passed&&... args) {
    if (!handler) return;
    try {
        handler.fn(std::forward<Passed>(args)...);
    } catch (RuntimeError& e) {
        e.NoteHandler(handler.name);
        report(e.Handler(), e.Description());
    } catch (const std::exception& e) { report(handler.name, std::string(e.what())); }
}

}  // namespace tolvane
