// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <QString>
#include <functional>
#include <type_traits>

class QWidget;

namespace tolvane {
class RunStatistics;
}

namespace tolvane::qt {

class RoundTripsWindow;

// The module's one entry, found in it by the name kOpenRoundTripsEntry: a
// live Round trips window of the statistics, owned by `owner` and deleted
// when it closes, placed within the owner's screen, its saved plot titled
// with the link `linkName` names. Not yet shown.
using OpenRoundTripsEntry = RoundTripsWindow* (*)(const RunStatistics& statistics, QWidget& owner,
                                                  std::function<QString()> linkName);
inline constexpr char kOpenRoundTripsEntry[] = "tolvane_open_round_trips";

}  // namespace tolvane::qt

extern "C" tolvane::qt::RoundTripsWindow* tolvane_open_round_trips(const tolvane::RunStatistics& statistics,
                                                                   QWidget& owner, std::function<QString()> linkName);
