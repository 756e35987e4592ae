// Renders the main window, as it opens, into a PNG file: tolvane-screenshot OUT.png
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "platform/qt/QtControls.h"
#include "ui/MainWindow.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tolvane-screenshot OUT.png\n");
        return 2;
    }
    tolvane::qt::InstallFontSubstitutes();
    tolvane::qt::MainWindow window;
    window.Load();
    window.show();
    bool saved = false;
    QTimer::singleShot(300, [&] {
        saved = window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG");
        QApplication::quit();
    });
    QApplication::exec();
    if (!saved) std::fprintf(stderr, "could not write %s\n", argv[1]);
    return saved ? 0 : 1;
}
