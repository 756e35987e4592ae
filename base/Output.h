// SPDX-License-Identifier: Apache-2.0
#pragma once

namespace tolvane {

// The status a program ends with once its answer is written: 0 when what it
// wrote to stdout (through stdio or std::cout) went out; 1 when it could not
// all be written (a full disk, a reader gone), which stderr then says as
// "PROGRAM: cannot write the output", with the reason where the last flush
// gave one.
int OutputWritten(const char* program);

}  // namespace tolvane
