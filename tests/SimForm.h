// SPDX-License-Identifier: Apache-2.0
#pragma once
#include <memory>

#include "core/frmTolvane.h"
#include "platform/sim/SimPlatform.h"

namespace tolvane::sim {

// The main window on the simulated platform: every control with the starting
// contents of the window definition, and the logic bound to them. The logic is
// constructed but not loaded; call Load() to run the window's Load event.
struct SimForm {
    // The window definition's device address: a private-range address that
    // nothing here ever connects to (the simulated client stops any test
    // that ticks Connect with it still in the field).
    static constexpr const char* kDefaultAddress = "192.168.1.100";

    SimPlatform platform;
    SimWindow Me{platform};
    SimApp App{platform};
    SimClock Clock{platform};

    SimCheckBox chkConnect{platform, "Connect"};
    SimTextField txtIP{kDefaultAddress};
    SimTextField txtPort{"10000"};
    SimTextField txtSendData{"19256"};
    SimCheckBox chkWithCR{platform, "CR"};
    SimTextField txtInterval{"500"};
    SimCommandButton cmdChangeTimeInterval{platform};
    SimTextField txtNewInterval{"500"};
    SimTextField txtReceiveTimeOut{"5000"};
    SimCommandButton cmdChangeTimeOut{platform};
    SimTextField txtNewReceiveTimeout{"5000"};
    SimShape shpRun{128};

    SimCheckBox chkTolvane{platform, "Tolvane"};
    SimTextField txtTolvane{"0"};
    SimTextField txtValueRange{"1"};
    SimCommandButton cmdClearCheckFault{platform};
    SimListBox lstCheckFault;

    SimCommandButton cmdClearReceive{platform};
    SimListBox lstReceive;

    SimListBox lstReConnectTimeOut;
    SimListBox lstReceiveTimeOut;
    SimListBox lstWinsockError;
    SimListBox lstSubError;
    SimCommandButton cmdClearReConnectTimeOut{platform};
    SimCommandButton cmdClearReceiveTimeOut{platform};
    SimCommandButton cmdWinsockError{platform};
    SimCommandButton cmdClearSubError{platform};

    SimTimer tmrSendData{platform, 1000};
    SimTimer tmrReceiveTimeOut{platform, 1000};
    SimTimer tmrReConnectTimeOut{platform, 7000};
    SimTcpClient Winsock1{platform};

    frmTolvane form{ControlsOf(*this)};

    void Load() { Me.Load(); }
    const frmTolvane::MonitorState& State() const { return form.State(); }
};

}  // namespace tolvane::sim
