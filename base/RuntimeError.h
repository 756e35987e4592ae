// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <exception>
#include <string>

namespace tolvane {

// The run-time error descriptions the logic and the platform raise.
inline constexpr const char* kOverflow = "Overflow";
inline constexpr const char* kTypeMismatch = "Type mismatch";
inline constexpr const char* kInvalidPropertyValue = "Invalid property value";

// A run-time error: raised by conversions, checked arithmetic, rejected
// property values and failing client calls. It carries the description text
// that the guarded handlers write into their error entries, and, once it has
// left a handler, the name of the handler in which it was raised.
class RuntimeError : public std::exception {
public:
    explicit RuntimeError(std::string description);

    const std::string& Description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    const std::string& Handler() const noexcept { return handler_; }
    // Records the handler the error was raised in; the innermost one wins.
    void NoteHandler(const std::string& handler);

private:
    std::string description_;
    std::string handler_;
};

}  // namespace tolvane
