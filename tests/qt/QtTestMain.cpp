#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/qt/QtControls.h"

int main(int argc, char** argv) {
    // Headless unless a display is asked for.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    tolvane::qt::InstallFontSubstitutes();
    return RUN_ALL_TESTS();
}
