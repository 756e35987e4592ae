// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/RunStatistics.h"

// A run of a recording played back into the figures and the round-trip
// record that the monitor kept while it ran, so that a window can show an
// earlier run as it showed it then.
namespace tolvane::record {

// One run of a recording.
struct RunInfo {
    std::int64_t id = 0;
    std::string link;                     // '' or "window" for the window; the probe's link name
    std::int64_t beganMs = 0;             // ms since 1970-01-01 UTC
    int utcOffsetMin = 0;                 // the local offset from UTC at its start
    std::optional<std::int64_t> endedMs;  // none while running, or for a run cut short
    // For a run with no end: the latest moment recorded in it, if any.
    std::optional<std::int64_t> lastEventMs;
};

// The runs of the recording at path, oldest first. Raises a RuntimeError
// that names the file when it cannot be read, is not a recording or has a
// newer schema.
std::vector<RunInfo> ListRuns(const std::string& path);

// The run's statistics rebuilt from its requests, replies, receive
// time-outs, socket errors, closes, connections and the operator's ticks of
// Connect, told again in the order they happened: the figures since the
// window opened count from the run's start, those since Connect was ticked
// from the latest tick recorded in the run (from its start when none is). Raises a RuntimeError as ListRuns
// does, and when the recording holds no run of that id.
RunStatistics ReplayRun(const std::string& path, std::int64_t runId);

}  // namespace tolvane::record
