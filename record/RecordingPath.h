// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <string>

// Whether a recording can be made at a path, asked before anything starts.
namespace tolvane::record {

// Raises a RuntimeError that names the path when no recording can be
// created or written there: its folder does not exist, is not a folder or
// cannot be written in, or the path names a folder, something that is not a
// regular file (a device, a pipe) or a file that cannot be written. A path that can take a recording returns quietly;
// whether an existing file is a recording is the recorder's to find out.
void CheckRecordingPath(const std::string& path);

}  // namespace tolvane::record
