// SPDX-License-Identifier: Apache-2.0
#pragma once
#include "core/LinkOptions.h"
#include "core/frmTolvane.h"

// Link options typed into a loaded window, as an operator would.
namespace tolvane {

// Applies the options to a loaded window as an operator would: types into
// the fields and clicks the change buttons for the interval and the
// time-out (an error of their handlers goes where the operator's click
// sends it: in the window, a message, and the window goes on; without one,
// to the caller), and ticks the Tolvane box for the value test (its error
// goes to the caller). Connect is left to ConnectLink.
void ApplyLinkOptions(const LinkOptions& options, frmTolvaneControls& controls, frmTolvane& logic);
// Ticks Connect, as the operator's click would, when the options ask for it.
void ConnectLink(const LinkOptions& options, frmTolvaneControls& controls);

}  // namespace tolvane
