// SPDX-License-Identifier: Apache-2.0
#pragma once
#include "ui/Options.h"

namespace tolvane::qt {

class MainWindow;
class RememberedSettings;

// Starts a loaded window as the program does, before it is shown: what was
// remembered (unless --defaults, or none are given) with the command line's
// options over it, through the fields and the handlers; its remembered place
// and size; notifications, a recording and the metrics as asked. Connect is
// left for once the window is shown. Raises std::exception for what cannot
// start.
void StartWindow(MainWindow& window, const WindowOptions& options, RememberedSettings* remembered);

// The options over what was remembered: a field the command line gives wins.
LinkOptions Over(const LinkOptions& remembered, const LinkOptions& given);

}  // namespace tolvane::qt
