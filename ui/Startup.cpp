// SPDX-License-Identifier: Apache-2.0
#include "ui/Startup.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <QDialog>
#include <QSocketNotifier>
#include <csignal>
#include <thread>

#include "Version.h"

namespace tolvane::qt {

// The toolkit reads the same font configuration when it first needs a font:
// read once before, it is kept, and the toolkit's reading returns at once.
// The environment the configuration is read from stays as it is meanwhile:
// the way to the display is set before the thread starts and taken back
// after it ends; where a launcher gave a start-up notice, which the toolkit
// takes out of the environment as it opens the display, the toolkit reads
// the configuration itself, as it would anyway.
Startup::Startup(int& argc, char** argv) {
    std::jthread fontConfiguration;
    if (!qEnvironmentVariableIsSet("DESKTOP_STARTUP_ID")) fontConfiguration = std::jthread([] { FcInit(); });
    app_ = std::make_unique<QApplication>(argc, argv);
    if (fontConfiguration.joinable()) fontConfiguration.join();
    display_.Opened();
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION_TEXT));
    InstallFontSubstitutes();
}

namespace {

int stopPipe[2] = {-1, -1};

void Stop(int) {
    const char byte = 1;
    (void)!::write(stopPipe[1], &byte, 1);
}

}  // namespace

void CloseOnSignal(QWidget& window) {
    if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* stop = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(stop, &QSocketNotifier::activated, &window, [&window] {
        char bytes[16];
        while (::read(stopPipe[0], bytes, sizeof bytes) > 0) {}
        for (int i = 0; i < 16; ++i) {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == &window) break;
            if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
            else modal->close();
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = Stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace tolvane::qt
