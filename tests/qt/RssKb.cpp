// SPDX-License-Identifier: Apache-2.0
// In a file of its own, so that the benchmarks' harness, which takes only
// this from the tests' support, links none of the loopback peers (nor the
// toolkit's network library they need).
#include <QFile>

#include "QtTestSupport.h"

namespace testsupport {

long RssKb() {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

}  // namespace testsupport
