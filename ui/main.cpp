#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "Version.h"
#include "platform/RuntimeError.h"
#include "platform/qt/Dispatch.h"
#include "platform/qt/QtControls.h"
#include "ui/MainWindow.h"
#include "ui/Options.h"
#include "ui/RememberedSettings.h"
#include "ui/Startup.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

int stopPipe[2] = {-1, -1};

void Stop(int) {
    const char byte = 1;
    (void)!::write(stopPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char* argv[]) {
    // The options are read before the toolkit starts: --help and --version
    // need no display, and a bad value ends the program before any window.
    tolvane::WindowOptions options;
    try {
        options = tolvane::ParseWindowOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const tolvane::OptionError& e) {
        std::fprintf(stderr, "tolvane: %s\n", e.what());
        return 2;
    }
    if (options.help) {
        std::fputs(tolvane::WindowHelp("tolvane").c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tolvane %s\n", TOLVANE_VERSION_TEXT);
        return 0;
    }

    tolvane::qt::DisplayChoice display;
    QApplication app(argc, argv);
    display.Opened();
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setApplicationVersion(QStringLiteral(TOLVANE_VERSION_TEXT));
    tolvane::qt::InstallFontSubstitutes();

    tolvane::qt::SetErrorReporter(tolvane::qt::ShowErrorMessage);
    // What the operator left last time, unless told to neither read nor keep it.
    std::unique_ptr<tolvane::qt::RememberedSettings> remembered;
    if (options.remember) remembered = std::make_unique<tolvane::qt::RememberedSettings>();
    tolvane::qt::MainWindow window;
    try {
        tolvane::qt::StartWindow(window, options, remembered.get());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane: %s\n", e.what());
        return 2;
    }
    // SIGTERM and SIGINT close the window as its close button would, so that
    // a recording is committed and its run ended.
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* stop = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &window);
        QObject::connect(stop, &QSocketNotifier::activated, &window, [&window] { window.close(); });
        struct sigaction action {};
        action.sa_handler = Stop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    window.show();
    // Connect is ticked once the window is shown, as the operator would.
    if (options.link.connect)
        QTimer::singleShot(0, &window, [&window, &options] {
            tolvane::qt::Dispatch(tolvane::Handler{"--connect", [&] {
                tolvane::ConnectLink(options.link, window.Logic().Controls());
            }});
        });
    return QApplication::exec();
}
