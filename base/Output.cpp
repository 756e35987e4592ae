// SPDX-License-Identifier: Apache-2.0
#include "base/Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace tolvane {

int OutputWritten(const char* program) {
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && std::cout.good() && !std::ferror(stdout)) return 0;
    // A reason is known when this flush failed; a write before it leaves none.
    const int why = errno;
    std::fprintf(stderr, "%s: cannot write the output%s%s\n", program, why != 0 ? ": " : "",
                 why != 0 ? std::strerror(why) : "");
    return 1;
}

}  // namespace tolvane
