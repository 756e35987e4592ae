// SPDX-License-Identifier: Apache-2.0
// The reply handler on the simulated platform, fed arbitrary bytes: the first
// bytes choose the value test's target and tolerance, the rest arrive as
// replies in pieces. Whatever arrives, every reply ends the wait, releases
// the next request and is logged; errors go to their own list only.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../SimForm.h"

using namespace tolvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    sim::SimForm f;
    f.txtIP.Text("127.0.0.1");
    f.Load();
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // Target and tolerance texts from the input, up to the first two newlines.
    const auto a = bytes.find('\n');
    const auto b = a == std::string::npos ? std::string::npos : bytes.find('\n', a + 1);
    std::string rest = bytes;
    if (b != std::string::npos) {
        f.txtTolvane.Text(bytes.substr(0, a));
        f.txtValueRange.Text(bytes.substr(a + 1, b - a - 1));
        rest = bytes.substr(b + 1);
        f.chkTolvane.Click();
    }
    f.chkConnect.Click();
    f.Winsock1.RaiseConnect();

    // Pieces end at byte 0xFF; each arrives while a request is outstanding.
    std::size_t start = 0;
    int replies = 0;
    while (start <= rest.size() && replies < 200) {
        auto end = rest.find('\xff', start);
        if (end == std::string::npos) end = rest.size();
        f.platform.AdvanceMs(500);
        if (f.Winsock1.State() != sckConnected) std::abort();
        f.Winsock1.RaiseDataArrival(rest.substr(start, end - start));
        ++replies;
        if (f.tmrReceiveTimeOut.Enabled()) std::abort();
        if (f.State().blnReadyToSend != -1) std::abort();
        const std::string& line = f.lstReceive.Lines().back();
        if (line.find(" ==>" + rest.substr(start, end - start)) == std::string::npos) std::abort();
        start = end + 1;
    }
    // Every trapped error is an entry of four lines; no reply times out.
    if (f.lstSubError.ListCount() % 4 != 0) std::abort();
    if (f.lstReceiveTimeOut.ListCount() != 0) std::abort();
    if (f.lstCheckFault.ListCount() + f.lstSubError.ListCount() / 4 > replies) std::abort();
    for (const auto& e : f.platform.Errors())
        if (e.handler != "chkTolvane_Click") std::abort();  // only a bad target or tolerance text
    return 0;
}
