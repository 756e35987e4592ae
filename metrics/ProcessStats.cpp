// SPDX-License-Identifier: Apache-2.0
#include "metrics/ProcessStats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvane {

namespace {

// The boot time in seconds since 1970, from the btime line of /proc/stat.
double BootTime() {
    std::ifstream stat("/proc/stat");
    std::string line;
    while (std::getline(stat, line)) {
        if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

}  // namespace

ProcessStats ReadProcessStats() {
    ProcessStats s;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));

    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which is in parentheses and may
    // hold spaces: the state is field 3, utime 14, stime 15, starttime 22.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || ticks <= 0) return s;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0, start = 0;
    for (int number = 3; number <= 22 && fields >> field; ++number) {
        if (number == 14) utime = std::stod(field);
        if (number == 15) stime = std::stod(field);
        if (number == 22) start = std::stod(field);
    }
    s.cpuSeconds = (utime + stime) / ticks;
    s.startTimeSeconds = BootTime() + start / ticks;

    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    s.virtualBytes = size * page;
    s.residentBytes = resident * page;

    if (DIR* fds = opendir("/proc/self/fd")) {
        int n = 0;
        while (const dirent* e = readdir(fds)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(fds);
        s.openFds = n - 1;  // not the descriptor that reads the folder
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) s.maxFds = static_cast<double>(limit.rlim_cur);
    s.ok = true;
    return s;
}

}  // namespace tolvane
