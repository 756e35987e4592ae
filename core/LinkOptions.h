// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/Conversions.h"
#include "core/LineEnding.h"

// The settings of one link as given on a command line or in a configuration
// file: the fields an operator types, under the options' names. The window
// and the headless probe take the same options.
namespace tolvane {

struct LinkOptions {
    std::optional<std::string> name;  // the probe's name of the link
    std::optional<std::string> host;
    std::optional<Long> port;
    std::optional<std::string> request;
    std::optional<LineEndChoice> lineEnd;
    std::optional<Integer> intervalMs;
    std::optional<Integer> timeOutMs;
    std::optional<std::string> target;     // as typed; checked to be a number
    std::optional<std::string> tolerance;  // as typed; checked to be a number
    bool valueTest = false;
    bool connect = false;
    // For devices that answer otherwise (see ReplyRules), each as typed and checked.
    std::optional<std::string> requestHex;    // the request as bytes in hex, in place of request
    std::optional<std::string> valuePattern;  // the value test's number by a pattern
    std::optional<std::string> expect;        // the pattern every reply must match
    std::optional<std::string> replyEnd;      // the frame end of replies, in hex

    bool operator==(const LinkOptions&) const = default;
};

// A value an option does not take: what() names the option and says what it
// takes, for instance: --port: "abc" is not a port: a number from 1 to 65535
class OptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The link options, with their value's name for the help text ("" for a flag).
struct LinkOptionHelp {
    const char* option;
    const char* value;
    const char* help;
};
const std::vector<LinkOptionHelp>& LinkOptionsHelp();

// Splits "--name=value" into its name and value; true when the value came
// with it. Any other argument is all name.
bool SplitOption(const std::string& argument, std::string& name, std::string& value);

// Whether name ("--port") is a link option, and whether it takes a value.
bool IsLinkOption(std::string_view name);
bool LinkOptionTakesValue(std::string_view name);
// Takes one link option and its value (empty for a flag); raises OptionError
// for a value the option does not take.
void TakeLinkOption(LinkOptions& options, std::string_view name, std::string_view value);

}  // namespace tolvane
