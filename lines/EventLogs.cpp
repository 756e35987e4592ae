// SPDX-License-Identifier: Apache-2.0
#include "lines/EventLogs.h"

namespace tolvane::logs {

std::string TwoDigitCount(std::int64_t count) {
    std::string text = IntegerToText(count);
    // A count of 7 becomes 07, while 123 keeps its three digits.
    if (count >= 0 && text.size() < 2) text.insert(0, 2 - text.size(), '0');
    return text;
}

std::string StateNumber(const ITcpClient& client) {
    return IntegerToText(client.State());
}

void SelectNewest(IListBox& list) {
    // Indexes start at 0, so the last of five lines is 4; an empty list is given -1.
    list.ListIndex(list.ListCount() - 1);
}

void Clear(IListBox& list) {
    list.Clear();
}

void ClearAndReset(IListBox& list, std::int64_t& counter) {
    list.Clear();
    counter = 0;
}

}  // namespace tolvane::logs
