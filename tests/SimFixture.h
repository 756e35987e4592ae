// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SimForm.h"

// The main window on the simulated platform, loaded, with its address set to
// loopback before anything can connect.
class SimTest : public ::testing::Test {
protected:
    SimTest() {
        f.txtIP.Text("127.0.0.1");
        f.Load();
    }

    // Ticks the switch and lets the client report the connection.
    void Connect(tolvane::Long localPort = 50000) {
        f.chkConnect.Click();
        f.Winsock1.RaiseConnect(localPort);
    }

    // Connects and sends the first request (one send interval later).
    void ConnectAndSend() {
        Connect();
        f.platform.AdvanceMs(f.tmrSendData.Interval());
    }

    static std::string Last(const tolvane::sim::SimListBox& list) {
        return list.Lines().empty() ? std::string("<empty>") : list.Lines().back();
    }

    // The time text of the simulated clock "now".
    std::string Now() const { return f.Clock.TimeText(); }
    std::string Today() const { return f.Clock.DateText(); }

    tolvane::sim::SimForm f;
};
