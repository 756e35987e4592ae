// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QApplication>
#include <memory>

#include "platform/widgets/QtControls.h"

// How the window's program starts its toolkit, for the program and for what
// drives the real window (the benchmarks' harness): the way to the display
// chosen before the application object opens it, the application's names and
// the window's fonts. The font configuration is read on a thread of its own
// while the application object opens the display, so that the first font
// the window asks for finds it read.
namespace tolvane::qt {

class Startup {
public:
    Startup(int& argc, char** argv);
    Startup(const Startup&) = delete;
    Startup& operator=(const Startup&) = delete;
    QApplication& App() { return *app_; }

private:
    DisplayChoice display_;
    std::unique_ptr<QApplication> app_;
};

// SIGTERM and SIGINT close the window as its close button would, so that a
// recording is committed and its run ended; a dialog open over the window is
// dismissed first, so that the program ends with the window. Once, before
// anything is recorded.
void CloseOnSignal(QWidget& window);

}  // namespace tolvane::qt
