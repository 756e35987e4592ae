// SPDX-License-Identifier: Apache-2.0
#include "platform/qt/Dispatch.h"

#include <cstdio>

namespace tolvane::qt {
namespace {

ErrorReporter& Reporter() {
    // Made on first use, so it is ready even for a call during another file's static
    // initialisation.
    static ErrorReporter reporter = PrintError;
    return reporter;
}

}  // namespace

ErrorReporter SetErrorReporter(ErrorReporter reporter) {
    // Moved out before it is overwritten, so the caller can set it again later.
    ErrorReporter previous = std::move(Reporter());
    Reporter() = std::move(reporter);
    return previous;
}

void PrintError(const std::string& handler, const std::string& description) {
    std::fprintf(stderr, "tolvane: %s (run-time error in %s)\n", description.c_str(), handler.c_str());
    std::fflush(stderr);
}

void ReportError(const std::string& handler, const std::string& description) {
    // With an empty reporter set, the error is dropped.
    if (Reporter()) Reporter()(handler, description);
}

}  // namespace tolvane::qt
