#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/widgets/QtControls.h"

int main(int argc, char** argv) {
    // Headless unless a display is asked for.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The toolkit's runtime directory, where none is set, in the build rather than in /tmp.
    setenv("XDG_RUNTIME_DIR", TOLVANE_TEST_RUNTIME_DIR, 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    tolvane::qt::InstallFontSubstitutes();
    return RUN_ALL_TESTS();
}
