// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <cstdint>

// The process's own figures, as the standard process_* series give them,
// read from /proc at each call.
namespace tolvane {

struct ProcessStats {
    double cpuSeconds = 0;        // user and system CPU time of every thread
    double residentBytes = 0;     // memory held in RAM
    double virtualBytes = 0;      // address space mapped
    double openFds = 0;           // descriptors open now
    double maxFds = 0;            // the most it may open (the soft limit)
    double startTimeSeconds = 0;  // its start, in seconds since 1970-01-01 00:00 UTC
    bool ok = false;              // false where /proc could not be read
};

ProcessStats ReadProcessStats();

}  // namespace tolvane
