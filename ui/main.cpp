#include <QApplication>

#include "Version.h"
#include "platform/qt/Dispatch.h"
#include "platform/qt/QtControls.h"
#include "ui/MainWindow.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION_TEXT));
    tolvane::qt::InstallFontSubstitutes();

    tolvane::qt::SetErrorReporter(tolvane::qt::ShowErrorMessage);
    tolvane::qt::MainWindow window;
    window.Load();
    window.show();
    return QApplication::exec();
}
