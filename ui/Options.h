// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/LinkOptions.h"

namespace tolvane {

// What the window takes on its command line: the fields an operator types,
// Connect, a recording and the metrics.
struct WindowOptions {
    LinkOptions link;
    std::string record;  // a recording's file; empty for none
    std::optional<long> recordLimitMb;
    std::string metrics;         // ADDR:PORT to serve the metrics on; empty for none
    bool metricsDetail = false;  // every series, not the lighter default set
    bool defaults = false;       // start from the defined settings, not the remembered ones
    bool remember = true;        // read and keep the remembered settings
    bool notify = false;         // desktop notifications of the link's losses and returns
    bool help = false;
    bool version = false;
};

// Reads the arguments after the program's name. "--option value" and
// "--option=value" both do. Raises OptionError for anything it does not take.
WindowOptions ParseWindowOptions(const std::vector<std::string>& args);
std::string WindowHelp(const std::string& program);

}  // namespace tolvane
