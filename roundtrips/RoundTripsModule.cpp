// SPDX-License-Identifier: Apache-2.0
#include "roundtrips/RoundTripsModule.h"

#include "roundtrips/RoundTripsWindow.h"

// Builds a window over statistics that it only refers to, so they must outlive it, and returns it
// unshown; extern "C" keeps the symbol unmangled, as a lookup by the name kOpenRoundTripsEntry
// needs.
extern "C" tolvane::qt::RoundTripsWindow* tolvane_open_round_trips(const tolvane::RunStatistics& statistics,
                                                                   QWidget& owner, std::function<QString()> linkName) {
    // The entry's type and the module's header agree.
    static_assert(std::is_same_v<decltype(&tolvane_open_round_trips), tolvane::qt::OpenRoundTripsEntry>);
    auto* window = new tolvane::qt::RoundTripsWindow(statistics, &owner);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->PlaceWithin(owner);
    window->SetLinkName(std::move(linkName));
    return window;
}
