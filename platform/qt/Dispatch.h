// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <functional>
#include <string>
#include <utility>

#include "platform/Handlers.h"

class QWidget;

// Where the Qt platform runs the logic's handlers. An error that leaves a
// handler is caught here and reported, and the event loop goes on: on
// stderr, and in the window in one non-blocking message.
namespace tolvane::qt {

using ErrorReporter = std::function<void(const std::string& handler, const std::string& description)>;

// Replaces the reporter (tests record errors this way); returns the previous one.
ErrorReporter SetErrorReporter(ErrorReporter reporter);
void ReportError(const std::string& handler, const std::string& description);

// Writes the error to stderr: the reporter unless another is set.
void PrintError(const std::string& handler, const std::string& description);

// The window's reporter (ErrorMessage.cpp, with the widgets): stderr and a
// message window that repeats update.
void ShowErrorMessage(const std::string& handler, const std::string& description);

// The window the message belongs to: it stands over that window, and closing
// that window ends the program whether or not a message is shown.
void SetMessageOwner(QWidget* owner);

template <class... Args, class... Passed>
void Dispatch(const Event<Args...>& handler, Passed&&... args) {
    RunDispatched(handler, ReportError, std::forward<Passed>(args)...);
}

}  // namespace tolvane::qt
