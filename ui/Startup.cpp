#include "ui/Startup.h"

#include "Version.h"

namespace tolvane::qt {

Startup::Startup(int& argc, char** argv) : app_(std::make_unique<QApplication>(argc, argv)) {
    display_.Opened();
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION_TEXT));
    InstallFontSubstitutes();
}

}  // namespace tolvane::qt
