// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <cstring>

#include "platform/qt/EpollDispatcher.h"
#include "platform/widgets/QtControls.h"

int main(int argc, char** argv) {
    // Headless unless a display is asked for.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The toolkit's runtime directory, where none is set, in the build rather than in /tmp.
    setenv("XDG_RUNTIME_DIR", TOLVANE_TEST_RUNTIME_DIR, 0);
#ifdef TOLVANE_TEST_CONFIG_DIR
    // The configuration folder, for the tests and the programs they start, in
    // the build: nothing of the user's settings is read or written.
    setenv("XDG_CONFIG_HOME", TOLVANE_TEST_CONFIG_DIR, 1);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    // The tests of the platform's core run again on the probe's event loop.
    const char* loop = std::getenv("TOLVANE_TEST_EVENT_LOOP");
    if (loop != nullptr && std::strcmp(loop, "epoll") == 0)
        QCoreApplication::setEventDispatcher(new tolvane::qt::EpollDispatcher);
    QApplication app(argc, argv);
    tolvane::qt::InstallFontSubstitutes();
    return RUN_ALL_TESTS();
}
