#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "Version.h"
#include "core/ApplyOptions.h"
#include "platform/qt/Dispatch.h"
#include "ui/MainWindow.h"
#include "ui/Options.h"
#include "ui/Startup.h"

namespace {

int stopPipe[2] = {-1, -1};

void Stop(int) {
    const char byte = 1;
    (void)!::write(stopPipe[1], &byte, 1);
}

// SIGTERM and SIGINT close the window as its close button would, so that a
// recording is committed and its run ended: a dialog open over it is
// dismissed first, so that the program ends with the window.
void CloseOnSignal(tolvane::qt::MainWindow& window) {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* stop = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &window);
    QObject::connect(stop, &QSocketNotifier::activated, &window, [&window] {
        for (int i = 0; i < 16; ++i) {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == &window) break;
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        }
        window.close();
    });
    struct sigaction action {};
    action.sa_handler = Stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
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

    tolvane::qt::Startup startup(argc, argv);
    tolvane::qt::SetErrorReporter(tolvane::qt::ShowErrorMessage);
    tolvane::qt::MainWindow window;
    window.Load();
    // Before anything is recorded: a signal from here on commits what was.
    CloseOnSignal(window);
    try {
        tolvane::ApplyLinkOptions(options.link, window.Logic().Controls(), window.Logic());
        if (options.link.lineEnd)
            window.ChooseLineEnding(QString::fromLatin1(tolvane::LineEndingName(options.link.lineEnd->ending).data()));
        window.StartExtras(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane: %s\n", e.what());
        return 2;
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
