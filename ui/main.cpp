// SPDX-License-Identifier: Apache-2.0
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Version.h"
#include "base/Output.h"
#include "core/ApplyOptions.h"
#include "platform/qt/Dispatch.h"
#include "ui/MainWindow.h"
#include "ui/Options.h"
#include "ui/RememberedSettings.h"
#include "ui/StartWindow.h"
#include "ui/Startup.h"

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
        return tolvane::OutputWritten("tolvane");
    }
    if (options.version) {
        std::printf("tolvane %s\n", TOLVANE_VERSION_TEXT);
        return tolvane::OutputWritten("tolvane");
    }

    tolvane::qt::Startup startup(argc, argv);
    tolvane::qt::SetErrorReporter(tolvane::qt::ShowErrorMessage);
    // What the operator left last time, unless told to neither read nor keep it.
    std::unique_ptr<tolvane::qt::RememberedSettings> remembered;
    if (options.remember) remembered = std::make_unique<tolvane::qt::RememberedSettings>();
    tolvane::qt::MainWindow window;
    window.Load();
    // Before anything is recorded: a signal from here on commits what was.
    tolvane::qt::CloseOnSignal(window);
    try {
        tolvane::qt::StartWindow(window, options, remembered.get());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvane: %s\n", e.what());
        return 2;
    }
    window.show();
    // Connect is ticked once the window is shown, as the operator would.
    if (options.link.connect)
        QTimer::singleShot(0, &window, [&window, &options] {
            tolvane::qt::Dispatch(
                tolvane::Handler{"--connect", [&] { tolvane::ConnectLink(options.link, window.Logic().Controls()); }});
        });
    return QApplication::exec();
}
