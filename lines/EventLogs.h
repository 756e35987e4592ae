// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <string>

#include "platform/Controls.h"

// The event log lists: the pieces their lines are built from, selecting the
// newest line, and the Clear commands.
namespace tolvane::logs {

// A counter in the number format "00": at least two digits, more when needed.
std::string TwoDigitCount(std::int64_t count);

// The client's State as plain decimal text.
std::string StateNumber(const ITcpClient& client);

// Selects the last line, which also scrolls it into view.
void SelectNewest(IListBox& list);

// The Clear commands. The plain one empties its list and leaves the list's
// counter alone, so its numbering continues; the other also sets the counter to 0.
void Clear(IListBox& list);
void ClearAndReset(IListBox& list, std::int64_t& counter);

}  // namespace tolvane::logs
