// SPDX-License-Identifier: Apache-2.0
#include "base/RuntimeError.h"

#include <utility>

namespace tolvane {

// Keeps the description and the first handler name noted, so outer handlers cannot replace it.
RuntimeError::RuntimeError(std::string description) : description_(std::move(description)) {}

void RuntimeError::NoteHandler(const std::string& handler) {
    if (handler_.empty()) handler_ = handler;
}

}  // namespace tolvane
