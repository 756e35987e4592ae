// SPDX-License-Identifier: Apache-2.0
#include "ui/Options.h"

#include <cstdio>

#include "base/RuntimeError.h"
#include "record/RecordingPath.h"

namespace tolvane {

namespace {

// Turns the window's command line into a WindowOptions and prints the help that describes it. This
// table drives both: OwnTakesValue looks a name up here to learn whether it is known and wants a
// value, and WindowHelp prints the rows after those of the link options. ParseWindowOptions
// settles name and value first, then hands link options to TakeLinkOption and its own to a chain
// of comparisons. A new row therefore needs a branch in that chain too, or the option is accepted
// and does nothing.
const struct {
    const char* option;
    // Empty marks a flag: the same text is the placeholder in the help and the parser's test for a
    // value.
    const char* value;
    const char* help;
} kOwnOptions[] = {
    {"--record", "FILE", "record every event to an SQLite file from the start"},
    {"--record-limit", "MB", "the recording's size limit (1024): past it the oldest events go"},
    {"--metrics", "ADDR:PORT", "serve Prometheus metrics there (127.0.0.1:9464, [::1]:9464)"},
    {"--metrics-detail", "", "serve every series: 21 round-trip buckets, not 7, and every error reason"},
    {"--notify", "", "tell of a lost link, its return and value faults on the desktop"},
    {"--defaults", "", "start from the defined settings, not the remembered ones"},
    {"--no-remember", "", "neither read nor keep remembered settings (for kiosks and tests)"},
    {"--help", "", "print this help and exit"},
    {"--version", "", "print the version and exit"},
};

// False comes back both for a flag and for an unknown name, so the result means something only
// when known is true.
bool OwnTakesValue(const std::string& name, bool& known) {
    for (const auto& o : kOwnOptions)
        if (name == o.option) {
            known = true;
            return *o.value != '\0';
        }
    known = false;
    return false;
}

}  // namespace

WindowOptions ParseWindowOptions(const std::vector<std::string>& args) {
    WindowOptions w;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name, value;
        const bool inlineValue = SplitOption(args[i], name, value);
        bool own = false;
        const bool ownValue = OwnTakesValue(name, own);
        const bool link = IsLinkOption(name);
        if (!own && !link) throw OptionError(name + ": no such option (see --help)");
        const bool takesValue = own ? ownValue : LinkOptionTakesValue(name);
        if (takesValue && !inlineValue) {
            if (i + 1 >= args.size()) throw OptionError(name + ": needs a value");
            // Moves past the argument used as the value: with "--record-limit" at 0 and "512" at
            // 1, i becomes 1 and the loop goes on at 2.
            value = args[++i];
        } else if (!takesValue && inlineValue) {
            throw OptionError(name + ": takes no value");
        }
        if (link) {
            TakeLinkOption(w.link, name, value);
        } else if (name == "--record") {
            if (value.empty()) throw OptionError("--record: the file's name is empty");
            try {
                // A refused path is raised again as OptionError, the type the other checks here
                // raise.
                record::CheckRecordingPath(value);
            } catch (const RuntimeError& e) { throw OptionError("--record: " + e.Description()); }
            w.record = value;
        } else if (name == "--record-limit") {
            char* end = nullptr;
            const long mb = std::strtol(value.c_str(), &end, 10);
            // strtol stops at the first character that is no digit, so "512MB" leaves end at the M
            // and is refused. A number too large for long comes back as LONG_MAX and fails the
            // upper bound.
            if (value.empty() || *end != '\0' || mb < 1 || mb > 1'000'000)
                throw OptionError("--record-limit: \"" + value + "\" is not a number of MB from 1 to 1000000");
            w.recordLimitMb = mb;
        } else if (name == "--metrics") {
            const std::size_t colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 >= value.size())
                throw OptionError("--metrics: \"" + value + "\" is not ADDR:PORT (127.0.0.1:9464, [::1]:9464)");
            w.metrics = value;
        } else if (name == "--metrics-detail") {
            w.metricsDetail = true;
        } else if (name == "--notify") {
            w.notify = true;
        } else if (name == "--defaults") {
            w.defaults = true;
        } else if (name == "--no-remember") {
            w.remember = false;
        } else if (name == "--help") {
            // Only noted: parsing goes on, so a bad argument after it still raises.
            w.help = true;
        } else if (name == "--version") {
            w.version = true;
        }
    }
    return w;
}

std::string WindowHelp(const std::string& program) {
    std::string text = "Usage: " + program +
                       " [OPTION]...\n"
                       "Polls a device over TCP in the Tolvane window and records how the link behaves.\n"
                       "Each option sets a field as the operator would, through the window's own handlers.\n\n";
    auto line = [&text](const std::string& option, const std::string& value, const std::string& help) {
        std::string left = "  " + option + (value.empty() ? "" : " " + value);
        // Pads the left column to 28 characters; a longer one gets two spaces, so the help text
        // never touches it.
        if (left.size() < 28) left.resize(28, ' ');
        else left += "  ";
        text += left + help + "\n";
    };
    for (const LinkOptionHelp& h : LinkOptionsHelp()) line(h.option, h.value, h.help);
    for (const auto& o : kOwnOptions) line(o.option, o.value, o.help);
    text += "\nA bad value exits with status 2 and says which option holds what.\n";
    return text;
}

}  // namespace tolvane
